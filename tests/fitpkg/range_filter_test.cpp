// Command O, the range filter and the model-curve positions outside the fitted region.
#include "fitpkg/reports/range_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "fitpkg/state/fit_state.h"
#include "fitpkg/state/ranges.h"
#include "runtime/channel.h"

namespace fitpkg {
namespace {

// Each test types numbers through only(), then reads the outcome from in_use(), the fit state and
// the captured console text. That state is reached through fit_state() and outlives a test, so
// SetUp rebuilds it each time.
class RangeTest : public ::testing::Test {
 protected:
  // The resets come first, so that the values and the sink set below them are what the test sees.
  void SetUp() override {
    reset_fit_state();
    runtime::reset_units();
    FitState& st = fit_state();
    st.tin.outunit = runtime::kConsoleOut;
    runtime::unit(runtime::kConsoleOut).attach_sink(&out_);
    for (int i = 0; i < 10; ++i) {  // x = 1..10
      const auto k = static_cast<std::size_t>(i);
      st.reditc.xread[k] = static_cast<float>(i + 1);
      st.reditc.yread[k] = static_cast<float>(100 + i);
      st.reditc.eread[k] = 0.5f;
    }
    st.obsdat.nobs = 10;
    st.pltlim.plim = {0.0f, 12.0f, 0.0f, 200.0f};
    st.pltlim.dlim = {1.0f, 10.0f, 100.0f, 109.0f};
  }
  // The console unit was given the address of out_, so the units are reset while the fixture still
  // exists.
  void TearDown() override { runtime::reset_units(); }

