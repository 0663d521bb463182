// The window program: its lock and socket, the plot window, the plotting programs connected to
// it with the drawing state each has set, and cursor reads that end when their program goes.
#include "apps/drawwin/window_server.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "plot/pg.h"
#include "plot/window_client.h"
#include "plot/window_protocol.h"
#include "runtime/channel.h"
#include "runtime/layout.h"

namespace drawwin {

namespace {

namespace pg = plot::pg;
using plot::window::Decode;
using plot::window::Message;
using plot::window::Op;

// Plotting programs served at once; a program that greets while all are served waits for a
// place. Connections held at once, whether served, waiting or not yet greeted (more wait in the
// backlog): connections that never greet hold no place, and their number stays bounded.
constexpr int kMaxClients = 64;
constexpr int kMaxConnections = 256;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kMaxPanels = 100;  // more panels than this leave the window blank for good
constexpr int kMaxColour = 255;
// What one message may ask of the library, so that no plotting program can keep the window
// drawing for ever: major ticks across the window on one axis (and decades of a logarithmic
// axis), sub-ticks between two major ticks, ticks in all on one axis, a circle's radius and a
// rectangle's reach in windows, and the character height and error-bar end (in character
// heights of 1/40 of the view).
constexpr float kMaxMajorTicks = 1000.0f;
constexpr int kMaxSubTicks = 100;
constexpr float kMaxTicks = 10000.0f;
constexpr float kMaxReach = 10.0f;
constexpr float kMaxCharHeight = 100.0f;
constexpr int kWindowNumber = 1;  // one window per display
constexpr int kCloseTimeoutMs = 10000;
// Connections waiting to be taken: a burst of plotting programs opening the window at once
// queues here rather than being turned away.
constexpr int kBacklog = SOMAXCONN;
// The log of a detached window program is started afresh, the last one kept beside it as
// "<log>.old", once it would grow past this size: a loop of bad connections cannot fill the disk.
constexpr std::size_t kMaxLogBytes = 256 * 1024;

using Rgb = std::array<float, 3>;

// What a plotting program has set on the window. The window draws for one program at a time;
// when it turns to another, that program's settings are put in force again.
struct DrawState {
  std::array<float, 4> vp{};   // viewport in normalized device coordinates, as in force
  std::array<float, 4> win{};  // world window, as in force
  int ci = 1;
  int ls = 1;
  int fs = 1;
  float ch = 1.0f;
  int nx = 1;                  // panels across
  int ny = 1;                  // panels down
  std::map<int, Rgb> colours;  // colour representations the program set
  int buffering = 0;           // bbuf calls not yet closed by ebuf
};

// One connected plotting program.
struct Client {
  int fd = -1;  // -1 once the connection is closed
  int number = 0;
  pid_t pid = 0;
  bool greeted = false;
  bool waiting = false;     // greeted while every place was taken: welcomed when one is free
  bool spoke = false;       // sent at least one byte
  Clock::time_point taken;  // when the connection was accepted
  std::vector<std::uint8_t> in;
  DrawState state;
};

// Signals that end the program become a byte on this pipe, which the main loop and a cursor read
// watch.
int g_signal_pipe[2] = {-1, -1};
// The socket's path, for the handler of a lost display connection.
std::array<char, sizeof(sockaddr_un{}.sun_path)> g_socket_path{};

void on_signal(int) {
  const char c = 's';
  [[maybe_unused]] const ssize_t w = ::write(g_signal_pipe[1], &c, 1);
}

// Protocol errors (a window gone between being found and used) are not worth ending for.
int on_x_error(Display*, XErrorEvent*) { return 0; }

// The display is gone (the server ended, or the window was killed): the socket goes with the
// program, so that the next plotting program starts a new window at once.
int on_x_io_error(Display*) {
  if (g_socket_path[0] != '\0') ::unlink(g_socket_path.data());
  static constexpr char kLost[] = " drawwin: the connection to the display is lost\n";
  [[maybe_unused]] const ssize_t w = ::write(2, kLost, sizeof kLost - 1);
  ::_exit(1);
}

// The log file of a detached window program (its error stream), and what it holds so far;
// empty while the error stream is the caller's.
std::string g_log_path;
std::size_t g_log_bytes = 0;

// Opens the log file `path` afresh as the error stream.
void open_log(const std::string& path) {
  const int log =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log < 0) return;
  ::dup2(log, 2);
  ::close(log);
  g_log_path = path;
  g_log_bytes = 0;
}

void log_line(std::string_view text) {
  const std::string line = runtime::format_layout_args("(' drawwin: ',A)", text);
  runtime::Channel& err = runtime::unit(runtime::kErrorUnit);
  if (!g_log_path.empty() && g_log_bytes + line.size() > kMaxLogBytes) {
    err.flush();
    const std::string old = g_log_path + ".old";
    ::rename(g_log_path.c_str(), old.c_str());
    open_log(g_log_path);
  }
  err.put(line);
  err.flush();
  g_log_bytes += line.size();
}

std::string describe(const Client& c) {
  return "client " + std::to_string(c.number) + " (pid " + std::to_string(c.pid) + ")";
}

bool all_finite(const std::vector<float>& v) {
  for (const float f : v) {
    if (!std::isfinite(f)) return false;
  }
  return true;
}

// Top-level windows (and their children, as a window manager's frames hold them) whose name is
// the plot window's title.
void find_titled(Display* d, Window w, int depth, std::vector<Window>& out) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    if (std::string_view(name) == plot::window::kWindowTitle) out.push_back(w);
    XFree(name);
  }
  if (depth == 0) return;
  Window root = 0;
  Window parent = 0;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) == 0) return;
  for (unsigned int i = 0; i < n; ++i) find_titled(d, kids[i], depth - 1, out);
  if (kids != nullptr) XFree(kids);
}

