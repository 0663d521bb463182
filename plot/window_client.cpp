// The plotting programs' side of the window program: its private directory and socket, joining
// and starting it, the launcher, and the device that sends the seam's calls to it.
#include "plot/window_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/channel.h"
#include "runtime/interrupt.h"
#include "runtime/layout.h"

namespace plot::window {

namespace {

// How long a plotting program waits for a window program it started to open its window.
constexpr int kStartTimeoutMs = 30000;
// How long a plotting program waits for the window program to take what it sends, to welcome it
// and to answer a query (a cursor read waits for the user, without a deadline).
int g_answer_timeout_ms = 30000;
// Frames collected while buffering are sent once they reach this size.
constexpr std::size_t kSendAt = 64 * 1024;
// The longest PGPLOT_DIR the launcher takes.
constexpr std::size_t kMaxLauncherDir = 258;

// DISPLAY as a file-name part: letters, digits, "." and "-" as they are, anything else as %XX.
std::string display_key() {
  const char* display = std::getenv("DISPLAY");
  std::string key;
  for (const char* p = display == nullptr ? "" : display; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) != 0 || c == '.' || c == '-') {
      key += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      key += '%';
      key += kHex[c >> 4];
      key += kHex[c & 15];
    }
  }
  return key;
}

void error_line(const std::string& text) {
  runtime::write_layout(runtime::kErrorUnit, "(' Plot window: ',A)", std::string_view(text));
  runtime::unit(runtime::kErrorUnit).flush();
}

// Console and error stream written so far go out before a child process starts, so that the
// lines stay in order and nothing buffered is written twice.
void flush_before_fork() {
  runtime::flush_all();
  std::fflush(nullptr);
}

// "drawwin" in dir when it is a file that can be run; empty otherwise.
std::string program_in(const std::string& dir) {
  if (dir.empty()) return "";
  const std::string path = dir + "/" + std::string(kWindowProgram);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

// The window program: in PGPLOT_DIR, else beside the running program; empty to search the PATH.
std::string locate_window_program() {
  if (const char* dir = std::getenv("PGPLOT_DIR")) {
    const std::string found = program_in(dir);
    if (!found.empty()) return found;
  }
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n > 0) {
    self.resize(static_cast<std::size_t>(n));
    return program_in(self.substr(0, self.rfind('/')));
  }
  return "";
}

// Waits until fd is ready for `events`, at most timeout_ms (-1: no deadline). A signal ends the
// wait only when it asked for an interrupt (Ctrl-C at a terminal); others are waited through.
Wait wait_for(int fd, short events, int timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int left = -1;
    if (timeout_ms >= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      left = spent >= timeout_ms ? 0 : timeout_ms - static_cast<int>(spent);
    }
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, left);
    if (rc > 0) return Wait::kReady;
    if (rc == 0) return Wait::kTimedOut;
    if (errno != EINTR) return Wait::kReady;  // the read or write that follows says what is wrong
    if (runtime::interrupt_pending()) return Wait::kInterrupted;
  }
}

// Reads one whole frame from the socket, waiting at most timeout_ms for it (-1: no deadline).
// kClosed at the end of the connection, on a read error or on a frame that is not well formed.
Wait read_frame(int fd, std::vector<std::uint8_t>& in, Message& m, int timeout_ms) {
  for (;;) {
    std::size_t used = 0;
    std::string why;
    switch (decode_frame(in, m, used, why)) {
      case Decode::kMessage:
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        return Wait::kReady;
      case Decode::kBad:
        return Wait::kClosed;
      case Decode::kNeedMore:
        break;
    }
    const Wait w = wait_for(fd, POLLIN, timeout_ms);
    if (w != Wait::kReady) return w;
    std::uint8_t buf[4096];
    const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Wait::kClosed;
    in.insert(in.end(), buf, buf + got);
  }
}

}  // namespace

bool find_place(Place& place, std::string& why) {
  const uid_t uid = ::geteuid();
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) + "/velmor"
                                                          : "/tmp/velmor-" + std::to_string(uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    why = "cannot use " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != uid) {
    why = dir + " belongs to another user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    why = dir + " is open to other users";
    return false;
  }
  const std::string base = dir + "/window-" + display_key();
  place.dir = dir;
  place.socket = base + ".sock";
  place.lock = base + ".lock";
  place.log = base + ".log";
  if (place.socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    why = "socket path " + place.socket + " is too long";
    return false;
  }
  return true;
}

