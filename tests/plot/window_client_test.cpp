// The plotting programs' side of the window program, without a display: the launcher run when a
// window device is opened, the private directory, the device types, joining, and the device that
// sends the seam's calls.
#include "plot/window_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plot/pg.h"
#include "runtime/channel.h"
#include "runtime/interrupt.h"
#include "tests/plot/plot_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using plot::window::Message;
using plot::window::Op;

constexpr const char* kEnvNames[] = {
    "PGPLOT_DIR", "DISPLAY", "XDG_RUNTIME_DIR", "VELMOR_PROBE_LOG", "PGPLOT_ZOR_DEV_1"};

std::string read(const fs::path& p) { return testing_support::read_file(p); }

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A fresh private runtime directory, a display name no server answers on, the console and the
// error stream captured.
class WindowClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) unsetenv(name);
    run_ = dir.path() / "run";
    fs::create_directory(run_);
    fs::permissions(run_, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    setenv("DISPLAY", ":77", 1);
    runtime::unit(runtime::kConsoleOut).attach_sink(&out);
    runtime::unit(runtime::kErrorUnit).attach_sink(&err);
  }
  void TearDown() override {
    runtime::reset_units();
    plot_testing::stop_window_programs(run_);
    for (const char* name : kEnvNames) unsetenv(name);
  }
  // A shell script made executable.
  void script(const fs::path& path, const std::string& body) const {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  testing_support::TempDir dir;
  fs::path run_;
  std::string out;
  std::string err;
};

