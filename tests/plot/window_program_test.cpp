// The window program (drawwin) and the GW screen device under a private X server: programs one
// after another draw into one window that stays when they end, drawhost opens or joins it, the
// cursor loop runs through it, the launcher's directory, a window program that died, clients that
// misbehave or belong to another user, and queries answered as on a device of the program's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plot/pg.h"
#include "plot/window_protocol.h"
#include "tests/plot/plot_fixtures.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using plot::window::Message;
using plot::window::Op;
using plot_testing::Picture;

std::string read_all(const fs::path& p) { return testing_support::read_file(p); }

// Window pixel of a normalized device coordinate: the drawing area is the window less a 20-pixel
// margin on every side.
int wx(const Picture& p, float ndc) {
  return 20 + static_cast<int>(ndc * static_cast<float>(p.width - 40));
}
int wy(const Picture& p, float ndc) {
  return 20 + static_cast<int>((1.0f - ndc) * static_cast<float>(p.height - 40));
}

// mirax's plot of tests/data/mirax_example.dat: the frame, two of its "+" markers and the
// emblem (the same checks as for the library's own window).
bool mirax_plot_shown(const Picture& p) {
  if (p.width <= 0) return false;
  const int left = wx(p, 0.15f), right = wx(p, 0.85f), top = wy(p, 0.8f), bottom = wy(p, 0.1f);
  const auto at_x = [&](float v) {
    return left + static_cast<int>((v - 100.0f) / 100.0f * (right - left));
  };
  const auto at_y = [&](float v) {
    return bottom - static_cast<int>((v - 38.0f) / 194.0f * (bottom - top));
  };
  return p.dark_run_in_row(bottom, left - 2, right + 2) +
                 p.dark_run_in_row(bottom - 1, left - 2, right + 2) >=
             (right - left) * 9 / 10 &&
         p.plus_near(at_x(175.0f), at_y(66.0f), 4, 2) &&
         p.plus_near(at_x(140.0f), at_y(133.0f), 4, 2) &&
         p.count_dark(wx(p, 0.87f), wy(p, 0.105f), wx(p, 0.968f), wy(p, 0.0f)) > 100;
}

// krel's frame: the bottom edge across the default viewport.
bool krel_frame_shown(const Picture& p) {
  return p.width > 0 && p.dark_run_in_row(wy(p, 0.1f), wx(p, 0.15f), wx(p, 0.85f)) >
                            wx(p, 0.85f) - wx(p, 0.15f) - 4;
}