  // Types command O with these numbers.
  void only(std::vector<float> numbers) {
    // Clearing the whole array keeps numbers of an earlier call from acting as further ranges. The
    // copy has no bounds check: a test must not pass more numbers than cmdval holds.
    auto& v = fit_state().tin.cmdval;
    v.fill(0.0f);
    for (std::size_t i = 0; i < numbers.size(); ++i) v[i] = numbers[i];
    out_.clear();
    ftonly();
  }
  // Copies just the first nfit entries; whatever lies behind them in xuse is no part of the
  // selection.
  std::vector<float> in_use() const {
    const FitState& st = fit_state();
    return {st.obsdat.xuse.begin(), st.obsdat.xuse.begin() + st.fitlim.nfit};
  }
  std::string out_;
};

TEST_F(RangeTest, SelectsThePointsInsideTheRanges) {
  struct Case {
    std::vector<float> typed;
    std::vector<float> selected;
    int nrange;
  };
  // Both ends of a range count as inside. Overlapping ranges give each point once, yet nrange
  // stays 2. A pair 0 0 is skipped wherever it stands, while -5 0 is a real range that happens to
  // hold no point.
  const Case cases[] = {
      {{3, 5}, {3, 4, 5}, 1},
      {{3, 5, 4, 8}, {3, 4, 5, 6, 7, 8}, 2},
      {{0, 0, 3, 5}, {3, 4, 5}, 1},
      {{-5, 0}, {}, 1},
      {{2, 2.5f, 0, 0, 9.5f, 20}, {2, 10}, 2},
      {{}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
  };
  for (const auto& c : cases) {
    only(c.typed);
    EXPECT_EQ(in_use(), c.selected);
    EXPECT_EQ(fit_state().fitlim.nrange, c.nrange);
    EXPECT_EQ(fit_state().fitlim.ifirst, 1);
    // The selected points are packed from position 1, so ilast equals their count, and an empty
    // selection gives ifirst 1 with ilast 0.
    EXPECT_EQ(fit_state().fitlim.ilast, static_cast<int>(c.selected.size()));
    char expected[64];
    std::snprintf(expected,
                  sizeof expected,
                  " THERE ARE %4zu DATA POINTS IN CURRENT FITTING RANGE\n",
                  c.selected.size());
    EXPECT_EQ(out_, expected);
  }
  // The last case selected all ten points, so index 9 holds the tenth: y = 100 + 9, with its error
  // carried along.
  EXPECT_FLOAT_EQ(fit_state().obsdat.yuse[9], 109.0f);
  EXPECT_FLOAT_EQ(fit_state().obsdat.yerror[9], 0.5f);
}

// A point read with a value that is not finite is never a point in use: one NaN error would make
// every residual of the fit NaN. The others are kept, and the count left out is said.
TEST_F(RangeTest, PointsWithValuesThatAreNotFiniteAreLeftOut) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::size_t point;  // 0-based, x = point + 1
    float* field;       // which value of it
    float value;
    std::vector<float> typed;
    std::vector<float> selected;
    const char* left_out;  // the line said before the count, "" for none
  };
  FitState& st = fit_state();
  const Case cases[] = {
      {"a NaN error",
       3,
       st.reditc.eread.data(),
       nan,
       {},
       {1, 2, 3, 5, 6, 7, 8, 9, 10},
       " LEFT OUT 1 POINTS WHOSE X, Y OR ERROR IS NOT FINITE\n"},
      {"an infinite y",
       0,
       st.reditc.yread.data(),
       -inf,
       {},
       {2, 3, 4, 5, 6, 7, 8, 9, 10},
       " LEFT OUT 1 POINTS WHOSE X, Y OR ERROR IS NOT FINITE\n"},
      {"a NaN x",
       9,
       st.reditc.xread.data(),
       nan,
       {},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       " LEFT OUT 1 POINTS WHOSE X, Y OR ERROR IS NOT FINITE\n"},
      {"a NaN error outside the ranges", 8, st.reditc.eread.data(), nan, {3, 5}, {3, 4, 5}, ""},
      {"an error of 0 stays (no error known)",
       3,
       st.reditc.eread.data(),
       0.0f,
       {},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one set of points, so each puts its value back at the end; otherwise the
    // next would start with two altered points.
    const float saved = c.field[c.point];
    c.field[c.point] = c.value;
    only(c.typed);
    EXPECT_EQ(in_use(), c.selected);
    char count[64];
    std::snprintf(count,
                  sizeof count,
                  " THERE ARE %4zu DATA POINTS IN CURRENT FITTING RANGE\n",
                  c.selected.size());
    EXPECT_EQ(out_, std::string(c.left_out) + count);
    // A NaN x would already have failed the comparison above, since NaN equals nothing; y and
    // error need their own check.
    for (std::size_t k = 0; k < c.selected.size(); ++k) {
      EXPECT_TRUE(std::isfinite(st.obsdat.yerror[k]) && std::isfinite(st.obsdat.yuse[k])) << k;
    }
    c.field[c.point] = saved;
  }
}

TEST_F(RangeTest, BadPairChangesNothing) {
  only({3, 5});
  const auto before = fit_state().fitlim;
  // Reversed and equal ends are both refused, and one bad pair refuses the whole command: 3 5 7 6
  // does not even count its good first pair.
  for (const std::vector<float>& typed : {std::vector<float>{5, 3}, {3, 5, 7, 6}, {4, 4}}) {
    // Set to 1 beforehand so that the 0 expected below shows the refused command clearing it.
    fit_state().flags.noplot = 1;
    only(typed);
    EXPECT_EQ(out_, " RANGE MUST BE SET IN INCREASING ORDER\n");
    EXPECT_EQ(fit_state().flags.noplot, 0);
    EXPECT_EQ(fit_state().fitlim.frange, before.frange);
    EXPECT_EQ(fit_state().fitlim.nrange, before.nrange);
    EXPECT_EQ(in_use(), (std::vector<float>{3, 4, 5}));
  }
}

TEST_F(RangeTest, QuietSuppressesTheCount) {
  fit_state().settings.quiet = 1;
  only({3, 5});
  EXPECT_EQ(out_, "");
  // Quiet silences the message only; points 3, 4 and 5 are still selected.
  EXPECT_EQ(fit_state().fitlim.nfit, 3);
}

TEST_F(RangeTest, CurvePositionsLieOutsideTheDataOrTheRanges) {
  FitState& st = fit_state();
  st.pltlim.plim = {0.0f, 100.0f, 0.0f, 1.0f};
  st.pltlim.dlim = {10.0f, 90.0f, 0.0f, 1.0f};
  // Without ranges the data limits 10 to 90 bound the gap. The expected values are multiples of
  // 100/202, about 0.495: numbers 1 to 20 end at 9.901, and 182 to 200 run from 90.10 to 99.01,
  // which makes 20 + 19 = 39.
  st.fitlim.nrange = 0;
  build_curve_grid();
  ASSERT_EQ(st.extplt.next, 39);
  EXPECT_NEAR(st.extplt.xext[0], 0.495f, 1e-4f);
  EXPECT_NEAR(st.extplt.xext[19], 9.901f, 1e-3f);
  EXPECT_NEAR(st.extplt.xext[20], 90.10f, 1e-2f);
  EXPECT_NEAR(st.extplt.xext[38], 99.01f, 1e-2f);

  // With a range set, the range alone is left out and the data limits no longer matter. Multiples
  // 41 to 60 (20.30 to 29.70) fall inside it, so 200 - 20 = 180 remain.
  st.fitlim.frange = {20.0f, 30.0f, 0, 0, 0, 0};
  st.fitlim.nrange = 1;
  build_curve_grid();
  EXPECT_EQ(st.extplt.next, 180);
  for (int i = 0; i < st.extplt.next; ++i) {
    const float x = st.extplt.xext[static_cast<std::size_t>(i)];
    EXPECT_FALSE(x >= 20.0f && x <= 30.0f) << x;
  }
}

}  // namespace
}  // namespace fitpkg
