// The library's own X11 window device (/XW) under a private X server: mirax's plot on the screen
// and its wait for a key (the window vanishes when its device is closed), and the cursor loop
// driven by pointer clicks and keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/plot/plot_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using plot_testing::Picture;

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xwd", "convert"}) {
      if (!plot_testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    server_ = std::make_unique<plot_testing::XServer>();
    ASSERT_TRUE(server_->ok()) << "the X server did not start";
  }
  std::unique_ptr<plot_testing::Child> start(const std::string& program,
                                             const std::vector<std::string>& args) {
    return std::make_unique<plot_testing::Child>(
        program,
        args,
        std::map<std::string, std::string>{{"DISPLAY", server_->display()},
                                           {"PGPLOT_ZOR_DEV_1", "/XW"}},
        dir.path(),
        out(),
        dir.path() / "err.txt");
  }
  std::filesystem::path out() const { return dir.path() / "out.txt"; }
  std::string x(const std::string& command) {
    return plot_testing::run_on_display(server_->display(), command);
  }
  // The id of the plot window (its title is the library's default).
  std::string window() {
    std::string id;
    plot_testing::wait_until(
        [&] {
          id = x("xdotool search --name '^giza$'");
          id = id.substr(0, id.find('\n'));
          return !id.empty();
        },
        plot_testing::kPatienceMs,
        100);
    return id;
  }
  Picture grab(const std::string& id) {
    return plot_testing::grab_window(server_->display(), id, dir.path());
  }

  testing_support::TempDir dir;

 private:
  std::unique_ptr<plot_testing::XServer> server_;
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Window pixel of a normalized device coordinate: the drawing area is the window less a 20-pixel
// margin on every side.
int wx(const Picture& p, float ndc) {
  return 20 + static_cast<int>(ndc * static_cast<float>(p.width - 40));
}
int wy(const Picture& p, float ndc) {
  return 20 + static_cast<int>((1.0f - ndc) * static_cast<float>(p.height - 40));
}

TEST_F(Window, MiraxShowsThePlotUntilAKeyIsPressed) {
  std::filesystem::copy_file(std::filesystem::path(VELMOR_TEST_DATA) / "mirax_example.dat",
                             dir.path() / "peak.dat");
  auto mirax = start(MIRAX_BIN, {"peak.dat"});
  ASSERT_TRUE(plot_testing::wait_for_text(out(), "click in the plot window"))
      << read_all(out()) << read_all(dir.path() / "err.txt");
  EXPECT_EQ(read_all(out()),
            " 21 lines have been read in\n"
            " Press a key or click in the plot window to close it\n");
  const std::string id = window();
  ASSERT_FALSE(id.empty());
  const Picture p = grab(id);
  ASSERT_GT(p.width, 0);

  // The frame.
  const int left = wx(p, 0.15f), right = wx(p, 0.85f), top = wy(p, 0.8f), bottom = wy(p, 0.1f);
  EXPECT_GE(p.dark_run_in_column(left, top - 2, bottom + 2) +
                p.dark_run_in_column(left + 1, top - 2, bottom + 2),
            (bottom - top) * 9 / 10);
  EXPECT_GE(p.dark_run_in_row(bottom, left - 2, right + 2) +
                p.dark_run_in_row(bottom - 1, left - 2, right + 2),
            (right - left) * 9 / 10);
  // "+" markers (175, 66) and (140, 133) inside the frame: x runs from 100 to 200, y from 38
  // to 232. Below the second, its error bar of 11.5.
  const auto at_x = [&](float v) {
    return left + static_cast<int>((v - 100.0f) / 100.0f * (right - left));
  };
  const auto at_y = [&](float v) {
    return bottom - static_cast<int>((v - 38.0f) / 194.0f * (bottom - top));
  };
  EXPECT_TRUE(p.plus_near(at_x(175.0f), at_y(66.0f), 4, 2));
  EXPECT_TRUE(p.plus_near(at_x(140.0f), at_y(133.0f), 4, 2));
  const int bar = static_cast<int>(11.5f / 194.0f * static_cast<float>(bottom - top));
  EXPECT_GE(std::max(p.dark_run_in_column(at_x(140.0f), at_y(133.0f), at_y(133.0f) + bar + 2),
                     p.dark_run_in_column(at_x(140.0f) + 1, at_y(133.0f), at_y(133.0f) + bar + 2)),
            bar - 1);
  // The emblem in the lower-right corner.
  const int corner = p.count_dark(wx(p, 0.87f), wy(p, 0.105f), wx(p, 0.968f), wy(p, 0.0f));
  EXPECT_GT(corner, 100);
  EXPECT_LT(corner, 2500);

  EXPECT_TRUE(mirax->running()) << "it waits for the user";
  // The key follows once the pointer motion has been taken (see the cursor loop test).
  x("xdotool mousemove --window " + id + " 400 300");
  for (int attempt = 0; attempt < 3 && mirax->running(); ++attempt) {
    plot_testing::sleep_ms(500 << (2 * attempt));  // longer each time on a slow machine
    x("xdotool key q");
    mirax->wait(20000);
  }
  EXPECT_EQ(mirax->wait(plot_testing::kPatienceMs), 0);
  EXPECT_EQ(read_all(dir.path() / "err.txt"), "");
  EXPECT_EQ(x("xdotool search --name '^giza$'"), "") << "the window is gone";
}