// Whether one axis of a box, drawn with `opt`, major tick interval `tick` and `nsub` sub-ticks
// across a window `extent` wide, stays within the tick bounds. An interval of 0 lets the library
// choose a few ticks itself.
bool ticks_bounded(std::string_view opt, float tick, int nsub, float extent) {
  if (nsub < 0 || nsub > kMaxSubTicks) return false;
  if (opt.find_first_of("Ll") != std::string_view::npos && !(extent <= kMaxMajorTicks)) {
    return false;
  }
  if (tick == 0.0f) return true;
  const float majors = extent / std::fabs(tick);
  return majors <= kMaxMajorTicks && majors * static_cast<float>(std::max(nsub, 1)) <= kMaxTicks;
}

class Server {
 public:
  explicit Server(int greeting_timeout_ms = kGreetingTimeoutMs)
      : greeting_timeout_(greeting_timeout_ms) {}
  int run(int ready_fd);
  int handle_frames_headless(std::span<const std::uint8_t> bytes,
                             std::vector<std::uint8_t>* answers);

 private:
  bool open_socket();
  void open_helper_display();
  void loop();
  void shut_down();
  void accept_client();
  int poll_timeout_ms() const;
  void drop_silent_clients();
  int served() const;
  void welcome(Client& c);
  void admit_waiting();
  std::size_t read_client(Client& c);
  void drain_others(const Client& c);
  void take_frames(Client& c);
  void handle(Client& c, const Message& m);
  bool harmless(const Client& c, const Message& m) const;
  void turn_to(Client& c);
  void execute(Client& c, const Message& m);
  void cursor(Client& c, float x, float y);
  void warp_pointer(float x, float y);
  void interrupt_cursor();
  void handle_x_events();
  void answer(Client& c, const Message& m);
  void drop(Client& c, const std::string& why);
  void end(Client& c);

  plot::window::Place place_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  Display* helper_ = nullptr;  // a display connection of our own: pointer, exposure, interrupts
  Window window_ = 0;          // the plot window, when it could be found
  std::vector<Window> before_;
  std::list<Client> clients_;
  Client* current_ = nullptr;  // the program whose settings are in force, if still connected
  DrawState shown_;            // the settings in force when current_ is null
  DrawState fresh_;            // the settings a new plot starts with
  std::map<int, Rgb> default_colours_;  // each changed colour index as the library had it
  int next_number_ = 1;
  bool quit_ = false;
  bool draining_ = false;  // drain_others is taking what other programs sent
  bool headless_ = false;  // on the null device for a test or the fuzz target: nothing is logged
  // How long a connection may stay without greeting.
  std::chrono::milliseconds greeting_timeout_;
};