// A private X server, a private runtime directory for the window program's socket, and the
// window programs started during the test ended with it.
class WindowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xwd", "convert"}) {
      if (!plot_testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    server_ = std::make_unique<plot_testing::XServer>();
    ASSERT_TRUE(server_->ok()) << "the X server did not start";
    run_ = dir.path() / "run";
    fs::create_directory(run_);
    fs::permissions(run_, fs::perms::owner_all);
    fs::copy_file(fs::path(VELMOR_TEST_DATA) / "mirax_example.dat", dir.path() / "points.dat");
  }
  void TearDown() override {
    if (!run_.empty()) plot_testing::stop_window_programs(run_);
    for (const fs::path& other : other_runs_) plot_testing::stop_window_programs(other);
  }

  // The whole environment of a plotting program: the test's display and runtime directory, the
  // launcher's directory (none when empty), unit 1 on its default device.
  std::map<std::string, std::string> env(const std::string& pgplot_dir = BIN_DIR) const {
    std::map<std::string, std::string> e{{"DISPLAY", server_->display()},
                                         {"XDG_RUNTIME_DIR", run_.string()},
                                         {"PGPLOT_ZOR_DEV_2", "/NULL"}};
    if (!pgplot_dir.empty()) e["PGPLOT_DIR"] = pgplot_dir;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) e[name] = v;
    }
    return e;
  }
  testing_support::RunResult run(const std::string& program,
                                 const std::vector<std::string>& args,
                                 const std::string& input = "",
                                 const std::string& pgplot_dir = BIN_DIR) {
    return testing_support::run_program(program, args, input, env(pgplot_dir), dir.path(), 60);
  }
  std::string x(const std::string& command) const {
    return plot_testing::run_on_display(server_->display(), command);
  }
  // Ids of the plot windows on the display.
  std::vector<std::string> windows() const {
    std::istringstream in(x("xdotool search --name '^Velmor plot$'"));
    std::vector<std::string> ids;
    for (std::string id; std::getline(in, id);) ids.push_back(id);
    return ids;
  }
  // Waits until the display holds `count` plot windows; their ids. A window program that has
  // said it is ready may not have had its window made by the X server yet.
  std::vector<std::string> windows_when(std::size_t count) const {
    std::vector<std::string> ids;
    plot_testing::wait_until([&] {
      ids = windows();
      return ids.size() == count;
    });
    return ids;
  }
  Picture grab(const std::string& id) const {
    return plot_testing::grab_window(server_->display(), id, dir.path());
  }
  // Grabs the window until `shown` holds for the picture (the window program draws what a
  // program sent after that program may have ended); the last picture grabbed.
  Picture grab_when(const std::string& id, const std::function<bool(const Picture&)>& shown) const {
    Picture p;
    plot_testing::wait_until(
        [&] {
          p = grab(id);
          return shown(p);
        },
        plot_testing::kPatienceMs,
        100);
    return p;
  }
  // Asks the window program to draw everything that reached it (what programs that have ended
  // sent included) and waits for its answer; true when it answered.
  bool window_drawn_all() const;
  // Waits until no window program holds the lock; true when none does.
  bool window_program_gone() const {
    return plot_testing::wait_until([&] { return plot_testing::window_program_pid(lock()) == 0; });
  }
  std::string display_key() const { return "%3A" + server_->display().substr(1); }
  fs::path lock() const { return run_ / "velmor" / ("window-" + display_key() + ".lock"); }
  fs::path socket_path() const { return run_ / "velmor" / ("window-" + display_key() + ".sock"); }
  int geometry(const std::string& id, const std::string& name) const {
    return shell_value(x("xdotool getwindowgeometry --shell " + id), name);
  }
  static int shell_value(const std::string& text, const std::string& name) {
    const std::size_t at = text.find(name + "=");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size() + 1);
  }

  testing_support::TempDir dir;
  fs::path run_;
  std::vector<fs::path> other_runs_;  // runtime directories of window programs of other users

 private:
  std::unique_ptr<plot_testing::XServer> server_;

 protected:
  const plot_testing::XServer& server() const { return *server_; }
};

TEST_F(WindowProgram, ProgramsOneAfterAnotherDrawIntoOneWindowThatStays) {
  EXPECT_TRUE(windows().empty());
  // drawhost opens the window when none is there, and joins it when it is.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto r = run(DRAWHOST_BIN, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(windows_when(1).size(), 1u);
  }
  const std::vector<std::string> first = windows_when(1);
  ASSERT_EQ(first.size(), 1u);
  const std::string id = first[0];
  const pid_t owner = plot_testing::window_program_pid(lock());
  EXPECT_GT(owner, 0);

  fs::copy_file(fs::path(VELMOR_TEST_DATA) / "krel_example.dat", dir.path() / "peak.dat");
  const auto krel = run(KREL_BIN, {}, "R\npeak.dat\nX 0 10\nY 0 100\nD\nE\n\n");
  EXPECT_EQ(krel.status, 0) << krel.err;
  EXPECT_EQ(krel.err, "");
  ASSERT_EQ(windows(), std::vector<std::string>{id});
  const Picture after_krel = grab_when(id, krel_frame_shown);
  ASSERT_GT(after_krel.width, 0);
  EXPECT_TRUE(krel_frame_shown(after_krel)) << "krel's frame stays after krel has ended";

  // mirax ends at once: the window keeps its plot without anyone waiting.
  const auto mirax = run(MIRAX_BIN, {"points.dat"});
  EXPECT_EQ(mirax.status, 0) << mirax.err;
  EXPECT_EQ(mirax.out, " 21 lines have been read in\n");
  EXPECT_EQ(mirax.err, "");
  ASSERT_EQ(windows(), std::vector<std::string>{id});
  const Picture after_mirax = grab_when(
      id, [&](const Picture& p) { return mirax_plot_shown(p) && p.rgb != after_krel.rgb; });
  EXPECT_TRUE(mirax_plot_shown(after_mirax));
  EXPECT_NE(after_mirax.rgb, after_krel.rgb);
  // Everything mirax sent is drawn once the window program answers a sync request.
  ASSERT_TRUE(window_drawn_all());
  const Picture settled = grab(id);
  EXPECT_TRUE(mirax_plot_shown(settled));

  // Hidden and shown again, the window shows its plot again: nobody draws at that moment, so the
  // window program redraws it.
  x("xdotool windowunmap --sync " + id);
  x("xdotool windowmap --sync " + id);
  const Picture shown = grab_when(id, [&](const Picture& p) { return p.rgb == settled.rgb; });
  EXPECT_EQ(shown.rgb, settled.rgb);

  // Joining draws nothing.
  EXPECT_EQ(run(DRAWHOST_BIN, {}).status, 0);
  EXPECT_EQ(windows(), std::vector<std::string>{id});
  ASSERT_TRUE(window_drawn_all());
  EXPECT_EQ(grab(id).rgb, settled.rgb);
  EXPECT_EQ(plot_testing::window_program_pid(lock()), owner);
}