int connect_window(const Place& place) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, place.socket.c_str(), place.socket.size() + 1);
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ucred peer{};
  socklen_t length = sizeof peer;
  if (rc != 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void gwjoin(int& nwin, int /*ix*/, int /*iy*/, int /*isw*/, std::string& title) {
  Place place;
  std::string why;
  const int fd = find_place(place, why) ? connect_window(place) : -1;
  nwin = fd >= 0 ? 1 : 0;
  if (fd >= 0) {
    ::close(fd);
    title = std::string(kWindowTitle);
  }
}

void gwopen(int& nwin, int /*mode*/) {
  Place place;
  std::string why;
  if (!find_place(place, why)) {
    error_line(why);
    nwin = 0;
    return;
  }
  nwin = start_window_program() ? 1 : 0;
}

// The window program is started in a new session, from a child that ends at once, so that it is
// nobody's child, no terminal's signals reach it, and it outlives the plotting program. Its
// standard input and output are /dev/null; its error stream is the caller's until its window is
// open, so that a failure to open it (no display) is seen where the plot was asked for. It says
// it is ready by writing one byte on descriptor 3: "R" when it listens, "J" when another window
// program already runs.
bool start_window_program() {
  const std::string program = locate_window_program();
  const std::string name(kWindowProgram);
  std::string ready_arg = "--ready-fd=3";
  char* const argv[] = {const_cast<char*>(program.empty() ? name.c_str() : program.c_str()),
                        ready_arg.data(),
                        nullptr};
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  flush_before_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // Out of the way of 0..3 first, whatever descriptors the pipe and /dev/null got.
    const int r = ::fcntl(ready[1], F_DUPFD, 10);
    const int n = ::fcntl(null_fd, F_DUPFD, 10);
    if (r < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(n, 1) < 0 || ::dup2(r, 3) < 0) ::_exit(127);
    ::close_range(4, ~0U, 0);
    if (program.empty()) {
      ::execvp(name.c_str(), argv);
    } else {
      ::execv(program.c_str(), argv);
    }
    static constexpr char kFailed[] = " Plot window: the window program drawwin cannot be run\n";
    [[maybe_unused]] const ssize_t w = ::write(2, kFailed, sizeof kFailed - 1);
    ::_exit(127);
  }
  ::close(ready[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(ready[0]);
    return false;
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  char answer = 0;
  // Ctrl-C at a terminal gives up the wait, like a window program that never says it is ready.
  if (wait_for(ready[0], POLLIN, kStartTimeoutMs) == Wait::kReady &&
      ::read(ready[0], &answer, 1) != 1) {
    answer = 0;
  }
  ::close(ready[0]);
  return answer == 'R' || answer == 'J';
}

// The launcher is run like a program with no console: a session of its own, /dev/null for its
// standard streams, no descriptor of the caller, no arguments; the caller's environment and
// working directory. Whether it could be run at all comes back on a pipe that closes on a
// successful exec.
void run_launcher() {
  const char* dir = std::getenv("PGPLOT_DIR");
  if (dir == nullptr || dir[0] == '\0') {
    runtime::write_layout(runtime::kErrorUnit, "('PGPLOT_DIR not set in Environment ',$)");
    runtime::unit(runtime::kErrorUnit).flush();
    return;
  }
  if (std::strlen(dir) > kMaxLauncherDir) return;
  std::string path = std::string(dir) + "/" + std::string(kLauncher);
  const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return;
  struct stat st {};
  const bool regular = ::fstat(probe, &st) == 0 && S_ISREG(st.st_mode);
  ::close(probe);
  if (!regular) return;

  char* const argv[] = {path.data(), nullptr};
  int status_pipe[2];
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  bool started = null_fd >= 0 && ::pipe2(status_pipe, O_CLOEXEC) == 0;
  pid_t pid = -1;
  if (started) {
    flush_before_fork();
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int s = ::fcntl(status_pipe[1], F_DUPFD_CLOEXEC, 10);
      const int n = ::fcntl(null_fd, F_DUPFD, 10);
      int err = 0;
      if (s < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(n, 1) < 0 || ::dup2(n, 2) < 0 ||
          ::dup2(s, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) {
        err = errno;
      } else {
        ::close_range(4, ~0U, 0);
        ::execv(argv[0], argv);
        err = errno;
      }
      [[maybe_unused]] const ssize_t w = ::write(3, &err, sizeof err);
      ::_exit(127);
    }
    ::close(status_pipe[1]);
    if (pid > 0) {
      int err = 0;
      ssize_t got = 0;
      do {
        got = ::read(status_pipe[0], &err, sizeof err);
      } while (got < 0 && errno == EINTR);
      started = got == 0;
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    } else {
      started = false;
    }
    ::close(status_pipe[0]);
  }
  if (null_fd >= 0) ::close(null_fd);
  if (!started) {
    runtime::write_layout(runtime::kConsoleOut, "('CreateProcess failed.',$)");
    runtime::unit(runtime::kConsoleOut).flush();
  }
}

bool is_window_device(std::string_view device) {
  const std::size_t slash = device.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string type;
  for (const char c : device.substr(slash + 1)) {
    type += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  while (!type.empty() && type.back() == ' ') type.pop_back();  // device texts are blank-padded
  return type == "GW" || type == "CGW" || type == "GWD" || type == "CGWD";
}

RemoteDevice::RemoteDevice(int fd) : fd_(fd) {}

RemoteDevice::~RemoteDevice() { close(); }

void RemoteDevice::send(const Message& m) {
  if (lost_ || fd_ < 0) return;
  if (m.op == Op::kBbuf) ++buffering_;
  if (m.op == Op::kEbuf && buffering_ > 0) --buffering_;
  append_frame(m, out_);
  if (buffering_ == 0 || out_.size() >= kSendAt) flush();
}

bool RemoteDevice::query(const Message& request, Op answer, Message& reply) {
  if (lost_ || fd_ < 0) return false;
  append_frame(request, out_);
  if (!flush()) return false;
  // A cursor read waits for the user as long as it takes; anything else is answered at once by a
  // window program that works.
  const int timeout = request.op == Op::kCurs ? -1 : g_answer_timeout_ms;
  const Wait w = read_frame(fd_, in_, reply, timeout);
  if (w != Wait::kReady) {
    lose(w);
    return false;
  }
  if (reply.op != answer) {
    lose(Wait::kClosed);
    return false;
  }
  return true;
}

void RemoteDevice::close() {
  if (fd_ < 0) return;
  if (!lost_) {
    append_frame(make_message(Op::kClose), out_);
    flush();
  }
  ::close(fd_);
  fd_ = -1;
}

bool RemoteDevice::flush() {
  std::size_t done = 0;
  while (done < out_.size()) {
    const ssize_t n =
        ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The window program has not taken what was sent before: it gets the deadline to do so.
      const Wait w = wait_for(fd_, POLLOUT, g_answer_timeout_ms);
      if (w != Wait::kReady) {
        lose(w);
        return false;
      }
      continue;
    }
    if (n <= 0) {
      lose(Wait::kClosed);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  out_.clear();
  return true;
}

// One line says why nothing more is shown: the window program went away, kept the plot waiting
// past the deadline, or the user broke the wait with Ctrl-C.
void RemoteDevice::lose(Wait why) {
  out_.clear();
  if (lost_) return;
  lost_ = true;
  switch (why) {
    case Wait::kTimedOut:
      error_line("the window program does not answer (waited " +
                 std::to_string(g_answer_timeout_ms / 1000) + " s); nothing more is shown");
      break;
    case Wait::kInterrupted:
      error_line("waiting for the window program was interrupted; nothing more is shown");
      break;
    default:
      error_line("the window program is gone (connection closed); nothing more is shown");
      break;
  }
}

void set_answer_timeout(int milliseconds) { g_answer_timeout_ms = milliseconds; }

std::unique_ptr<RemoteDevice> open_device() {
  run_launcher();
  Place place;
  std::string why;
  if (!find_place(place, why)) {
    error_line(why);
    return nullptr;
  }
  int fd = connect_window(place);
  if (fd < 0 && start_window_program()) fd = connect_window(place);
  if (fd < 0) return nullptr;
  auto device = std::make_unique<RemoteDevice>(fd);
  Message welcome;
  const Message hello = make_message(Op::kHello, static_cast<int>(kMagic), kVersion);
  if (!device->query(hello, Op::kWelcome, welcome)) return nullptr;
  return device;
}

}  // namespace plot::window