int Server::run(int ready_fd) {
  // The cursor watcher uses the helper connection from a second thread.
  XInitThreads();
  std::string why;
  if (!plot::window::find_place(place_, why)) {
    log_line(why);
    return 1;
  }
  // The lock decides which window program owns the display's window; the system releases it
  // however the program ends, so a window program that died never blocks the next one.
  lock_fd_ = ::open(place_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    log_line("cannot open " + place_.lock + ": " + std::strerror(errno));
    return 1;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      log_line("cannot lock " + place_.lock + ": " + std::strerror(errno));
      return 1;
    }
    if (ready_fd >= 0) {
      [[maybe_unused]] const ssize_t w = ::write(ready_fd, "J", 1);
    } else {
      log_line("the plot window of this display is open already");
    }
    return 0;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock_fd_, 0) != 0 ||
      ::pwrite(lock_fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    log_line("cannot write " + place_.lock);
  }

  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (!open_socket()) return 1;
  open_helper_display();
  const int id = pg::open(std::string(plot::window::kWindowTitle) + "/XW");
  if (id <= 0) {  // the library has said why on the error stream
    ::unlink(place_.socket.c_str());
    return 1;
  }
  XSetIOErrorHandler(on_x_io_error);
  pg::ask(false);
  pg::qvp(0, fresh_.vp[0], fresh_.vp[1], fresh_.vp[2], fresh_.vp[3]);
  pg::qwin(fresh_.win[0], fresh_.win[1], fresh_.win[2], fresh_.win[3]);
  pg::qci(fresh_.ci);
  pg::qls(fresh_.ls);
  pg::qch(fresh_.ch);
  shown_ = fresh_;
  if (helper_ != nullptr) {
    std::vector<Window> after;
    find_titled(helper_, DefaultRootWindow(helper_), 3, after);
    for (const Window w : after) {
      if (std::find(before_.begin(), before_.end(), w) == before_.end()) window_ = w;
    }
    if (window_ != 0) XSelectInput(helper_, window_, ExposureMask | StructureNotifyMask);
    XFlush(helper_);
  }

  if (ready_fd >= 0) {
    // From now on nobody waits on the caller's error stream: lines go to the log.
    open_log(place_.log);
    [[maybe_unused]] const ssize_t w = ::write(ready_fd, "R", 1);
    ::close(ready_fd);
  }
  loop();
  shut_down();
  return 0;
}

// A socket left behind by a window program that died is replaced: whoever holds the lock owns
// the socket's name.
bool Server::open_socket() {
  ::unlink(place_.socket.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, place_.socket.c_str(), place_.socket.size() + 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(place_.socket.c_str(), 0600) != 0 || ::listen(listen_fd_, kBacklog) != 0) {
    log_line("cannot listen on " + place_.socket + ": " + std::strerror(errno));
    return false;
  }
  std::memcpy(g_socket_path.data(), addr.sun_path, g_socket_path.size());
  return true;
}

void Server::open_helper_display() {
  helper_ = XOpenDisplay(nullptr);
  if (helper_ == nullptr) return;
  XSetErrorHandler(on_x_error);
  find_titled(helper_, DefaultRootWindow(helper_), 3, before_);
}

void Server::loop() {
  std::vector<pollfd> fds;
  std::vector<Client*> order;
  while (!quit_) {
    // Events Xlib has already read would not wake the poll below.
    handle_x_events();
    if (quit_) break;
    // With every connection taken, new ones wait in the backlog until one is free.
    const bool room = clients_.size() < static_cast<std::size_t>(kMaxConnections);
    fds.assign({{g_signal_pipe[0], POLLIN, 0},
                {room ? listen_fd_ : -1, POLLIN, 0},
                {helper_ != nullptr ? ConnectionNumber(helper_) : -1, POLLIN, 0}});
    order.clear();
    // A program waiting for a place is not read (what it sends stays with the system) but is
    // watched for going.
    for (Client& c : clients_) {
      fds.push_back({c.fd, static_cast<short>(c.waiting ? 0 : POLLIN), 0});
      order.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), poll_timeout_ms()) < 0) {
      if (errno == EINTR) continue;
      log_line(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) break;
    for (std::size_t i = 0; i < order.size() && !quit_; ++i) {
      Client& c = *order[i];
      if (fds[3 + i].revents == 0 || c.fd < 0) continue;
      if (c.waiting) {
        drop(c, "left while waiting for a place");
      } else {
        read_client(c);
      }
    }
    drop_silent_clients();
    if ((fds[1].revents & POLLIN) != 0 && !quit_) accept_client();
    clients_.remove_if([](const Client& c) { return c.fd < 0; });
    if (!quit_) admit_waiting();
  }
}

void Server::shut_down() {
  for (Client& c : clients_) end(c);
  clients_.clear();
  pg::close();
  ::unlink(place_.socket.c_str());
  g_socket_path[0] = '\0';
  ::close(listen_fd_);
  if (helper_ != nullptr) XCloseDisplay(helper_);
  ::close(lock_fd_);
}

// Only programs of this window program's own user are let in.
void Server::accept_client() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    log_line("refused a client of user " + std::to_string(peer.uid) + " (pid " +
             std::to_string(peer.pid) + ")");
    ::close(fd);
    return;
  }
  if (clients_.size() >= static_cast<std::size_t>(kMaxConnections)) {
    log_line("refused a client: too many plotting programs");
    ::close(fd);
    return;
  }
  Client& c = clients_.emplace_back();
  c.fd = fd;
  c.number = next_number_++;
  c.pid = peer.pid;
  c.taken = Clock::now();
}