TEST_F(WindowProgram, CursorLoopRunsThroughTheWindowProgram) {
  const fs::path out = dir.path() / "out.txt";
  plot_testing::Child driver(CURSOR_DRIVER_BIN,
                             {},
                             {{"DISPLAY", server().display()},
                              {"XDG_RUNTIME_DIR", run_.string()},
                              {"PGPLOT_DIR", BIN_DIR},
                              {"PGPLOT_ZOR_DEV_1", ""}},
                             dir.path(),
                             out,
                             dir.path() / "err.txt");
  ASSERT_TRUE(plot_testing::wait_for_text(out, "RETURN TO CONTINUE"))
      << read_all(out) << read_all(dir.path() / "err.txt");
  const std::vector<std::string> ids = windows_when(1);
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  const Picture first = grab(id);
  ASSERT_GT(first.width, 0);
  // Window pixel of a point of the driver's frame, 0..100 by 0..10 in the default layout.
  const auto at = [&](float fx, float fy) {
    const int l = wx(first, 0.15f), r = wx(first, 0.85f), t = wy(first, 0.8f), b = wy(first, 0.1f);
    return std::pair<int, int>(l + static_cast<int>(fx / 100.0f * static_cast<float>(r - l) + 0.5f),
                               b - static_cast<int>(fy / 10.0f * static_cast<float>(b - t) + 0.5f));
  };

  // The read starts at the midpoints of the viewport taken as world coordinates, (0.5, 0.45):
  // the pointer is moved there.
  const int sx = at(0.5f, 0.45f).first;
  const int sy = at(0.5f, 0.45f).second;
  const int left = geometry(id, "X");
  const int top = geometry(id, "Y");
  int px = -1, py = -1;
  plot_testing::wait_until(
      [&] {
        const std::string where = x("xdotool getmouselocation --shell");
        px = shell_value(where, "X") - left;
        py = shell_value(where, "Y") - top;
        return std::abs(px - sx) <= 1 && std::abs(py - sy) <= 1;
      },
      plot_testing::kPatienceMs,
      100);
  EXPECT_NEAR(px, sx, 1);
  EXPECT_NEAR(py, sy, 1);

  // One event at a time, each followed by its label appearing to the right of the position (see
  // the cursor test of the library's window): a click where the pointer was put, then "a"
  // elsewhere.
  struct Event {
    float x, y;
    bool move;
    const char* action;
  } const events[] = {{0.5f, 0.45f, false, "click 1"}, {60.0f, 3.0f, true, "key a"}};
  for (const Event& e : events) {
    SCOPED_TRACE(e.action);
    const int ex = at(e.x, e.y).first;
    const int ey = at(e.x, e.y).second;
    const auto label = [&](const Picture& p) {
      return p.count_dark(ex + 8, ey - 14, ex + 160, ey - 3);
    };
    ASSERT_EQ(label(grab(id)), 0) << "clear before";
    if (e.move) {
      x("xdotool mousemove --window " + id + " " + std::to_string(ex) + " " + std::to_string(ey));
    }
    // The library drops an event that queues behind another it takes (a pointer motion), and
    // gives no sign of having taken one: the event follows a pause, and is sent again should
    // no mark come of it within a generous time.
    bool marked = false;
    for (int attempt = 0; attempt < 3 && !marked; ++attempt) {
      plot_testing::sleep_ms(500 << (2 * attempt));  // longer each time on a slow machine
      x(std::string("xdotool ") + e.action);
      marked = plot_testing::wait_until([&] { return label(grab(id)) > 40; }, 20000, 100);
    }
    ASSERT_TRUE(marked);
  }
  x("xdotool key Return");
  ASSERT_EQ(driver.wait(plot_testing::kPatienceMs), 0) << read_all(dir.path() / "err.txt");

  const std::string console = read_all(out);
  EXPECT_NE(console.find("NCUR   2\n"), std::string::npos) << console;
  std::istringstream in(console.substr(console.find("MARK")));
  std::string word;
  float mx = 0.0f, my = 0.0f;
  ASSERT_TRUE(in >> word >> mx >> my);
  EXPECT_NEAR(mx, 0.5f, 0.2f);  // a pixel is 100/560 across, 10/420 up
  EXPECT_NEAR(my, 0.45f, 0.03f);
  ASSERT_TRUE(in >> word >> mx >> my);
  EXPECT_NEAR(mx, 60.0f, 0.2f);
  EXPECT_NEAR(my, 3.0f, 0.03f);
  // The marks stay in the window after the program has ended.
  EXPECT_EQ(windows(), std::vector<std::string>{id});
  EXPECT_GT(grab(id).count_dark(at(60.0f, 3.0f).first + 8,
                                at(60.0f, 3.0f).second - 14,
                                at(60.0f, 3.0f).first + 160,
                                at(60.0f, 3.0f).second - 3),
            40);
}

