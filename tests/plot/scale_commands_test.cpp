// Commands X and Y: setting, showing and refusing plot limits, and the model-curve grid.
#include "plot/scale_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "fitpkg/state/fit_state.h"
#include "runtime/channel.h"

namespace {

// Drives the two limit commands through shared fit state: each test stores a number pair, calls
// the X or Y handler, then reads back the limits, the console text and the curve grid. The order
// of the pair picks the outcome: increasing sets, decreasing is refused, equal shows. State is
// reset before each test, since the handlers keep their results in it.
class ScaleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fitpkg::reset_fit_state();
    fitpkg::FitState& st = fitpkg::fit_state();
    st.tin.outunit = runtime::kConsoleOut;
    // Data and plot limits differ in every value, so printed text reveals which set it came from.
    st.pltlim.dlim = {1.0f, 512.0f, -2.0f, 30.0f};
    st.pltlim.plim = {0.0f, 1000.0f, -5.0f, 50.0f};
    runtime::unit(runtime::kConsoleOut).attach_sink(&console);
  }
  // The sink points at a member of this fixture, so the units are reset before that string is
  // destroyed.
  void TearDown() override { runtime::reset_units(); }
  void command(float a, float b) {
    fitpkg::fit_state().tin.cmdval[0] = a;
    fitpkg::fit_state().tin.cmdval[1] = b;
  }
  std::string console;
};

TEST_F(ScaleCommands, IncreasingPairsSetTheLimitsSilently) {
  fitpkg::FitState& st = fitpkg::fit_state();
  command(10.0f, 20.0f);
  plot::ftxset(st.pltlic.xlabel);
  command(-1.0f, 1.0f);
  plot::ftyset(st.pltlic.ylabel);
  // X fills slots 0 and 1, Y slots 2 and 3; comparing all four shows neither call disturbs the
  // other's pair.
  EXPECT_EQ(st.pltlim.plim, (std::array<float, 4>{10.0f, 20.0f, -1.0f, 1.0f}));
  EXPECT_TRUE(console.empty());
  EXPECT_EQ(st.extplt.next, 0);  // setting leaves the grid alone
}

TEST_F(ScaleCommands, ReversedPairsAreRefused) {
  fitpkg::FitState& st = fitpkg::fit_state();
  // The absent second number counts as 0, making the pair decreasing.
  command(5.0f, 0.0f);  // "X 5"
  plot::ftxset(st.pltlic.xlabel);
  command(3.0f, -3.0f);
  plot::ftyset(st.pltlic.ylabel);
  EXPECT_EQ(console, " ILLEGAL LIMITS (MIN => MAX)\n ILLEGAL LIMITS (MIN => MAX)\n");
  EXPECT_EQ(st.pltlim.plim, (std::array<float, 4>{0.0f, 1000.0f, -5.0f, 50.0f}));
}

TEST_F(ScaleCommands, EqualNumbersShowTheLimits) {
  fitpkg::FitState& st = fitpkg::fit_state();
  st.pltlic.ylabel.assign("COUNTS");
  command(3.0f, 3.0f);
  plot::ftyset(st.pltlic.ylabel);
  EXPECT_EQ(console,
            " CURRENT DATA LIMITS:  Y = COUNTS              \n"
            "    YMIN =   -2.000        YMAX =    30.00    \n"
            "\n"
            " PLOT LIMITS:\n"
            "    YMIN =   -5.000        YMAX =    50.00    \n");
  EXPECT_EQ(st.pltlim.plim[2], -5.0f);
}

TEST_F(ScaleCommands, BareXShowsTheLimitsAndLaysOutTheCurveGrid) {
  fitpkg::FitState& st = fitpkg::fit_state();
  st.pltlic.xlabel.assign("CHANNEL");
  command(0.0f, 0.0f);
  plot::ftxset(st.pltlic.xlabel);
  EXPECT_EQ(console,
            " CURRENT DATA LIMITS:  X = CHANNEL             \n"
            "    XMIN =    1.000        XMAX =    512.0    \n"
            "\n"
            " PLOT LIMITS:\n"
            "    XMIN =    0.000        XMAX =    1000.    \n");
  // Positions k * 1000/202 for k = 1..200; none lies below 1, those from k = 104 lie above 512.
  EXPECT_EQ(st.extplt.next, 97);
  // k = 103 gives 509.90, still within the data; k = 104 gives 514.85, the first stored. That
  // leaves 200 - 103 = 97.
  EXPECT_NEAR(st.extplt.xext[0], 104 * 1000.0f / 202.0f, 1e-2f);
  EXPECT_NEAR(st.extplt.xext[96], 200 * 1000.0f / 202.0f, 1e-2f);
  EXPECT_EQ(st.pltlim.plim[1], 1000.0f);

  // With a fitting range 100..200 in use, the positions outside it are taken as well.
  st.fitlim.frange[0] = 100.0f;
  st.fitlim.frange[1] = 200.0f;
  st.fitlim.nrange = 1;
  // The grid is rebuilt, not extended: the count becomes 180, not 97 + 180.
  plot::ftxset(st.pltlic.xlabel);
  // k from 21 (103.96) to 40 (198.02) lies inside the range: 200 - 20 positions remain.
  EXPECT_EQ(st.extplt.next, 180);
}

}  // namespace
