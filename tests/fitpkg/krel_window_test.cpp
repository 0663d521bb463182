// krel on the X11 window under a private X server: D draws the data in the window, and with the
// cursor switched on (C) a click marks a position until RETURN gives the dialogue back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
  std::filesystem::copy_file(std::filesystem::path(KREL_TEST_DATA) / "krel_example.dat",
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
      {{"DISPLAY", server.display()}, {"PGPLOT_ZOR_DEV_1", ""}, {"PGPLOT_ZOR_DEV_2", "/NULL"}},
      dir.path(),
      out,
      dir.path() / "err.txt");
  ASSERT_TRUE(plot_testing::wait_for_text(out, "RETURN TO CONTINUE", 20000))
      << read_all(out) << read_all(dir.path() / "err.txt");
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    id = x("xdotool search --name '^giza$'");
    id = id.substr(0, id.find('\n'));
    if (id.empty()) plot_testing::sleep_ms(100);
  }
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
  plot_testing::sleep_ms(500);
  x("xdotool mousemove --window " + id + " " + std::to_string(cx) + " " + std::to_string(cy));
  plot_testing::sleep_ms(500);
  bool marked = false;
  for (int attempt = 0; attempt < 2 && !marked; ++attempt) {
    x("xdotool click 1");
    for (int i = 0; i < 100 && !marked; ++i) {
      plot_testing::sleep_ms(100);
      marked = plot_testing::grab_window(server.display(), id, dir.path())
                   .count_dark(cx - 4, cy - 4, cx + 4, cy + 4) > 5;
    }
  }
  EXPECT_TRUE(marked);
  x("xdotool key Return");
  EXPECT_EQ(krel.wait(15000), 0) << read_all(dir.path() / "err.txt");
  const std::string console = read_all(out);
  EXPECT_NE(console.find(" krel> LEFT MOUSE OR TYPE SPACE FOR X,Y OR RETURN TO CONTINUE\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("DO YOU WISH TO SAVE"), std::string::npos) << console;
}

}  // namespace