TEST_F(WindowClient, LauncherRunsDrawhostFromPgplotDir) {
  const fs::path log = dir.path() / "ran.txt";
  setenv("VELMOR_PROBE_LOG", log.c_str(), 1);
  // The recording launcher notes how it was started, takes its time, then notes its end.
  const std::string recorder =
      "o=$(readlink /proc/$$/fd/1)\n"
      "{ echo \"args=$#\"; echo \"cwd=$(pwd)\"; echo \"out=$o\";\n"
      "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\";\n"
      "  for f in /proc/$$/fd/*; do echo \"fd=$(readlink \"$f\")\"; done; } > \"$VELMOR_PROBE_LOG\"\n"
      "sleep 0.2\necho end >> \"$VELMOR_PROBE_LOG\"\n";
  script(dir.path() / "rec" / "drawhost", recorder);
  fs::create_directories(dir.path() / "empty");
  fs::create_directories(dir.path() / "isdir" / "drawhost");
  write_file(dir.path() / "plain" / "drawhost", "#!/bin/sh\n");
  // Just over the longest directory taken, with a launcher in it that must not run.
  fs::path deep = dir.path();
  while (deep.string().size() <= 258) deep /= std::string(60, 'd');
  script(deep / "drawhost", recorder);
  // A descriptor of the caller that the launcher must not get.
  const int marker = ::open((dir.path() / "rec").c_str(), O_RDONLY);
  ASSERT_GE(marker, 0);

  struct Case {
    const char* name;
    const char* pgplot_dir;  // nullptr: unset
    const char* out;
    const char* err;
    bool ran;
  } const cases[] = {
      {"unset", nullptr, "", "PGPLOT_DIR not set in Environment ", false},
      {"empty", "", "", "PGPLOT_DIR not set in Environment ", false},
      {"no launcher there", "empty", "", "", false},
      {"a directory named drawhost", "isdir", "", "", false},
      {"a launcher that cannot be run", "plain", "CreateProcess failed.", "", false},
      {"directory name too long", "deep", "", "", false},
      {"a launcher", "rec", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    out.clear();
    err.clear();
    if (c.pgplot_dir == nullptr) {
      unsetenv("PGPLOT_DIR");
    } else {
      const std::string value = std::string(c.pgplot_dir) == "deep" ? deep.string()
                                : *c.pgplot_dir == '\0'             ? std::string()
                                                        : (dir.path() / c.pgplot_dir).string();
      setenv("PGPLOT_DIR", value.c_str(), 1);
    }
    plot::window::run_launcher();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(fs::exists(log), c.ran);
  }
  ::close(marker);

  // Run with no arguments, in the caller's directory, without a console or the caller's
  // descriptors, in a session of its own, and waited for.
  const std::string ran = read(log);
  EXPECT_NE(ran.find("args=0\n"), std::string::npos) << ran;
  EXPECT_NE(ran.find("cwd=" + dir.path().string() + "\n"), std::string::npos) << ran;
  EXPECT_NE(ran.find("out=/dev/null\n"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("sid=" + std::to_string(getsid(0)) + "\n"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("fd=" + (dir.path() / "rec").string() + "\n"), std::string::npos) << ran;
  EXPECT_EQ(ran.substr(ran.size() - 4), "end\n") << "the launcher was waited for";
}

TEST_F(WindowClient, PlaceIsAPrivateDirectoryPerUserAndDisplay) {
  plot::window::Place place;
  std::string why;
  setenv("DISPLAY", "host/x:1.0", 1);
  ASSERT_TRUE(plot::window::find_place(place, why)) << why;
  const fs::path velmor = run_ / "velmor";
  EXPECT_EQ(place.dir, velmor.string());
  EXPECT_EQ(place.socket, (velmor / "window-host%2Fx%3A1.0.sock").string());
  EXPECT_EQ(place.lock, (velmor / "window-host%2Fx%3A1.0.lock").string());
  EXPECT_EQ(place.log, (velmor / "window-host%2Fx%3A1.0.log").string());
  EXPECT_EQ(fs::status(velmor).permissions() & fs::perms::mask, fs::perms::owner_all);

  // Directories that someone else could enter or replace are not used.
  fs::permissions(velmor, fs::perms::owner_all | fs::perms::others_exec);
  EXPECT_FALSE(plot::window::find_place(place, why));
  EXPECT_EQ(why, velmor.string() + " is open to other users");
  fs::remove(velmor);
  fs::create_directory(dir.path() / "elsewhere");
  fs::permissions(dir.path() / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(dir.path() / "elsewhere", velmor);
  EXPECT_FALSE(plot::window::find_place(place, why));
  EXPECT_EQ(why, velmor.string() + " is not a directory");
  fs::remove(velmor);
  if (geteuid() == 0) {
    fs::create_directory(velmor);
    fs::permissions(velmor, fs::perms::owner_all);
    ASSERT_EQ(chown(velmor.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(plot::window::find_place(place, why));
    EXPECT_EQ(why, velmor.string() + " belongs to another user");
  }
  // A socket path must fit its address.
  const fs::path deep = run_ / std::string(100, 'r');
  fs::create_directory(deep);
  setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  EXPECT_FALSE(plot::window::find_place(place, why));
  EXPECT_NE(why.find(" is too long"), std::string::npos) << why;
}

TEST_F(WindowClient, WindowDeviceInAnOpenDirectoryStartsNothing) {
  fs::create_directory(run_ / "velmor");
  fs::permissions(run_ / "velmor", fs::perms::owner_all | fs::perms::group_all);
  const fs::path log = dir.path() / "started.txt";
  setenv("VELMOR_PROBE_LOG", log.c_str(), 1);
  script(dir.path() / "bin" / "drawwin", "echo started > \"$VELMOR_PROBE_LOG\"\n");
  setenv("PGPLOT_DIR", (dir.path() / "bin").c_str(), 1);
  EXPECT_LE(plot::pg::open("/GW"), 0);
  EXPECT_EQ(err, " Plot window: " + (run_ / "velmor").string() + " is open to other users\n");
  EXPECT_FALSE(fs::exists(log));
}

TEST(WindowDevice, TypesOfTheWindowProgram) {
  struct {
    const char* device;
    bool window;
  } const cases[] = {{"/GW", true},
                     {"/cgw", true},
                     {"name/GWD", true},
                     {"/CGWD  ", true},
                     {"/XW", false},
                     {"/GWX", false},
                     {"GW", false},
                     {"/TEK", false},
                     {"a/GW/PS", false},
                     {"/G W", false}};
  for (const auto& c : cases)
    EXPECT_EQ(plot::window::is_window_device(c.device), c.window) << c.device;
}

TEST_F(WindowClient, JoinFindsOnlyAListeningWindowProgram) {
  plot::window::Place place;
  std::string why;
  ASSERT_TRUE(plot::window::find_place(place, why)) << why;
  int nwin = -1;
  std::string title;
  plot::window::gwjoin(nwin, 0, 0, 1, title);
  EXPECT_EQ(nwin, 0) << "no socket";

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, place.socket.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  plot::window::gwjoin(nwin, 0, 0, 1, title);
  EXPECT_EQ(nwin, 1);
  EXPECT_EQ(title, "Velmor plot");

  // The socket of a window program that has died stays behind; nobody answers on it.
  ::close(listener);
  ASSERT_TRUE(fs::exists(place.socket));
  plot::window::gwjoin(nwin, 0, 0, 1, title);
  EXPECT_EQ(nwin, 0) << "stale socket";
  EXPECT_EQ(plot::window::connect_window(place), -1);
}

// Reads every whole frame available on fd without waiting.
std::vector<Message> frames_on(int fd) {
  std::vector<std::uint8_t> in;
  std::uint8_t buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) in.insert(in.end(), buf, buf + n);
  std::vector<Message> all;
  std::size_t pos = 0;
  Message m;
  std::size_t used = 0;
  std::string why;
  while (plot::window::decode_frame(std::span(in).subspan(pos), m, used, why) ==
         plot::window::Decode::kMessage) {
    all.push_back(m);
    pos += used;
  }
  EXPECT_EQ(pos, in.size()) << "only whole frames are sent";
  return all;
}

std::vector<Op> ops(const std::vector<Message>& ms) {
  std::vector<Op> o;
  for (const Message& m : ms) o.push_back(m.op);
  return o;
}

TEST_F(WindowClient, RemoteDeviceSendsCallsAndWaitsOnlyForAnswers) {
  using plot::window::make_message;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  plot::window::RemoteDevice device(pair[0]);
  device.send(make_message(Op::kPage));
  device.send(make_message(Op::kSci, 2));
  EXPECT_EQ(ops(frames_on(pair[1])), (std::vector<Op>{Op::kPage, Op::kSci}));

  // Buffered calls go together when the buffering ends.
  device.send(make_message(Op::kBbuf));
  device.send(make_message(Op::kCirc, 0.5f, 0.5f, 0.1f));
  EXPECT_TRUE(frames_on(pair[1]).empty());
  device.send(make_message(Op::kEbuf));
  EXPECT_EQ(ops(frames_on(pair[1])), (std::vector<Op>{Op::kBbuf, Op::kCirc, Op::kEbuf}));

  // A query waits for its answer; one of another kind is refused.
  std::vector<std::uint8_t> reply;
  plot::window::append_frame(make_message(Op::kAnswerInt, 7), reply);
  ASSERT_EQ(::send(pair[1], reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  Message answer;
  ASSERT_TRUE(device.query(make_message(Op::kQci), Op::kAnswerInt, answer));
  EXPECT_EQ(answer.ints, std::vector<std::int32_t>{7});
  EXPECT_EQ(ops(frames_on(pair[1])), std::vector<Op>{Op::kQci});
  EXPECT_EQ(err, "");

  // The window program goes: one line says so, and nothing more is sent or asked.
  ::close(pair[1]);
  EXPECT_FALSE(device.query(make_message(Op::kQls), Op::kAnswerInt, answer));
  device.send(make_message(Op::kPage));
  EXPECT_FALSE(device.query(make_message(Op::kQls), Op::kAnswerInt, answer));
  EXPECT_EQ(err.rfind(" Plot window: the window program is gone (", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
}

// A window program that stalls (it never answers, or never takes what is sent) holds a plot
// only until the deadline; Ctrl-C at a terminal breaks the wait at once. Each time one line says
// so, and the device draws nothing more.
TEST_F(WindowClient, StalledWindowProgramIsGivenUpAfterItsDeadline) {
  using plot::window::make_message;
  struct Case {
    const char* name;
    bool fill_first;  // the window program takes nothing: the sends fill the socket first
    bool interrupt;   // Ctrl-C during the wait instead of the deadline
    const char* line;
  } const cases[] = {
      {"no answer",
       false,
       false,
       " Plot window: the window program does not answer (waited 1 s); nothing more is shown\n"},
      {"nothing taken",
       true,
       false,
       " Plot window: the window program does not answer (waited 1 s); nothing more is shown\n"},
      {"Ctrl-C",
       false,
       true,
       " Plot window: waiting for the window program was interrupted; nothing more is shown\n"},
  };
  // Ctrl-C at a terminal raises the interrupt request and lets the program go on.
  struct sigaction on_int {};
  on_int.sa_handler = [](int) { runtime::request_interrupt(); };
  on_int.sa_flags = SA_RESTART;  // as the dialogue installs it: only the waits themselves end
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGINT, &on_int, &saved), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    err.clear();
    runtime::clear_interrupt();
    plot::window::set_answer_timeout(c.interrupt ? 600000 : 1000);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::atomic<bool> done{false};
    std::thread ctrl_c;
    if (c.interrupt) {
      // Raised again and again until the wait has taken it: no guess at when the wait begins.
      const pthread_t waiter = ::pthread_self();
      ctrl_c = std::thread([&done, waiter] {
        while (!done) {
          ::pthread_kill(waiter, SIGINT);
          plot_testing::sleep_ms(20);
        }
      });
    }
    {
      plot::window::RemoteDevice device(pair[0]);
      Message answer;
      if (c.fill_first) {
        const std::vector<float> many(60000, 0.5f);
        const plot::window::Floats f{many.data(), many.size()};
        for (int i = 0; i < 100 && err.empty(); ++i) device.send(make_message(Op::kLine, f, f));
      } else {
        EXPECT_FALSE(device.query(make_message(Op::kQci), Op::kAnswerInt, answer));
      }
      done = true;
      if (ctrl_c.joinable()) ctrl_c.join();
      EXPECT_EQ(err, c.line);
      // Nothing more is sent or waited for.
      EXPECT_FALSE(device.query(make_message(Op::kQls), Op::kAnswerInt, answer));
      EXPECT_EQ(err, c.line);
    }
    ::close(pair[1]);
  }
  plot::window::set_answer_timeout(30000);
  runtime::clear_interrupt();
  ::sigaction(SIGINT, &saved, nullptr);
}

TEST_F(WindowClient, ClosingTheDeviceEndsThePlot) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  {
    plot::window::RemoteDevice device(pair[0]);
    device.send(plot::window::make_message(Op::kPage));
  }
  EXPECT_EQ(ops(frames_on(pair[1])), (std::vector<Op>{Op::kPage, Op::kClose}));
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 0) << "the connection is closed";
  ::close(pair[1]);
}

}  // namespace
