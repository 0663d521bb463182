// krel on the library's X11 window (/XW) under a private X server: D draws the data in the
// window, and with the cursor switched on (C) a click marks a position until RETURN gives the
// dialogue back; a fit with plotting on leaves its finished plot in the window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fitpkg/fit_picture.h"
#include "tests/plot/plot_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KrelWindow, DisplayWithCursorMarksAClickAndReturnsToTheDialogue) {
  for (const char* tool : {"Xvfb", "xdotool", "xwd", "convert"}) {
    if (!plot_testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  plot_testing::XServer server;
  ASSERT_TRUE(server.ok());
  testing_support::TempDir dir;
  std::filesystem::copy_file(std::filesystem::path(VELMOR_TEST_DATA) / "krel_example.dat",
                             dir.path() / "peak.dat");
  // Plot limits 0..10 in x and 0..100 in y make the pixel arithmetic simple.
  dir.write("commands", "R\npeak.dat\nX 0 10\nY 0 100\nC\nD\nE\n\n");
  const auto x = [&](const std::string& command) {
    return plot_testing::run_on_display(server.display(), command);
  };
  const std::filesystem::path out = dir.path() / "out.txt";
  plot_testing::Child krel(
      "/bin/sh",
      {"-c", std::string("exec '") + KREL_BIN + "' < commands"},
      {{"DISPLAY", server.display()}, {"PGPLOT_ZOR_DEV_1", "/XW"}, {"PGPLOT_ZOR_DEV_2", "/NULL"}},
      dir.path(),
      out,
      dir.path() / "err.txt");
  ASSERT_TRUE(plot_testing::wait_for_text(out, "RETURN TO CONTINUE"))
      << read_all(out) << read_all(dir.path() / "err.txt");
  std::string id;
  plot_testing::wait_until([&] {
    id = x("xdotool search --name '^giza$'");
    id = id.substr(0, id.find('\n'));
    return !id.empty();
  });
  ASSERT_FALSE(id.empty());
  const plot_testing::Picture first = plot_testing::grab_window(server.display(), id, dir.path());
  ASSERT_GT(first.width, 0);
  // The drawing area is the window less a 20-pixel margin; the frame spans 0.15..0.85 by 0.1..0.8.
  const auto px = [&](float ndc) {
    return 20 + static_cast<int>(ndc * static_cast<float>(first.width - 40));
  };
  const auto py = [&](float ndc) {
    return 20 + static_cast<int>((1.0f - ndc) * static_cast<float>(first.height - 40));
  };
  EXPECT_GT(first.dark_run_in_row(py(0.1f), px(0.15f), px(0.85f)), px(0.85f) - px(0.15f) - 4)
      << "the bottom edge of the frame";
  EXPECT_GT(first.count_dark(px(0.86f), py(0.105f), px(0.97f), py(0.0f)), 50) << "the emblem";

  // A position clear of data (x = 1, y = 90) in world coordinates.
  const int cx = px(0.15f + 0.7f * 0.1f);
  const int cy = py(0.1f + 0.7f * 0.9f);
  ASSERT_EQ(first.count_dark(cx - 4, cy - 4, cx + 4, cy + 4), 0);
  x("xdotool mousemove --window " + id + " " + std::to_string(cx) + " " + std::to_string(cy));
  // The library gives no sign of having taken the motion: the click follows a pause, and is sent
  // again should no mark come of it within a generous time.
  bool marked = false;
  for (int attempt = 0; attempt < 3 && !marked; ++attempt) {
    plot_testing::sleep_ms(500);
    x("xdotool click 1");
    marked = plot_testing::wait_until(
        [&] {
          return plot_testing::grab_window(server.display(), id, dir.path())
                     .count_dark(cx - 4, cy - 4, cx + 4, cy + 4) > 5;
        },
        20000,
        100);
  }
  EXPECT_TRUE(marked);
  x("xdotool key Return");
  EXPECT_EQ(krel.wait(plot_testing::kPatienceMs), 0) << read_all(dir.path() / "err.txt");
  const std::string console = read_all(out);
  EXPECT_NE(console.find(" krel> LEFT MOUSE OR TYPE SPACE FOR X,Y OR RETURN TO CONTINUE\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("DO YOU WISH TO SAVE"), std::string::npos) << console;
}

// The writing end of a named pipe that krel reads its commands from, so that the test decides
// when the next command arrives.
class CommandPipe {
 public:
  CommandPipe(const std::filesystem::path& fifo, int timeout_ms) {
    std::signal(SIGPIPE, SIG_IGN);
    // Opening without blocking succeeds only once the reader has the pipe open.
    plot_testing::wait_until(
        [&] {
          fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          return fd_ >= 0;
        },
        timeout_ms);
  }
  ~CommandPipe() { close_pipe(); }
  CommandPipe(const CommandPipe&) = delete;
  CommandPipe& operator=(const CommandPipe&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& text) {
    return fd_ >= 0 && write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void close_pipe() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(KrelWindow, FitWithPlottingLeavesCurvesResidualsAndLabelInTheWindow) {
  for (const char* tool : {"Xvfb", "xdotool", "xwd", "convert"}) {
    if (!plot_testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  plot_testing::XServer server;
  ASSERT_TRUE(server.ok());
  testing_support::TempDir dir;
  const std::filesystem::path data = std::filesystem::path(VELMOR_TEST_DATA) / "krel_example.dat";
  std::filesystem::copy_file(data, dir.path() / "peak.dat");
  ASSERT_EQ(mkfifo((dir.path() / "commands").c_str(), 0600), 0);
  const std::filesystem::path out = dir.path() / "out.txt";
  plot_testing::Child krel(
      "/bin/sh",
      {"-c", std::string("exec '") + KREL_BIN + "' < commands"},
      {{"DISPLAY", server.display()}, {"PGPLOT_ZOR_DEV_1", "/XW"}, {"PGPLOT_ZOR_DEV_2", "/NULL"}},
      dir.path(),
      out,
      dir.path() / "err.txt");
  CommandPipe commands(dir.path() / "commands", plot_testing::kPatienceMs);
  ASSERT_TRUE(commands.ok());
  ASSERT_TRUE(commands.send(fit_picture::commands_before_fit() + "F 30\nV\n"));
  // The parameter table comes after the fit and its finished plot; krel then waits at the prompt.
  ASSERT_TRUE(plot_testing::wait_for_text(out, "ACCURACY", 60000))
      << read_all(out) << read_all(dir.path() / "err.txt");
  const std::string console = read_all(out);
  ASSERT_NE(console.find(" LIMIT OF 30 ITERATIONS REACHED.\n"), std::string::npos) << console;
  std::string id;
  plot_testing::wait_until([&] {
    id = plot_testing::run_on_display(server.display(), "xdotool search --name '^giza$'");
    id = id.substr(0, id.find('\n'));
    return !id.empty();
  });
  ASSERT_FALSE(id.empty());
  // Two grabs alike: the server has drawn everything krel sent.
  plot_testing::Picture picture = plot_testing::grab_window(server.display(), id, dir.path());
  plot_testing::wait_until(
      [&] {
        plot_testing::Picture again = plot_testing::grab_window(server.display(), id, dir.path());
        const bool settled = again.rgb == picture.rgb;
        picture = std::move(again);
        return settled;
      },
      plot_testing::kPatienceMs,
      100);
  ASSERT_GT(picture.width, 0);
  // The drawing area is the window less a 20-pixel margin.
  fit_picture::expect_fit_drawn(picture,
                                {20, picture.width - 20, 20, picture.height - 20},
                                fit_picture::last_parameter_values(console, 5),
                                30,
                                data);
  ASSERT_TRUE(commands.send("E\n\n"));
  commands.close_pipe();
  EXPECT_EQ(krel.wait(plot_testing::kPatienceMs), 0) << read_all(dir.path() / "err.txt");
  EXPECT_NE(read_all(out).find("DO YOU WISH TO SAVE"), std::string::npos);
}

}  // namespace
