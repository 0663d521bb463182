// The data and fit plot, read through the seam's trace: frames, markers, bars, lines, layouts.
#include "plot/data_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fitpkg/state/fit_state.h"
#include "plot/page.h"
#include "plot/pg.h"
#include "tests/plot/trace_helpers.h"

namespace {

using plot_testing::calls;
using plot_testing::find_line;

// Adds only a suite name. The tests read the inherited trace, one string per drawing call, and
// console, the printed text, and clear them just before a call whose output alone matters.
class DataPlot : public plot_testing::TracedPlot {};

const float kX[] = {1.0f, 2.0f, 3.0f};
const float kY[] = {2.0f, 4.0f, 3.0f};
// The bars reach from 1.5 to 4.5 while the points span 2 to 4, so a frame scaled to the bars could
// not pass for one scaled to the points.
const float kE[] = {0.5f, 0.5f, 1.0f};

// What the emblem call draws on its own, to find it inside a frame.
std::vector<std::string> emblem_trace() {
  std::vector<std::string> t;
  plot::pg::set_trace(&t);
  plot::pubess(0.95f, 1);
  // Tracing ends up off, not back on the fixture's vector, so call this after the plot under test;
  // later drawing would go unrecorded.
  plot::pg::set_trace(nullptr);
  return t;
}

TEST_F(DataPlot, FrameWithMarkersAndBarsInTheDefaultLayout) {
  // A positive mode below 100 draws a new frame and then the points with that marker number; the 1
  // after it asks for error bars.
  ASSERT_TRUE(plot::rsplt(kX, kY, kE, 3, 2, 1, "X", "Y", "data.dat"));
  std::vector<std::string> expected = {
      "ask 0", "page", "svp 0.858 0.968 0 0.105", "swin 0 1 0 1", "wnad 0 1 0 1"};
  const std::vector<std::string> emblem = emblem_trace();
  expected.insert(expected.end(), emblem.begin(), emblem.end());
  const std::vector<std::string> rest = {
      "svp 0.15 0.85 0.1 0.8",
      "swin 1 3 2 4",  // the extremes of the points, not of the bars
      "box ABCTNS 0 4 ABCTNSV 0 4",
      "bbuf",
      "mtxt T 1.5 0.5 0.5 data.dat",
      "mtxt B 3.2 0.5 0.5 X",
      "mtxt L 5 0.5 0.5 Y",
      "ebuf",
      "bbuf",
      "pt 3 2 1,2 2,4 3,3",
      "ebuf",
      // one unbuffered bar per point, from y + e down to y - e, no end marks
      "erry 1 0 1,2.5,1.5",
      "erry 1 0 2,4.5,3.5",
      "erry 1 0 3,4,2",
  };
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(trace, expected);

  // The window is also left in the shared fit state, with the same limits as the swin line, 1 to 3
  // by 2 to 4.
  const fitpkg::Spltc& sp = fitpkg::fit_state().spltc;
  EXPECT_EQ(sp.wxmin, 1.0f);
  EXPECT_EQ(sp.wxmax, 3.0f);
  EXPECT_EQ(sp.wymin, 2.0f);
  EXPECT_EQ(sp.wymax, 4.0f);
  EXPECT_EQ(sp.xscale, 0.5f);
  EXPECT_EQ(sp.yscale, 0.5f);
}

struct FrameCase {
  const char* name;
  std::vector<float> x, y;
  int mode;
  const char* swin;
};

// Only mode 0 with exactly two points takes the values as limits. In mode 1 the pair 5, 2 is data,
// so its extremes give 2 to 5.
TEST_F(DataPlot, FrameLimitsComeFromTheLimitsOrTheExtremes) {
  const FrameCase cases[] = {
      {"mode 0, two values are the limits", {0.0f, 100.0f}, {-5.0f, 5.0f}, 0, "swin 0 100 -5 5"},
      {"mode 0, three points give extremes",
       {3.0f, 1.0f, 2.0f},
       {0.5f, 7.0f, -1.0f},
       0,
       "swin 1 3 -1 7"},
      {"mode 1, two points give extremes", {5.0f, 2.0f}, {1.0f, 9.0f}, 1, "swin 2 5 1 9"},
      {"polyline mode", {0.0f, 4.0f, 2.0f}, {1.0f, 3.0f, 2.0f}, 100, "swin 0 4 1 3"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    const int n = static_cast<int>(c.x.size());
    // The bar flag is 0, so the y values can fill the error argument.
    ASSERT_TRUE(plot::rsplt(c.x.data(), c.y.data(), c.y.data(), n, c.mode, 0, "X", "Y", "T"));
    const auto swins = calls(trace, "swin");
    ASSERT_EQ(swins.size(), 2u);  // the emblem's window, then the frame's
    EXPECT_EQ(swins.back(), c.swin);
    EXPECT_EQ(calls(trace, "page").size(), 1u);
    EXPECT_EQ(calls(trace, "box").size(), 1u);
    EXPECT_EQ(calls(trace, "pt").size(), c.mode >= 1 && c.mode <= 99 ? 1u : 0u);
    const std::string data_line = "line 3 " + std::to_string(static_cast<int>(c.x[0])) + ",";
    bool has_data_line = false;
    for (const std::string& l : calls(trace, "line")) has_data_line |= l.rfind(data_line, 0) == 0;
    EXPECT_EQ(has_data_line, c.mode >= 100);
  }
}

TEST_F(DataPlot, DataCallsDrawIntoTheExistingFrame) {
  ASSERT_TRUE(plot::rsplt(kX, kY, kY, 2, 0, 0, "X", "Y", "T"));
  trace.clear();
  // A negative mode adds data only: no page, window, box or labels, although label texts are
  // passed. The marker is the mode without its sign, here 2.
  ASSERT_TRUE(plot::rsplt(kX, kY, kE, 3, -2, 0, "X", "Y", "T"));
  EXPECT_EQ(trace, (std::vector<std::string>{"bbuf", "pt 3 2 1,2 2,4 3,3", "ebuf"}));
}

TEST_F(DataPlot, ErrorBarsOnlyWithMarkersAndWhenAsked) {
  plot::rsplt(kX, kY, kE, 3, -5, 0, "", "", "");
  EXPECT_TRUE(calls(trace, "erry").empty());
  trace.clear();
  plot::rsplt(kX, kY, kE, 3, -5, 1, "", "", "");
  EXPECT_EQ(calls(trace, "erry").size(), 3u);
  EXPECT_EQ(calls(trace, "pt").at(0), "pt 3 5 1,2 2,4 3,3");
  trace.clear();
  // Modes of 100 and beyond, of either sign, draw a line instead of markers, and the bar flag then
  // has no effect.
  plot::rsplt(kX, kY, kE, 3, -100, 1, "", "", "");
  EXPECT_TRUE(calls(trace, "erry").empty());
  const float zero[] = {0.0f, 0.0f, 0.0f};
  trace.clear();
  plot::rsplt(kX, kY, zero, 3, -2, 1, "", "", "");
  // An error of 0 does not suppress the bar: 4 + 0 and 4 - 0 give the same end twice.
  EXPECT_EQ(calls(trace, "erry").at(1), "erry 1 0 2,4,4");  // zero-length bar
}

TEST_F(DataPlot, PolylinesRestoreTheLineStyle) {
  struct {
    int mode;
    // The style is the mode without its sign divided by 100, fraction dropped: -250 gives 2.
    const char* style;
  } const cases[] = {{-100, "sls 1"}, {-250, "sls 2"}, {300, "sls 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Style 4 differs from each style under test, so the restoring call at the end can be told
    // apart. The trace is cleared afterwards so that this call is not in it.
    plot::pg::sls(4);
    trace.clear();
    ASSERT_TRUE(plot::rsplt(kX, kY, kE, 3, c.mode, 0, "X", "Y", "T"));
    const int set = find_line(trace, c.style);
    ASSERT_GE(set, 0);
    // The old style has to be queried directly before the new one is set, or there would be
    // nothing right to restore.
    EXPECT_EQ(find_line(trace, "qls"), set - 1);
    EXPECT_EQ(trace[static_cast<std::size_t>(set) + 1], "bbuf");
    EXPECT_EQ(trace[static_cast<std::size_t>(set) + 2], "line 3 1,2 2,4 3,3");
    EXPECT_EQ(trace[static_cast<std::size_t>(set) + 3], "ebuf");
    EXPECT_EQ(trace.back(), "sls 4");
  }
}

TEST_F(DataPlot, CallerViewportHasNoEmblemAndNotitlDropsTheLabels) {
  fitpkg::Spltc& sp = fitpkg::fit_state().spltc;
  sp.vpx1 = 0.1f;
  sp.vpx2 = 0.9f;
  sp.vpy1 = 0.2f;
  sp.vpy2 = 0.8f;
  ASSERT_TRUE(plot::rsplt(kX, kY, kE, 3, 0, 0, "X", "Y", "T"));
  EXPECT_EQ(trace,
            (std::vector<std::string>{"ask 0",
                                      "page",
                                      "svp 0.1 0.9 0.2 0.8",
                                      "swin 1 3 2 4",
                                      "box ABCTNS 0 4 ABCTNSV 0 4",
                                      "bbuf",
                                      "mtxt T 1.5 0.5 0.5 T",
                                      "mtxt B 3.2 0.5 0.5 X",
                                      "mtxt L 5 0.5 0.5 Y",
                                      "ebuf"}));
  // A nonzero value drops the three labels together with the buffer pair around them; the frame
  // itself is unchanged.
  sp.notitl = 2.0f;
  trace.clear();
  ASSERT_TRUE(plot::rsplt(kX, kY, kE, 3, 0, 0, "X", "Y", "T"));
  EXPECT_EQ(
      trace,
      (std::vector<std::string>{
          "ask 0", "page", "svp 0.1 0.9 0.2 0.8", "swin 1 3 2 4", "box ABCTNS 0 4 ABCTNSV 0 4"}));
  // Zeroing the x pair alone brings the emblem back, though the y pair still holds 0.2 and 0.8.
  // The labels stay off because notitl is still 2.
  sp.vpx1 = sp.vpx2 = 0.0f;
  trace.clear();
  ASSERT_TRUE(plot::rsplt(kX, kY, kE, 3, 0, 0, "X", "Y", "T"));
  EXPECT_FALSE(calls(trace, "circ").empty());  // the emblem is back
  EXPECT_TRUE(calls(trace, "mtxt").empty());
}

TEST_F(DataPlot, LabelsAreShownAsTypedWithoutTrailingBlanks) {
  ASSERT_TRUE(plot::rsplt(kX, kY, kE, 3, 0, 0, "CHANNEL_NO          ", "Y^2", "run{1}.dat   "));
  // Characters that the text call would take as markup arrive with a backslash before each, and
  // the padding blanks are gone.
  EXPECT_GE(find_line(trace, "mtxt T 1.5 0.5 0.5 run\\{1\\}.dat"), 0);
  EXPECT_GE(find_line(trace, "mtxt B 3.2 0.5 0.5 CHANNEL\\_NO"), 0);
  EXPECT_GE(find_line(trace, "mtxt L 5 0.5 0.5 Y\\^2"), 0);
}

struct BadLimits {
  const char* name;
  std::vector<float> x, y;
  int mode;
  const char* record;
};

// DIMENSION tells which axis failed: 800 for x, 500 for y. One record is printed even if both axes
// are bad, as with the single point, because x is checked first. With no points the extremes keep
// their starting values, 1E20 and -1E20, and so fail as reversed limits.
TEST_F(DataPlot, ImpossibleLimitsAreReportedAndNothingIsDrawn) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // clang-format off
  const BadLimits cases[] = {
      {"all x equal", {2.0f, 2.0f, 2.0f}, {1.0f, 2.0f, 3.0f}, 2,
       "\n\n\n          SMI =  0.20000E+01     SMA =  0.20000E+01          DIMENSION =  0.80000E+03\n"},
      {"one point", {1.0f}, {5.0f}, 2,
       "\n\n\n          SMI =  0.10000E+01     SMA =  0.10000E+01          DIMENSION =  0.80000E+03\n"},
      {"no points", {0.0f, 0.0f}, {0.0f, 0.0f}, 2,
       "\n\n\n          SMI =  0.10000E+21     SMA = -0.10000E+21          DIMENSION =  0.80000E+03\n"},
      {"reversed y limits", {0.0f, 1.0f}, {5.0f, -5.0f}, 0,
       "\n\n\n          SMI =  0.50000E+01     SMA = -0.50000E+01          DIMENSION =  0.50000E+03\n"},
  };
  // clang-format on
  for (const BadLimits& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    console.clear();
    // The empty case still holds two values per array, so the pointers are valid while the count
    // is 0. Making a std::string compares the text, not the addresses.
    const int n = c.name == std::string("no points") ? 0 : static_cast<int>(c.x.size());
    EXPECT_FALSE(plot::rsplt(c.x.data(), c.y.data(), c.y.data(), n, c.mode, 0, "X", "Y", "T"));
    EXPECT_EQ(console, c.record);
    // The message is evaluated only on failure, so front() is not called on an empty trace.
    EXPECT_TRUE(trace.empty()) << trace.front();
  }
  // NaN fails the check whatever the other limit is.
  const float x[] = {0.0f, nan};
  const float y[] = {0.0f, 1.0f};
  console.clear();
  // Every ordering comparison with NaN is false, so the check must accept only a minimum below the
  // maximum; rejecting on minimum >= maximum would let NaN through.
  EXPECT_FALSE(plot::rsplt(x, y, y, 2, 0, 0, "X", "Y", "T"));
  EXPECT_NE(console.find("DIMENSION =  0.80000E+03"), std::string::npos);
  EXPECT_TRUE(plot::tdlmr(-1.0f, 1.0f, 500.0f));
}

TEST_F(DataPlot, CursorLoopFollowsDataCallsOnlyWhenSwitchedOn) {
  fitpkg::fit_state().spltc.curson = 1.0f;
  ASSERT_TRUE(plot::rsplt(kX, kY, kE, 2, 0, 0, "X", "Y", "T"));
  // Drawing the frame does not start the cursor loop, even with the switch on; the data call that
  // follows does.
  EXPECT_TRUE(calls(trace, "curs").empty());
  EXPECT_TRUE(console.empty());
  ASSERT_TRUE(plot::rsplt(kX, kY, kE, 3, -2, 0, "X", "Y", "T"));
  EXPECT_EQ(calls(trace, "curs").size(), 1u);  // no device: the loop ends at its first request
  EXPECT_EQ(console, " LEFT MOUSE OR TYPE SPACE FOR X,Y OR RETURN TO CONTINUE\n");
  fitpkg::fit_state().spltc.curson = 0.0f;
  trace.clear();
  ASSERT_TRUE(plot::rsplt(kX, kY, kE, 3, -100, 0, "X", "Y", "T"));
  EXPECT_TRUE(calls(trace, "curs").empty());
}

}  // namespace
