// Plots drawn by the real library into PostScript, rendered by ghostscript and checked on the
// picture: the frame, visible "+" markers, error bars and the emblem in the lower-right corner.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "fitpkg/state/fit_state.h"
#include "plot/data_plot.h"
#include "plot/device_manager.h"
#include "runtime/channel.h"
#include "tests/plot/plot_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using plot_testing::Picture;

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plot_testing::have_program("gs")) GTEST_SKIP() << "ghostscript is not installed";
    unsetenv("PGPLOT_ZOR_PPAGE");
    unsetenv("PGPLOT_ZOR_PRINT_CMD");
    fitpkg::reset_fit_state();
    plot::reset_device_manager();
    runtime::unit(runtime::kConsoleOut).attach_sink(&console);
  }
  void TearDown() override {
    plot::reset_device_manager();
    runtime::reset_units();
    unsetenv("PGPLOT_ZOR_DEV_1");
    unsetenv("PGPLOT_ZOR_PPAGE");
  }
  // Draws on unit 1 bound to a PostScript file and returns the file's text.
  std::string draw(const std::string& file, const std::function<void()>& plot) {
    setenv("PGPLOT_ZOR_DEV_1", (file + "/CPS").c_str(), 1);
    int ierr = -1;
    plot::pgnopn(1, " ", ierr);
    EXPECT_EQ(ierr, 0);
    plot();
    plot::pgnend(1);
    return dir.read(file);
  }
  Picture picture(const std::string& file) {
    const auto ppm = dir.path() / (file + ".ppm");
    EXPECT_TRUE(plot_testing::render_postscript(dir.path() / file, ppm));
    return plot_testing::read_ppm(ppm);
  }
  testing_support::TempDir dir;
  std::string console;
};

// Pixel position of a point given in normalized device coordinates.
int px(const Picture& p, float ndc) { return static_cast<int>(ndc * static_cast<float>(p.width)); }
int py(const Picture& p, float ndc) {
  return static_cast<int>((1.0f - ndc) * static_cast<float>(p.height));
}

// The frame of the default layout: long straight runs at the viewport edges.
void expect_frame(const Picture& p) {
  const int left = px(p, 0.15f), right = px(p, 0.85f), top = py(p, 0.8f), bottom = py(p, 0.1f);
  const int height = bottom - top;
  const int width = right - left;
  int best_left = 0, best_right = 0, best_top = 0, best_bottom = 0;
  for (int d = -2; d <= 2; ++d) {
    best_left = std::max(best_left, p.dark_run_in_column(left + d, top - 3, bottom + 3));
    best_right = std::max(best_right, p.dark_run_in_column(right + d, top - 3, bottom + 3));
    best_top = std::max(best_top, p.dark_run_in_row(top + d, left - 3, right + 3));
    best_bottom = std::max(best_bottom, p.dark_run_in_row(bottom + d, left - 3, right + 3));
  }
  EXPECT_GE(best_left, height * 9 / 10);
  EXPECT_GE(best_right, height * 9 / 10);
  EXPECT_GE(best_top, width * 9 / 10);
  EXPECT_GE(best_bottom, width * 9 / 10);
}

// A "+" of at least 4 pixels to each side of (x, y), give or take a pixel.
void expect_plus(const Picture& p, int x, int y) {
  EXPECT_TRUE(p.plus_near(x, y, 4, 2)) << "marker at " << x << "," << y;
}

// Dark pixels of the emblem's corner (right of the last x label), and the enclosing circle's top,
// left and right.
int emblem_pixels(const Picture& p) {
  return p.count_dark(px(p, 0.87f), py(p, 0.105f), px(p, 0.968f), p.height - 1);
}
void expect_emblem(const Picture& p) {
  const int side = static_cast<int>(0.105f * static_cast<float>(p.height));
  const int cx = px(p, 0.913f) - side / 2 + static_cast<int>(0.475f * static_cast<float>(side));
  const int cy = p.height - static_cast<int>(0.475f * static_cast<float>(side));
  const int r = static_cast<int>(0.475f * static_cast<float>(side));
  EXPECT_GT(p.count_dark(cx - 2, cy - r - 2, cx + 2, cy - r + 2), 0) << "circle top";
  EXPECT_GT(p.count_dark(cx - r - 2, cy - 2, cx - r + 2, cy + 2), 0) << "circle left";
  EXPECT_GT(p.count_dark(cx + r - 2, cy - 2, cx + r + 2, cy + 2), 0) << "circle right";
  EXPECT_GT(p.count_dark(cx - r / 2, cy - r / 3, cx + r / 2, cy + r / 3), 30) << "letters";
  EXPECT_LT(emblem_pixels(p), side * side / 3) << "an emblem, not a blot";
}