// Milliseconds until the first connection that has not greeted runs out of time; -1 when none
// is waiting.
int Server::poll_timeout_ms() const {
  const Clock::time_point now = Clock::now();
  Clock::duration first = Clock::duration::max();
  for (const Client& c : clients_) {
    if (c.fd < 0 || c.greeted || c.waiting) continue;
    first = std::min(first, c.taken + greeting_timeout_ - now);
  }
  if (first == Clock::duration::max()) return -1;
  // Rounded up, so that the poll never wakes a moment too early and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 0, 60000));
}

// Connections that do not greet in time are closed: otherwise idle ones (a program stopped
// right after connecting, a stray tool) would fill every connection and leave the plotting
// programs queued behind them for good.
void Server::drop_silent_clients() {
  const Clock::time_point now = Clock::now();
  for (Client& c : clients_) {
    if (c.fd >= 0 && !c.greeted && !c.waiting && now - c.taken >= greeting_timeout_) {
      drop(c, "did not greet within " + std::to_string(greeting_timeout_.count()) + " ms");
    }
  }
}

// The number of plotting programs being served.
int Server::served() const {
  return static_cast<int>(std::count_if(
      clients_.begin(), clients_.end(), [](const Client& c) { return c.fd >= 0 && c.greeted; }));
}

// Gives client c its place: its own settings from a new window's, and the welcome.
void Server::welcome(Client& c) {
  c.waiting = false;
  c.greeted = true;
  c.state = fresh_;
  answer(c, plot::window::make_message(Op::kWelcome, kWindowNumber, static_cast<int>(::getpid())));
}

// Welcomes the programs waiting for a place, in the order they came, while places are free, and
// carries out what each sent after its greeting.
void Server::admit_waiting() {
  for (Client& c : clients_) {
    if (served() >= kMaxClients) return;
    if (c.fd < 0 || !c.waiting) continue;
    welcome(c);
    take_frames(c);
  }
}

// Takes what arrived and carries out every whole message in it. A connection that closes
// without a word is someone checking that the window program runs; one that closes in the middle
// of a plot, or sends anything that is not a well-formed message, is reported.
// Returns the number of bytes taken.
std::size_t Server::read_client(Client& c) {
  std::array<std::uint8_t, kReadChunk> buf;
  const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN)
      drop(c, std::string("read failed: ") + std::strerror(errno));
    return 0;
  }
  if (n == 0) {
    if (c.greeted) {
      drop(c, "ended without closing its plot");
    } else if (c.spoke) {
      drop(c, "left before greeting");
    } else {
      end(c);
    }
    return 0;
  }
  c.spoke = true;
  c.in.insert(c.in.end(), buf.begin(), buf.begin() + n);
  take_frames(c);
  return static_cast<std::size_t>(n);
}

// Carries out what the other programs had sent when client c asked, and the end of those that
// have gone since: what reached the window program before the request is drawn before it is
// answered. Only the bytes waiting at the start are taken, so a program that goes on sending
// cannot hold the answer back. (A cursor read among them waits for its key as always.)
void Server::drain_others(const Client& c) {
  for (Client& o : clients_) {
    if (&o == &c || o.fd < 0 || o.waiting) continue;
    int waiting = 0;
    if (::ioctl(o.fd, FIONREAD, &waiting) != 0) continue;
    auto left = static_cast<std::size_t>(std::max(waiting, 0));
    while (o.fd >= 0 && !quit_) {
      pollfd p{o.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) break;
      int more = 0;
      // With the waiting bytes taken, only the end of the connection is still read.
      if (left == 0 && (::ioctl(o.fd, FIONREAD, &more) != 0 || more != 0)) break;
      const std::size_t got = read_client(o);
      if (got == 0 && o.fd >= 0) break;
      left -= std::min(left, got);
    }
  }
}

// Carries out every whole message client c has sent; a bad one drops the client. A program that
// has to wait for a place keeps the rest until it has one.
void Server::take_frames(Client& c) {
  std::size_t pos = 0;
  while (c.fd >= 0 && !quit_ && !c.waiting) {
    Message m;
    std::size_t used = 0;
    std::string why;
    const Decode d = plot::window::decode_frame(std::span(c.in).subspan(pos), m, used, why);
    if (d == Decode::kNeedMore) break;
    if (d == Decode::kBad) {
      drop(c, "sent a bad message: " + why);
      return;
    }
    pos += used;
    handle(c, m);
  }
  if (c.fd >= 0) c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
}