TEST_F(Window, CursorLoopMarksClicksAndKeys) {
  auto driver = start(CURSOR_DRIVER_BIN, {});
  ASSERT_TRUE(plot_testing::wait_for_text(out(), "RETURN TO CONTINUE"))
      << read_all(out()) << read_all(dir.path() / "err.txt");
  const std::string id = window();
  ASSERT_FALSE(id.empty());
  const Picture first = grab(id);
  ASSERT_GT(first.width, 0);
  // Window pixel of a point of the frame 0..100 by 0..10 in the default layout.
  const auto at = [&](float x, float y) {
    const int l = wx(first, 0.15f), r = wx(first, 0.85f), t = wy(first, 0.8f), b = wy(first, 0.1f);
    return std::pair<int, int>(l + static_cast<int>(x / 100.0f * static_cast<float>(r - l) + 0.5f),
                               b - static_cast<int>(y / 10.0f * static_cast<float>(b - t) + 0.5f));
  };
  EXPECT_TRUE(first.plus_near(at(50.0f, 5.0f).first, at(50.0f, 5.0f).second, 4, 2));
  // The library only takes events once the request is waiting, and after each event it takes
  // (a pointer motion included) it drops whatever queued up meanwhile. So the pointer is moved
  // first, and the key or button follows once the motion has been taken; one event at a time,
  // each followed by its mark on the screen.
  struct Event {
    float x, y;
    const char* action;
  } const events[] = {{25.0f, 7.5f, "click 1"}, {60.0f, 3.0f, "key a"}, {80.0f, 8.0f, "key space"}};
  for (const Event& e : events) {
    SCOPED_TRACE(e.action);
    const int px = at(e.x, e.y).first;
    const int py = at(e.x, e.y).second;
    ASSERT_EQ(grab(id).count_dark(px - 4, py - 4, px + 4, py + 4), 0) << "clear before";
    bool marked = false;
    x("xdotool mousemove --window " + id + " " + std::to_string(px) + " " + std::to_string(py));
    // The library gives no sign of having taken the motion: the event follows a pause, and is
    // sent again should no mark come of it within a generous time.
    for (int attempt = 0; attempt < 3 && !marked; ++attempt) {
      plot_testing::sleep_ms(500 << (2 * attempt));  // longer each time on a slow machine
      x(std::string("xdotool ") + e.action);
      marked = plot_testing::wait_until(
          [&] { return grab(id).count_dark(px - 4, py - 4, px + 4, py + 4) > 5; }, 20000, 100);
    }
    ASSERT_TRUE(marked);
    // The label starts at the position and runs to the right.
    EXPECT_GT(grab(id).count_dark(px + 8, py - 14, px + 160, py + 2), 40);
  }
  x("xdotool key Return");
  ASSERT_EQ(driver->wait(plot_testing::kPatienceMs), 0) << read_all(dir.path() / "err.txt");

  std::istringstream in(read_all(out()));
  std::string line;
  std::vector<std::pair<float, float>> marks;
  int ncur = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    words >> w;
    if (w == "NCUR") words >> ncur;
    if (w == "MARK") {
      float mx = 0, my = 0;
      words >> mx >> my;
      marks.emplace_back(mx, my);
    }
  }
  ASSERT_EQ(ncur, 3);
  ASSERT_EQ(marks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(marks[i].first, events[i].x, 0.4f);  // a pixel is 100/560 across, 10/420 up
    EXPECT_NEAR(marks[i].second, events[i].y, 0.05f);
  }
}

}  // namespace