TEST_F(Render, DataPlotWithMarkersBarsAndEmblem) {
  // Frame 0..10 by 0..20; markers at (2,5), (5,10) and (8,12) with bars of 3, 0 and 5.
  const float x[] = {0.0f, 2.0f, 5.0f, 8.0f, 10.0f};
  const float y[] = {0.0f, 5.0f, 10.0f, 12.0f, 20.0f};
  const float e[] = {0.0f, 3.0f, 0.0f, 5.0f, 0.0f};
  const std::string ps =
      draw("plot.ps", [&] { ASSERT_TRUE(plot::rsplt(x, y, e, 5, 2, 1, "X", "Y", "plot_1.dat")); });
  EXPECT_EQ(ps.rfind("%!PS-Adobe", 0), 0u);
  EXPECT_NE(ps.find("%%Page: 1"), std::string::npos);
  EXPECT_EQ(ps.find("%%Page: 2"), std::string::npos);
  EXPECT_EQ(console, " %PGPLOT,  Closing file plot.ps\n");

  const Picture p = picture("plot.ps");
  ASSERT_GT(p.width, 0);
  expect_frame(p);
  const auto to_px = [&](float wx) { return px(p, 0.15f + 0.7f * wx / 10.0f); };
  const auto to_py = [&](float wy) { return py(p, 0.1f + 0.7f * wy / 20.0f); };
  const int frame_h = py(p, 0.1f) - py(p, 0.8f);
  expect_plus(p, to_px(5.0f), to_py(10.0f));
  // Bars: a vertical run over the whole bar and no end marks.
  for (const int i : {1, 3}) {
    const int bx = to_px(x[i]);
    const int half = frame_h * static_cast<int>(e[i]) / 20;
    const int run =
        std::max(p.dark_run_in_column(bx, to_py(y[i]) - half - 2, to_py(y[i]) + half + 2),
                 p.dark_run_in_column(bx + 1, to_py(y[i]) - half - 2, to_py(y[i]) + half + 2));
    EXPECT_GE(run, 2 * half - 2) << "bar " << i;
    EXPECT_EQ(p.count_dark(bx + 4, to_py(y[i]) - half - 1, bx + 8, to_py(y[i]) - half + 1), 0);
  }
  // The middle point has no bar: above its marker the column is clear.
  EXPECT_EQ(p.count_dark(to_px(5.0f), to_py(10.0f) - 30, to_px(5.0f) + 1, to_py(10.0f) - 10), 0);
  expect_emblem(p);
}

TEST_F(Render, CallerViewportHasNoEmblem) {
  fitpkg::Spltc& sp = fitpkg::fit_state().spltc;
  sp.vpx1 = 0.15f;
  sp.vpx2 = 0.85f;
  sp.vpy1 = 0.1f;
  sp.vpy2 = 0.8f;
  const float x[] = {0.0f, 10.0f};
  const float y[] = {0.0f, 20.0f};
  draw("bare.ps", [&] { ASSERT_TRUE(plot::rsplt(x, y, y, 2, 0, 0, "X", "Y", "T")); });
  const Picture p = picture("bare.ps");
  ASSERT_GT(p.width, 0);
  expect_frame(p);
  EXPECT_EQ(emblem_pixels(p), 0);
}

TEST_F(Render, ForeignBytesInLabelsDoNotStopTheDrawing) {
  // Any byte outside 7-bit ASCII reaching the library would end all drawing after the title.
  const float x[] = {0.0f, 5.0f, 10.0f};
  const float y[] = {0.0f, 10.0f, 20.0f};
  draw("text.ps", [&] {
    ASSERT_TRUE(plot::rsplt(x, y, y, 3, 2, 0, "X", "Y", "caf\xc3\xa9 \xe9t\xe9 x_1 {a}"));
  });
  const Picture p = picture("text.ps");
  ASSERT_GT(p.width, 0);
  expect_plus(p, px(p, 0.5f), py(p, 0.45f));
  expect_emblem(p);
}

TEST_F(Render, PanelsPutSeveralFramesOnOnePage) {
  setenv("PGPLOT_ZOR_PPAGE", "3", 1);
  const float x[] = {0.0f, 1.0f};
  const float y[] = {0.0f, 1.0f};
  const auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(plot::rsplt(x, y, y, 2, 0, 0, "X", "Y", "T"));
  };
  const std::string three = draw("three.ps", [&] { frames(3); });
  EXPECT_NE(three.find("%%Page: 1"), std::string::npos);
  EXPECT_EQ(three.find("%%Page: 2"), std::string::npos);
  const std::string four = draw("four.ps", [&] { frames(4); });
  EXPECT_NE(four.find("%%Page: 2"), std::string::npos);
  EXPECT_EQ(four.find("%%Page: 3"), std::string::npos);
}

}  // namespace