void Server::handle(Client& c, const Message& m) {
  if (!plot::window::is_request(m.op)) {
    drop(c,
         std::string("sent an answer (") + plot::window::op_name(static_cast<std::uint8_t>(m.op)) +
             ")");
    return;
  }
  if (!c.greeted) {
    if (m.op != Op::kHello || static_cast<std::uint32_t>(m.ints[0]) != plot::window::kMagic ||
        m.ints[1] != plot::window::kVersion) {
      drop(c, "did not greet as a plotting program of this version");
      return;
    }
    if (served() >= kMaxClients) {
      c.waiting = true;
    } else {
      welcome(c);
    }
    return;
  }
  switch (m.op) {
    case Op::kHello:
      drop(c, "greeted twice");
      return;
    case Op::kClose:
      end(c);
      return;
    case Op::kQuit:
      end(c);
      quit_ = true;
      return;
    case Op::kCurs:
      cursor(c, m.floats[0], m.floats[1]);
      return;
    case Op::kSync:
      // A request of another program met while draining is answered for what is taken so far:
      // draining again from inside would take this client's own frames a second time.
      if (!draining_) {
        draining_ = true;
        drain_others(c);
        draining_ = false;
      }
      pg::updt();
      answer(c, plot::window::make_message(Op::kAnswerInt, 0));
      return;
    case Op::kPoint:
    case Op::kLine:
    case Op::kErry:
      for (const auto& a : m.arrays) {
        if (a.size() != m.arrays[0].size()) {
          drop(c,
               std::string("sent point lists of different lengths (") +
                   plot::window::op_name(static_cast<std::uint8_t>(m.op)) + ")");
          return;
        }
      }
      break;
    default:
      break;
  }
  if (!harmless(c, m)) return;
  turn_to(c);
  execute(c, m);
}

// Calls that would leave the window unable to draw (a number that is not finite, where the
// library loses the whole picture until the next page, or an absurd panel division that it
// never recovers from), or keep it drawing for ever (ticks by the million, a circle or text far
// larger than the view) are passed over. Queries are always answered.
bool Server::harmless(const Client& c, const Message& m) const {
  const float wide = std::fabs(c.state.win[1] - c.state.win[0]);
  const float high = std::fabs(c.state.win[3] - c.state.win[2]);
  switch (m.op) {
    case Op::kSubp:
      return m.ints[0] >= 1 && m.ints[0] <= kMaxPanels && m.ints[1] >= 1 && m.ints[1] <= kMaxPanels;
    case Op::kScr:
      return m.ints[0] >= 0 && m.ints[0] <= kMaxColour && all_finite(m.floats);
    case Op::kBox:
      return all_finite(m.floats) && ticks_bounded(m.texts[0], m.floats[0], m.ints[0], wide) &&
             ticks_bounded(m.texts[1], m.floats[1], m.ints[1], high);
    case Op::kCirc:
      return all_finite(m.floats) && std::fabs(m.floats[2]) <= kMaxReach * std::max(wide, high);
    case Op::kSch:
      return m.floats[0] >= 0.0f && m.floats[0] <= kMaxCharHeight;
    case Op::kErry:
      return std::fabs(m.floats[0]) <= kMaxCharHeight;
    case Op::kQvp:
    case Op::kQwin:
    case Op::kQch:
    case Op::kQci:
    case Op::kQcr:
    case Op::kQls:
    case Op::kHasCursor:
      return true;
    default:
      return all_finite(m.floats);
  }
}

// Puts client c's settings in force, after the window drew for another program.
void Server::turn_to(Client& c) {
  if (current_ == &c) return;
  if (current_ != nullptr) {
    for (int i = 0; i < current_->state.buffering; ++i) pg::ebuf();
    shown_ = current_->state;
  }
  const DrawState& to = c.state;
  if (shown_.nx != to.nx || shown_.ny != to.ny) pg::subp(to.nx, to.ny);
  pg::svp(to.vp[0], to.vp[1], to.vp[2], to.vp[3]);
  pg::swin(to.win[0], to.win[1], to.win[2], to.win[3]);
  for (const auto& [ci, rgb] : shown_.colours) {
    if (to.colours.count(ci) != 0) continue;
    const Rgb& d = default_colours_[ci];
    pg::scr(ci, d[0], d[1], d[2]);
  }
  for (const auto& [ci, rgb] : to.colours) pg::scr(ci, rgb[0], rgb[1], rgb[2]);
  pg::sci(to.ci);
  pg::sls(to.ls);
  pg::sch(to.ch);
  pg::sfs(to.fs);
  for (int i = 0; i < to.buffering; ++i) pg::bbuf();
  current_ = &c;
}