TEST_F(WindowProgram, LauncherDirectoryDecidesOnlyTheLaunch) {
  fs::create_directory(dir.path() / "nothing_here");
  struct {
    const char* name;
    std::string pgplot_dir;
    const char* err;
  } const cases[] = {
      {"unset", "", "PGPLOT_DIR not set in Environment "},
      {"without drawhost", (dir.path() / "nothing_here").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(MIRAX_BIN, {"points.dat"}, "", c.pgplot_dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, " 21 lines have been read in\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(windows_when(1).size(), 1u) << "the window opens all the same";
  }
}

TEST_F(WindowProgram, WindowProgramThatDiedIsReplaced) {
  ASSERT_EQ(run(DRAWHOST_BIN, {}).status, 0);
  ASSERT_EQ(windows_when(1).size(), 1u);
  const pid_t dead = plot_testing::window_program_pid(lock());
  ASSERT_GT(dead, 0);
  ::kill(dead, SIGKILL);
  EXPECT_TRUE(window_program_gone());
  EXPECT_TRUE(windows_when(0).empty());
  EXPECT_TRUE(fs::exists(socket_path())) << "its socket is left behind";

  const auto r = run(MIRAX_BIN, {"points.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> ids = windows_when(1);
  ASSERT_EQ(ids.size(), 1u);
  const pid_t owner = plot_testing::window_program_pid(lock());
  EXPECT_GT(owner, 0);
  EXPECT_NE(owner, dead);
  EXPECT_TRUE(mirax_plot_shown(grab_when(ids[0], mirax_plot_shown)));
}

TEST_F(WindowProgram, ClosingTheWindowEndsTheWindowProgram) {
  // A window manager closes a window whose program does not take part in closing by cutting
  // that program's connection, as xdotool does here.
  ASSERT_EQ(run(DRAWHOST_BIN, {}).status, 0);
  const std::vector<std::string> ids = windows_when(1);
  ASSERT_EQ(ids.size(), 1u);
  x("xdotool windowkill " + ids[0]);
  EXPECT_TRUE(window_program_gone()) << "the window program has ended";
  EXPECT_FALSE(fs::exists(socket_path())) << "and taken its socket with it";
  EXPECT_EQ(read_all(run_ / "velmor" / ("window-" + display_key() + ".log")),
            " drawwin: the plot window was closed\n");
  const auto r = run(MIRAX_BIN, {"points.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(windows_when(1).size(), 1u);
}

// A client of the window program's socket made by hand.
class RawClient {
 public:
  explicit RawClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { hang_up(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return fd_ >= 0; }
  void send(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void send(const Message& m) {
    std::vector<std::uint8_t> bytes;
    plot::window::append_frame(m, bytes);
    send(bytes);
  }
  // Sends a message to a peer that may have closed the connection already: true when it went.
  bool try_send(const Message& m) {
    std::vector<std::uint8_t> bytes;
    plot::window::append_frame(m, bytes);
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Greets the window program and waits for its welcome.
  bool greet() {
    if (!try_send(plot::window::make_message(
            Op::kHello, static_cast<int>(plot::window::kMagic), plot::window::kVersion))) {
      return false;
    }
    std::array<std::uint8_t, 64> buf{};
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 60000) == 1 && ::recv(fd_, buf.data(), buf.size(), 0) == 13 &&
           buf[4] == static_cast<std::uint8_t>(Op::kWelcome);
  }
  // Sends a sync request and waits for its answer: the window program has then drawn all that
  // reached it before.
  bool sync() {
    if (!try_send(plot::window::make_message(Op::kSync))) return false;
    std::array<std::uint8_t, 64> buf{};
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 60000) == 1 && ::recv(fd_, buf.data(), buf.size(), 0) == 9 &&
           buf[4] == static_cast<std::uint8_t>(Op::kAnswerInt);
  }
  // True when the window program closes the connection within the time, having sent nothing
  // (a connection closed before what was sent on it was read is reset instead).
  bool closed_by_peer(int timeout_ms) {
    std::uint8_t byte = 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool WindowProgram::window_drawn_all() const {
  RawClient probe(socket_path());
  const bool answered = probe.ok() && probe.greet() && probe.sync();
  if (answered) probe.try_send(plot::window::make_message(Op::kClose));
  return answered;
}

TEST_F(WindowProgram, BadClientsAreDroppedAndTheWindowGoesOn) {
  using plot::window::make_message;
  const fs::path err = dir.path() / "drawwin_err.txt";
  plot_testing::Child drawwin(DRAWWIN_BIN,
                              {},
                              {{"DISPLAY", server().display()}, {"XDG_RUNTIME_DIR", run_.string()}},
                              dir.path(),
                              dir.path() / "drawwin_out.txt",
                              err);
  plot_testing::wait_until([&] { return RawClient(socket_path()).ok(); });
  ASSERT_EQ(windows_when(1).size(), 1u) << read_all(err);
  // Each line names the client and its process: here always this test.
  const std::string me = " (pid " + std::to_string(::getpid()) + ") dropped: ";

  struct Case {
    const char* name;
    std::function<void(RawClient&)> act;
    const char* line;
  };
  const float xs[] = {0.0f, 1.0f, 2.0f};
  const std::vector<Case> cases = {
      {"garbage",
       [](RawClient& c) {
         c.send(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
         EXPECT_TRUE(c.closed_by_peer(plot_testing::kPatienceMs));
       },
       "sent a bad message: frame length 1819043176 out of bounds"},
      {"no greeting",
       [](RawClient& c) {
         c.send(make_message(Op::kPage));
         EXPECT_TRUE(c.closed_by_peer(plot_testing::kPatienceMs));
       },
       "did not greet as a plotting program of this version"},
      {"unknown operation",
       [](RawClient& c) {
         ASSERT_TRUE(c.greet());
         c.send(std::vector<std::uint8_t>{1, 0, 0, 0, 200});
         EXPECT_TRUE(c.closed_by_peer(plot_testing::kPatienceMs));
       },
       "sent a bad message: unknown operation 200"},
      {"point lists of different lengths",
       [&](RawClient& c) {
         ASSERT_TRUE(c.greet());
         c.send(make_message(Op::kLine, plot::window::Floats{xs, 3}, plot::window::Floats{xs, 2}));
         EXPECT_TRUE(c.closed_by_peer(plot_testing::kPatienceMs));
       },
       "sent point lists of different lengths (line)"},
      {"half a plot",
       [&](RawClient& c) {
         ASSERT_TRUE(c.greet());
         c.send(make_message(Op::kPage));
         c.send(make_message(Op::kSvp, 0.1f, 0.9f, 0.1f, 0.9f));
         c.send(make_message(Op::kSwin, 0.0f, 2.0f, 0.0f, 2.0f));
         std::vector<std::uint8_t> line;
         plot::window::append_frame(
             make_message(Op::kLine, plot::window::Floats{xs, 3}, plot::window::Floats{xs, 3}),
             line);
         line.resize(line.size() / 2);
         c.send(line);
         c.hang_up();
       },
       "ended without closing its plot"},
      {"gone during a cursor read",
       [](RawClient& c) {
         ASSERT_TRUE(c.greet());
         // Gone before or during the read: the window program sees it either way.
         c.send(make_message(Op::kCurs, 0.5f, 0.5f));
         c.hang_up();
       },
       "left during a cursor read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(socket_path());
    ASSERT_TRUE(client.ok());
    c.act(client);
    ASSERT_TRUE(plot_testing::wait_for_text(err, me + c.line + "\n")) << read_all(err);
  }
  // One line for each, and nothing else (the clients that only looked for the socket, and went
  // without a word, are not reported).
  const std::string lines = read_all(err);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), static_cast<long>(cases.size())) << lines;
  EXPECT_TRUE(drawwin.running());

  // The window works for the next program.
  const auto r = run(MIRAX_BIN, {"points.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> ids = windows_when(1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(mirax_plot_shown(grab_when(ids[0], mirax_plot_shown)));

  // drawwin --close ends it, and the window goes.
  const auto closing = run(DRAWWIN_BIN, {"--close"});
  EXPECT_EQ(closing.status, 0) << closing.err;
  EXPECT_EQ(drawwin.wait(plot_testing::kPatienceMs), 0) << read_all(err);
  EXPECT_TRUE(windows_when(0).empty());
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_EQ(run(DRAWWIN_BIN, {"--close"}).err,
            " drawwin: no plot window is open on this display\n");
}

TEST_F(WindowProgram, ClientOfAnotherUserIsRefused) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << "running the window program as another user needs root and setpriv";
  }
  // The window program runs as another user in a runtime directory of that user. This test, as
  // root, can reach its socket all the same, and is refused for its user id.
  const std::vector<std::string> as_other = {
      "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path other_run = dir.path() / "other_run";
  const fs::path other_work = dir.path() / "other_work";
  fs::create_directory(other_run);
  fs::permissions(other_run, fs::perms::owner_all);
  ASSERT_EQ(::chown(other_run.c_str(), 65534, 65534), 0);
  other_runs_.push_back(other_run);
  fs::create_directory(other_work);
  fs::copy_file(dir.path() / "points.dat", other_work / "points.dat");
  const fs::path err = dir.path() / "drawwin_err.txt";
  std::vector<std::string> args = as_other;
  args.push_back(DRAWWIN_BIN);
  plot_testing::Child drawwin(
      kSetpriv,
      args,
      {{"DISPLAY", server().display()}, {"XDG_RUNTIME_DIR", other_run.string()}},
      other_work,
      dir.path() / "drawwin_out.txt",
      err);
  const fs::path socket = other_run / "velmor" / ("window-" + display_key() + ".sock");
  ASSERT_EQ(windows_when(1).size(), 1u) << read_all(err);
  ASSERT_TRUE(fs::exists(socket));

  RawClient root(socket);
  ASSERT_TRUE(root.ok());
  // The window program closes the connection as soon as it accepts it, which may be before the
  // greeting is sent (the send then fails) or after (the greeting goes unanswered).
  root.try_send(plot::window::make_message(
      Op::kHello, static_cast<int>(plot::window::kMagic), plot::window::kVersion));
  EXPECT_TRUE(root.closed_by_peer(60000)) << "no welcome";
  EXPECT_TRUE(plot_testing::wait_for_text(
      err,
      " drawwin: refused a client of user 0 (pid " + std::to_string(::getpid()) + ")\n",
      60000))
      << read_all(err);

  // Its own user's programs draw in it as usual.
  args = as_other;
  args.insert(args.end(), {MIRAX_BIN, "points.dat"});
  auto e = env();
  e["XDG_RUNTIME_DIR"] = other_run.string();
  const auto r = testing_support::run_program(kSetpriv, args, "", e, other_work, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> ids = windows_when(1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(mirax_plot_shown(grab_when(ids[0], mirax_plot_shown)));
  EXPECT_TRUE(drawwin.running());
}

// drawhost says with its status whether the window is there: 1 when the window program could
// not open it (no display answers).
TEST_F(WindowProgram, DrawhostFailsWhenTheWindowCannotBeOpened) {
  auto e = env();
  e["DISPLAY"] = ":77";
  const auto r = testing_support::run_program(DRAWHOST_BIN, {}, "", e, dir.path(), 60);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(windows().empty());
}

// Many plotting programs opening the window at the same moment wait for their turn (in the
// window program, or in its backlog): each is welcomed, none is reset. The window program serves 64 at
// once; each plot here stays open until 64 are (or every greeting has ended), so that more
// programs arrive than are served.
TEST_F(WindowProgram, BurstOfClientsQueuesForTheWindow) {
  ASSERT_EQ(run(DRAWHOST_BIN, {}).status, 0);
  constexpr int kClients = 200;
  constexpr int kServedAtOnce = 64;
  std::atomic<int> welcomed{0};
  std::atomic<int> ended{0};  // greetings that ended, welcomed or not
  std::atomic<int> closed{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, this] {
      RawClient c(socket_path());
      const bool greeted = c.ok() && c.greet();
      if (greeted) ++welcomed;
      ++ended;
      while (greeted && welcomed < kServedAtOnce && ended < kClients) plot_testing::sleep_ms(1);
      if (greeted && c.try_send(plot::window::make_message(Op::kClose))) ++closed;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(welcomed.load(), kClients);
  EXPECT_EQ(closed.load(), kClients);
}

// Connections that never greet (more than the window program holds at once, 256) are closed once
// their time to greet is up, and a plotting program behind them is served. The time is short
// here; a slow machine only makes the wait longer, since the plotting program waits for its
// welcome far longer.
TEST_F(WindowProgram, IdleConnectionsDoNotKeepPlottingProgramsOut) {
  const fs::path err = dir.path() / "drawwin_err.txt";
  plot_testing::Child drawwin(DRAWWIN_BIN,
                              {"--greeting-timeout=200"},
                              {{"DISPLAY", server().display()}, {"XDG_RUNTIME_DIR", run_.string()}},
                              dir.path(),
                              dir.path() / "drawwin_out.txt",
                              err);
  plot_testing::wait_until([&] { return RawClient(socket_path()).ok(); });
  ASSERT_EQ(windows_when(1).size(), 1u) << read_all(err);
  constexpr int kIdle = 300;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int k = 0; k < kIdle; ++k) {
    idle.push_back(std::make_unique<RawClient>(socket_path()));
    ASSERT_TRUE(idle.back()->ok());
  }
  // One of them has begun a greeting and stopped halfway.
  idle.back()->send(std::vector<std::uint8_t>{9, 0, 0, 0, 1});

  const auto r = run(MIRAX_BIN, {"points.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(mirax_plot_shown(grab_when(windows_when(1).at(0), mirax_plot_shown)));
  for (auto& c : idle) ASSERT_TRUE(c->closed_by_peer(plot_testing::kPatienceMs));
  const std::string line = "dropped: did not greet within 200 ms\n";
  ASSERT_TRUE(plot_testing::wait_until([&] {
    const std::string lines = read_all(err);
    std::size_t n = 0;
    for (std::size_t at = lines.find(line); at != std::string::npos;
         at = lines.find(line, at + 1)) {
      ++n;
    }
    return n == static_cast<std::size_t>(kIdle);
  })) << read_all(err);
  EXPECT_TRUE(drawwin.running());
}

// The log of a detached window program is started afresh past its size limit, the previous one
// kept beside it: a loop of bad connections cannot fill the disk.
TEST_F(WindowProgram, LogOfBadConnectionsIsCapped) {
  ASSERT_EQ(run(DRAWHOST_BIN, {}).status, 0);
  const fs::path log = run_ / "velmor" / ("window-" + display_key() + ".log");
  const fs::path old = log.string() + ".old";
  constexpr std::uintmax_t kLimit = 256 * 1024;
  for (int k = 0; k < 4000; ++k) {
    RawClient c(socket_path());
    ASSERT_TRUE(c.ok());
    c.send(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
  }
  // Connections are taken in turn: once a last one is welcomed, every earlier one was handled.
  RawClient last(socket_path());
  ASSERT_TRUE(last.ok() && last.greet());
  ASSERT_TRUE(fs::exists(old)) << "the log was started afresh";
  EXPECT_LE(fs::file_size(log), kLimit);
  EXPECT_LE(fs::file_size(old), kLimit);
  EXPECT_GT(fs::file_size(old), kLimit / 2);
  const std::string text = read_all(log);
  EXPECT_NE(text.find("dropped: sent a bad message"), std::string::npos) << text.substr(0, 200);
}

// The settings a query can see: viewport, window, colour index, colour 3, line style, character
// height; floats written exactly.
std::vector<std::string> settings() {
  namespace pg = plot::pg;
  std::ostringstream s;
  s << std::hexfloat;
  std::array<float, 4> v{};
  pg::qvp(0, v[0], v[1], v[2], v[3]);
  s << "vp " << v[0] << ' ' << v[1] << ' ' << v[2] << ' ' << v[3] << '\n';
  pg::qwin(v[0], v[1], v[2], v[3]);
  s << "win " << v[0] << ' ' << v[1] << ' ' << v[2] << ' ' << v[3] << '\n';
  int n = 0;
  pg::qci(n);
  s << "ci " << n << '\n';
  pg::qcr(3, v[0], v[1], v[2]);
  s << "cr3 " << v[0] << ' ' << v[1] << ' ' << v[2] << '\n';
  pg::qls(n);
  s << "ls " << n << '\n';
  float ch = 0.0f;
  pg::qch(ch);
  s << "ch " << ch;
  std::vector<std::string> lines;
  std::istringstream in(s.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The same calls and queries, answered by the device selected.
std::vector<std::string> probe() {
  namespace pg = plot::pg;
  std::vector<std::string> answers;
  std::ostringstream s;
  s << std::hexfloat;
  const auto note = [&] {
    answers.push_back(s.str());
    s.str("");
  };
  pg::page();
  pg::svp(0.2f, 0.7f, 0.1f, 0.9f);
  pg::swin(-5.0f, 5.0f, 0.0f, 100.0f);
  std::array<float, 4> v{};
  for (const int units : {0, 1, 2, 3}) {
    pg::qvp(units, v[0], v[1], v[2], v[3]);
    s << "qvp" << units << ' ' << v[0] << ' ' << v[1] << ' ' << v[2] << ' ' << v[3];
    note();
  }
  pg::wnad(0.0f, 10.0f, 0.0f, 5.0f);
  for (const auto& line : settings()) answers.push_back(line);
  pg::sch(1.7f);
  pg::sci(5);
  pg::sls(3);
  pg::scr(3, 0.1f, 0.2f, 0.3f);
  for (const auto& line : settings()) answers.push_back(line);
  pg::sci(300);  // refused by the library: 5 stays
  pg::sls(9);    // kept by the library
  for (const auto& line : settings()) answers.push_back(line);
  for (const int ci : {2, 300}) {
    pg::qcr(ci, v[0], v[1], v[2]);
    s << "qcr" << ci << ' ' << v[0] << ' ' << v[1] << ' ' << v[2];
    note();
  }
  s << "cursor " << pg::has_cursor();
  note();
  return answers;
}

// This process opens plots in the window program's window itself.
class WindowProgramHere : public WindowProgram {
 protected:
  void SetUp() override {
    WindowProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("DISPLAY", server().display().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    setenv("PGPLOT_DIR", BIN_DIR, 1);
  }
  void TearDown() override {
    for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR", "PGPLOT_DIR"}) unsetenv(name);
    WindowProgram::TearDown();
  }
};

TEST_F(WindowProgramHere, QueriesAnswerAsOnAWindowOfTheProgramsOwn) {
  namespace pg = plot::pg;
  const int remote = pg::open("/GW");
  ASSERT_GT(remote, 0);
  const int local = pg::open("/XW");
  ASSERT_GT(local, 0);
  pg::select(remote);
  EXPECT_TRUE(pg::picture_stays());
  const std::vector<std::string> from_remote = probe();
  pg::select(local);
  EXPECT_FALSE(pg::picture_stays());
  const std::vector<std::string> from_local = probe();
  EXPECT_EQ(from_remote, from_local);
  EXPECT_EQ(pg::query_id(), local);
  pg::close();
  pg::select(remote);
  EXPECT_EQ(pg::query_id(), remote);
  pg::close();
  EXPECT_EQ(windows_when(1).size(), 1u) << "the window program's window stays";
}

TEST_F(WindowProgramHere, EachPlotInTheWindowKeepsItsOwnSettings) {
  namespace pg = plot::pg;
  const int a = pg::open("/GW");
  const int b = pg::open("/GW");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_NE(a, b);
  pg::select(a);
  pg::page();
  pg::svp(0.1f, 0.5f, 0.1f, 0.5f);
  pg::swin(0.0f, 1.0f, 0.0f, 1.0f);
  pg::sci(3);
  pg::scr(3, 1.0f, 0.0f, 0.0f);
  pg::sls(2);
  pg::sch(2.0f);
  const std::vector<std::string> a_set = settings();
  pg::select(b);
  pg::svp(0.5f, 0.9f, 0.5f, 0.9f);
  pg::wnad(10.0f, 20.0f, 10.0f, 30.0f);
  pg::sci(4);
  pg::scr(3, 0.0f, 1.0f, 0.0f);
  pg::sls(4);
  pg::sch(0.5f);
  const std::vector<std::string> b_set = settings();
  ASSERT_NE(a_set, b_set);
  // The window turns from one plot to the other and back.
  pg::select(a);
  EXPECT_EQ(settings(), a_set);
  pg::select(b);
  EXPECT_EQ(settings(), b_set);
  pg::select(a);
  pg::close();
  pg::select(b);
  EXPECT_EQ(settings(), b_set);
  pg::close();

  // A new plot starts from the settings of a new window, whatever the others set.
  const int c = pg::open("/GW");
  ASSERT_GT(c, 0);
  const std::vector<std::string> c_set = settings();
  pg::close();
  ASSERT_GT(pg::open("/XW"), 0);
  EXPECT_EQ(c_set, settings());
  pg::close();
}

}  // namespace