// Runs one call on the window and notes what it changed in the client's settings, reading back
// what the library really put in force (it refuses some values).
void Server::execute(Client& c, const Message& m) {
  using plot::window::make_message;
  const auto& i = m.ints;
  const auto& f = m.floats;
  const auto& s = m.texts;
  const auto& a = m.arrays;
  DrawState& st = c.state;
  const auto note_view = [&st] {
    pg::qvp(0, st.vp[0], st.vp[1], st.vp[2], st.vp[3]);
    pg::qwin(st.win[0], st.win[1], st.win[2], st.win[3]);
  };
  switch (m.op) {
    case Op::kSubp:
      pg::subp(i[0], i[1]);
      st.nx = i[0];
      st.ny = i[1];
      note_view();
      break;
    case Op::kScr: {
      // The first change of an index anywhere keeps the library's own colour for it.
      if (default_colours_.count(i[0]) == 0) {
        Rgb& d = default_colours_[i[0]];
        pg::qcr(i[0], d[0], d[1], d[2]);
      }
      pg::scr(i[0], f[0], f[1], f[2]);
      Rgb& rgb = st.colours[i[0]];
      pg::qcr(i[0], rgb[0], rgb[1], rgb[2]);
      break;
    }
    case Op::kAsk:  // the window never prompts: nobody reads its console
      break;
    case Op::kPage:
      pg::page();
      break;
    case Op::kHasCursor:
      answer(c, make_message(Op::kAnswerInt, pg::has_cursor() ? 1 : 0));
      break;
    case Op::kSvp:
      pg::svp(f[0], f[1], f[2], f[3]);
      note_view();
      break;
    case Op::kSwin:
      pg::swin(f[0], f[1], f[2], f[3]);
      note_view();
      break;
    case Op::kWnad:
      pg::wnad(f[0], f[1], f[2], f[3]);
      note_view();
      break;
    case Op::kQvp: {
      std::array<float, 4> v{};
      pg::qvp(i[0], v[0], v[1], v[2], v[3]);
      answer(c, make_message(Op::kAnswer4, v[0], v[1], v[2], v[3]));
      break;
    }
    case Op::kQwin: {
      std::array<float, 4> v{};
      pg::qwin(v[0], v[1], v[2], v[3]);
      answer(c, make_message(Op::kAnswer4, v[0], v[1], v[2], v[3]));
      break;
    }
    case Op::kBox:
      pg::box(s[0], f[0], i[0], s[1], f[1], i[1]);
      break;
    case Op::kMtxt:
      pg::mtxt(s[0], f[0], f[1], f[2], s[1]);
      break;
    case Op::kText:
      pg::text(f[0], f[1], s[0]);
      break;
    case Op::kQch: {
      float size = 0.0f;
      pg::qch(size);
      answer(c, make_message(Op::kAnswerFloat, size));
      break;
    }
    case Op::kSch:
      pg::sch(f[0]);
      pg::qch(st.ch);
      break;
    case Op::kPoint:
    case Op::kErry: {
      // A point that is not a finite number cannot be placed; it is left out.
      std::vector<std::vector<float>> kept(a.size());
      for (std::size_t k = 0; k < a[0].size(); ++k) {
        bool finite = true;
        for (const auto& list : a) finite = finite && std::isfinite(list[k]);
        if (!finite) continue;
        for (std::size_t l = 0; l < a.size(); ++l) kept[l].push_back(a[l][k]);
      }
      const int n = static_cast<int>(kept[0].size());
      if (m.op == Op::kPoint) {
        pg::point(n, kept[0].data(), kept[1].data(), i[0]);
      } else {
        pg::erry(n, kept[0].data(), kept[1].data(), kept[2].data(), f[0]);
      }
      break;
    }
    case Op::kLine:
      pg::line(static_cast<int>(a[0].size()), a[0].data(), a[1].data());
      break;
    case Op::kCirc:
      pg::circ(f[0], f[1], f[2]);
      break;
    case Op::kRect: {
      // Drawing is clipped to the view: a rectangle reaching far beyond it is drawn as far as
      // one window past each edge, which looks the same and bounds what a hatched fill costs.
      const float wide = std::fabs(st.win[1] - st.win[0]);
      const float high = std::fabs(st.win[3] - st.win[2]);
      const auto reach = [](float v, float lo, float hi, float extent) {
        return std::clamp(v, std::min(lo, hi) - extent, std::max(lo, hi) + extent);
      };
      pg::rect(reach(f[0], st.win[0], st.win[1], wide),
               reach(f[1], st.win[0], st.win[1], wide),
               reach(f[2], st.win[2], st.win[3], high),
               reach(f[3], st.win[2], st.win[3], high));
      break;
    }
    case Op::kSci:
      pg::sci(i[0]);
      pg::qci(st.ci);
      break;
    case Op::kQci: {
      int ci = 0;
      pg::qci(ci);
      answer(c, make_message(Op::kAnswerInt, ci));
      break;
    }
    case Op::kQcr: {
      Rgb rgb{};
      pg::qcr(i[0], rgb[0], rgb[1], rgb[2]);
      answer(c, make_message(Op::kAnswer3, rgb[0], rgb[1], rgb[2]));
      break;
    }
    case Op::kSls:
      pg::sls(i[0]);
      pg::qls(st.ls);
      break;
    case Op::kQls: {
      int ls = 0;
      pg::qls(ls);
      answer(c, make_message(Op::kAnswerInt, ls));
      break;
    }
    case Op::kSfs:
      pg::sfs(i[0]);
      st.fs = i[0];
      break;
    case Op::kBbuf:
      pg::bbuf();
      ++st.buffering;
      break;
    case Op::kEbuf:
      if (st.buffering > 0) {
        pg::ebuf();
        --st.buffering;
      }
      break;
    case Op::kUpdt:
      pg::updt();
      break;
    default:  // handled before, or not a request
      break;
  }
}

// A cursor read for client c: the pointer is moved to the start position, then the window waits
// for a key or a button. Meanwhile a second thread watches the client's connection (and the
// signals): if the client goes, or speaks out of turn, a key event sent to the window ends the
// wait, and the client is dropped. (A client that goes at the very moment the user presses a key
// can leave that event behind for the next read.)
void Server::cursor(Client& c, float x, float y) {
  turn_to(c);
  warp_pointer(x, y);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    drop(c, "cannot watch its cursor read");
    return;
  }
  std::atomic<bool> interrupted{false};
  std::thread watcher([&] {
    pollfd p[3] = {
        {c.fd, POLLIN | POLLRDHUP, 0}, {wake[0], POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    while (::poll(p, 3, -1) < 0 && errno == EINTR) {
    }
    if (p[1].revents != 0) return;
    interrupted = true;
    // A key sent before the library listens for keys (at the very start of its read) is lost:
    // it is sent again until the read has ended.
    for (;;) {
      interrupt_cursor();
      pollfd ended{wake[0], POLLIN, 0};
      if (::poll(&ended, 1, 200) > 0) break;
    }
  });
  float cx = x;
  float cy = y;
  char ch = 0;
  const bool read = pg::curs(cx, cy, ch);
  [[maybe_unused]] const ssize_t w = ::write(wake[1], "w", 1);
  watcher.join();
  ::close(wake[0]);
  ::close(wake[1]);
  if (interrupted) {
    std::uint8_t byte = 0;
    const ssize_t peek = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peek == 0 || (peek < 0 && errno != EAGAIN)) {
      drop(c, "left during a cursor read");
      return;
    }
    if (peek > 0) {
      drop(c, "sent a message during its cursor read");
      return;
    }
    quit_ = true;  // a signal ended the wait
    return;
  }
  answer(
      c,
      plot::window::make_message(
          Op::kAnswerCurs, read ? 1 : 0, cx, cy, static_cast<int>(static_cast<unsigned char>(ch))));
}

// Moves the pointer to world position (x, y) of the window in force. The library gives the
// viewport in pixels of the window, counted from the top.
void Server::warp_pointer(float x, float y) {
  if (helper_ == nullptr || window_ == 0) return;
  std::array<float, 4> px{};
  std::array<float, 4> w{};
  pg::qvp(3, px[0], px[1], px[2], px[3]);
  pg::qwin(w[0], w[1], w[2], w[3]);
  if (w[1] == w[0] || w[3] == w[2]) return;
  const float fx = (x - w[0]) / (w[1] - w[0]);
  const float fy = (y - w[2]) / (w[3] - w[2]);
  const float left = px[0];
  const float bottom = std::max(px[2], px[3]);
  const float wx = left + fx * (px[1] - px[0]);
  const float wy = bottom - fy * std::fabs(px[3] - px[2]);
  if (!std::isfinite(wx) || !std::isfinite(wy) || std::fabs(wx) > 1e5f || std::fabs(wy) > 1e5f) {
    return;
  }
  XWarpPointer(helper_,
               None,
               window_,
               0,
               0,
               0,
               0,
               static_cast<int>(std::lround(wx)),
               static_cast<int>(std::lround(wy)));
  XFlush(helper_);
}

// Ends a cursor read from outside: a key event sent to the window.
void Server::interrupt_cursor() {
  if (helper_ == nullptr || window_ == 0) return;
  XEvent e{};
  e.xkey.type = KeyPress;
  e.xkey.display = helper_;
  e.xkey.window = window_;
  e.xkey.root = DefaultRootWindow(helper_);
  e.xkey.time = CurrentTime;
  e.xkey.same_screen = True;
  e.xkey.keycode = XKeysymToKeycode(helper_, XK_Escape);
  XSendEvent(helper_, window_, False, KeyPressMask, &e);
  XFlush(helper_);
}

// The library draws into a picture of its own and copies it to the window only when it draws;
// a window uncovered while no one draws is refreshed from that picture here. A window destroyed
// from outside ends the program.
void Server::handle_x_events() {
  if (helper_ == nullptr) return;
  bool exposed = false;
  while (XPending(helper_) > 0) {
    XEvent e;
    XNextEvent(helper_, &e);
    if (e.type == Expose && e.xexpose.count == 0) exposed = true;
    if (e.type == DestroyNotify && e.xdestroywindow.window == window_) {
      log_line("the plot window was closed");
      ::unlink(place_.socket.c_str());
      ::_exit(0);  // the library's connection is gone with its window
    }
  }
  if (exposed) pg::updt();
}

void Server::answer(Client& c, const Message& m) {
  std::vector<std::uint8_t> out;
  plot::window::append_frame(m, out);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::send(c.fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      drop(c, "does not take its answers");
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Server::drop(Client& c, const std::string& why) {
  if (!headless_) log_line(describe(c) + " dropped: " + why);
  end(c);
}

// Closes a client's connection. Its picture stays; what it buffered is shown.
void Server::end(Client& c) {
  if (c.fd < 0) return;
  if (current_ == &c) {
    for (int i = 0; i < c.state.buffering; ++i) pg::ebuf();
    shown_ = c.state;
    shown_.buffering = 0;
    current_ = nullptr;
  }
  ::close(c.fd);
  c.fd = -1;
}

// The messages in `bytes`, carried out for one greeted plotting program on the null device
// (opened on the first call), with no display and no socket: a pair of connected sockets stands
// for the client, and its answers are read and thrown away. Returns the messages handled.
int Server::handle_frames_headless(std::span<const std::uint8_t> bytes,
                                   std::vector<std::uint8_t>* answers) {
  static const bool opened = [this] {
    if (pg::open("/NULL") <= 0) return false;
    pg::ask(false);
    pg::qvp(0, fresh_.vp[0], fresh_.vp[1], fresh_.vp[2], fresh_.vp[3]);
    pg::qwin(fresh_.win[0], fresh_.win[1], fresh_.win[2], fresh_.win[3]);
    pg::qci(fresh_.ci);
    pg::qls(fresh_.ls);
    pg::qch(fresh_.ch);
    shown_ = fresh_;
    return true;
  }();
  if (!opened) return 0;
  headless_ = true;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  Client& c = clients_.emplace_back();
  c.fd = pair[0];
  c.number = next_number_++;
  c.pid = ::getpid();
  c.greeted = true;
  c.spoke = true;
  c.state = fresh_;
  quit_ = false;
  int handled = 0;
  std::size_t pos = 0;
  while (c.fd >= 0 && !quit_ && pos < bytes.size()) {
    Message m;
    std::size_t used = 0;
    std::string why;
    if (plot::window::decode_frame(bytes.subspan(pos), m, used, why) != Decode::kMessage) break;
    pos += used;
    handle(c, m);
    ++handled;
    std::array<std::uint8_t, 4096> drain;
    for (ssize_t n; (n = ::recv(pair[1], drain.data(), drain.size(), 0)) > 0;) {
      if (answers != nullptr) answers->insert(answers->end(), drain.begin(), drain.begin() + n);
    }
  }
  end(c);
  ::close(pair[1]);
  clients_.clear();
  quit_ = false;
  return handled;
}

}  // namespace

int handle_frames_on_null_device(std::span<const std::uint8_t> bytes,
                                 std::vector<std::uint8_t>* answers) {
  static Server server;
  return server.handle_frames_headless(bytes, answers);
}

int serve(int ready_fd, int greeting_timeout_ms) {
  Server server(greeting_timeout_ms);
  const int status = server.run(ready_fd);
  runtime::flush_all();
  return status;
}

int close_running() {
  plot::window::Place place;
  std::string why;
  if (!plot::window::find_place(place, why)) {
    log_line(why);
    return 1;
  }
  const int fd = plot::window::connect_window(place);
  if (fd < 0) {
    log_line("no plot window is open on this display");
    return 1;
  }
  std::vector<std::uint8_t> out;
  plot::window::append_frame(
      plot::window::make_message(
          Op::kHello, static_cast<int>(plot::window::kMagic), plot::window::kVersion),
      out);
  plot::window::append_frame(plot::window::make_message(Op::kQuit), out);
  bool sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  // The window program closes the connection once it has taken the request.
  pollfd p{fd, POLLIN, 0};
  std::array<std::uint8_t, 256> buf;
  while (sent && ::poll(&p, 1, kCloseTimeoutMs) > 0 && ::recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
  ::close(fd);
  return sent ? 0 : 1;
}

}  // namespace drawwin
