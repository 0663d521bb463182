// The minimiser on residual functions of the tests' own: its Jacobian, evaluation counts, ends,
// report and the breakdown of a model.
#include "engine/minimiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "tests/support/allocation_count.h"

namespace fitpkg {
namespace {

// A run of ftva05 with its own work space and a record of every point evaluated.
struct Va05Run {
  int m, n;
  std::vector<float> f, x, w;
  std::vector<std::vector<float>> points;
  int prlev = 0;
  Va05Result result;

  Va05Run(int m_, int n_, std::vector<float> start)
      : m(m_),
        n(n_),
        f(static_cast<std::size_t>(m_)),
        x(std::move(start)),
        w(static_cast<std::size_t>(va05_work_size(m_, n_))) {}

  template <class Fn>
  Va05Result go(Fn residuals, float dstep, float dmax, float acc, int maxcall, int unit = 16) {
    auto record = [&](int mm, int nn, float* ff, const float* xx) {
      points.emplace_back(xx, xx + nn);
      residuals(mm, nn, ff, xx);
    };
    result = ftva05(m, n, f.data(), x.data(), dstep, dmax, acc, maxcall, prlev, w, record, unit);
    return result;
  }
  float jacobian(int j, int i) const { return w[static_cast<std::size_t>(j * n + i)]; }
};

// f = A x - b for a 6 x 3 matrix of full rank.
constexpr float kA[6][3] = {{1.0f, 2.0f, 0.5f},
                            {0.0f, 1.0f, -1.0f},
                            {3.0f, 0.0f, 1.0f},
                            {1.0f, 1.0f, 1.0f},
                            {-2.0f, 0.5f, 0.0f},
                            {0.5f, -1.0f, 2.0f}};
constexpr float kB[6] = {3.0f, -1.0f, 4.0f, 2.5f, -1.0f, 1.5f};
void linear(int m, int n, float f[], const float x[]) {
  for (int j = 0; j < m; ++j) {
    float s = -kB[j];
    for (int i = 0; i < n; ++i) s += kA[j][i] * x[i];
    f[j] = s;
  }
}

TEST(Minimiser, DifferenceJacobianOfALinearFunctionIsExactAndUpdatesKeepIt) {
  // After the n + 1 difference evaluations alone, and again after a whole fit with its rank-one
  // updates, the Jacobian equals A within the rounding of forward differences.
  for (int maxcall : {1, 200}) {
    Va05Run r(6, 3, {1.0f, 1.0f, 1.0f});
    r.go(linear, 0.01f, 100.0f, 1e-6f, maxcall);
    for (int j = 0; j < 6; ++j) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(r.jacobian(j, i), kA[j][i], 2e-3f)
            << "maxcall " << maxcall << " J(" << j << "," << i << ")";
      }
    }
  }
}

TEST(Minimiser, LinearLeastSquaresReachesTheNormalEquationsSolution) {
  // Solution of A^T A x = A^T b, formed in double.
  double n[3][4] = {};
  for (int j = 0; j < 6; ++j) {
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) n[a][b] += double(kA[j][a]) * kA[j][b];
      n[a][3] += double(kA[j][a]) * kB[j];
    }
  }
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      if (r == c) continue;
      const double q = n[r][c] / n[c][c];
      for (int k = 0; k < 4; ++k) n[r][k] -= q * n[c][k];
    }
  }
  Va05Run r(6, 3, {0.0f, 0.0f, 0.0f});
  r.go(linear, 0.01f, 100.0f, 1e-7f, 200);
  EXPECT_EQ(r.result.end, Va05End::kDone);
  EXPECT_EQ(r.prlev, 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(r.x[static_cast<std::size_t>(i)], n[i][3] / n[i][i], 1e-4);
  // The returned residuals belong to the returned point.
  std::vector<float> f(6);
  linear(6, 3, f.data(), r.x.data());
  for (int j = 0; j < 6; ++j)
    EXPECT_EQ(r.f[static_cast<std::size_t>(j)], f[static_cast<std::size_t>(j)]);
}

// A smooth non-linear problem: y = a exp(-b t) at t = 0..9, exact data for a = 2, b = 0.3.
void decay(int m, int /*n*/, float f[], const float x[]) {
  for (int j = 0; j < m; ++j) {
    const float t = static_cast<float>(j);
    f[j] = x[0] * std::exp(-x[1] * t) - 2.0f * std::exp(-0.3f * t);
  }
}

TEST(Minimiser, EvaluationLimitIsCheckedOnlyAfterTheDifferenceJacobian) {
  struct Case {
    int maxcall;
    int calls;
  };
  for (const Case c : {Case{0, 3}, Case{1, 3}, Case{2, 3}, Case{3, 3}, Case{5, 5}}) {
    Va05Run r(10, 2, {1.0f, 0.5f});
    r.go(decay, 0.01f, 100.0f, 1e-9f, c.maxcall);
    EXPECT_EQ(r.result.end, Va05End::kLimit) << c.maxcall;
    EXPECT_EQ(r.prlev, 2) << c.maxcall;
    EXPECT_EQ(r.result.ncall, c.calls) << c.maxcall;
    EXPECT_EQ(static_cast<int>(r.points.size()), c.calls) << c.maxcall;
  }
}

TEST(Minimiser, StartWithinAccuracyEndsAfterTheDifferenceJacobian) {
  Va05Run r(10, 2, {2.0f, 0.3f});
  r.go(decay, 0.01f, 100.0f, 1e-6f, 100);
  EXPECT_EQ(r.result.end, Va05End::kDone);
  EXPECT_EQ(r.prlev, 0);
  EXPECT_EQ(r.result.ncall, 3);
  EXPECT_FLOAT_EQ(r.x[0], 2.0f);
  EXPECT_FLOAT_EQ(r.x[1], 0.3f);
}

TEST(Minimiser, DifferencePointThatImprovesBecomesTheBase) {
  // From (1, 0.5) raising a by 0.01 lowers the sum of squares, so the second difference is
  // taken from (1.01, 0.5); raising b raises it, so the best point after three calls is
  // (1.01, 0.5).
  Va05Run r(10, 2, {1.0f, 0.5f});
  r.go(decay, 0.01f, 100.0f, 1e-9f, 1);
  ASSERT_EQ(r.points.size(), 3u);
  EXPECT_EQ(r.points[1], (std::vector<float>{1.0f + 0.01f, 0.5f}));
  EXPECT_EQ(r.points[2], (std::vector<float>{1.0f + 0.01f, 0.5f + 0.01f}));
  EXPECT_EQ(r.x, (std::vector<float>{1.0f + 0.01f, 0.5f}));
}

TEST(Minimiser, ConvergesOnSmoothProblemsOfOneAndTwoVariables) {
  Va05Run two(10, 2, {1.0f, 0.5f});
  two.go(decay, 0.01f, 100.0f, 1e-10f, 500);
  EXPECT_EQ(two.result.end, Va05End::kDone);
  EXPECT_NEAR(two.x[0], 2.0f, 1e-3f);
  EXPECT_NEAR(two.x[1], 0.3f, 1e-3f);

  // n = 1: f = (x - 3, 0.5 (x - 3)), minimum at 3.
  Va05Run one(2, 1, {10.0f});
  one.go(
      [](int, int, float f[], const float x[]) {
        f[0] = x[0] - 3.0f;
        f[1] = 0.5f * (x[0] - 3.0f);
      },
      0.01f,
      100.0f,
      1e-8f,
      100);
  EXPECT_EQ(one.result.end, Va05End::kDone);
  EXPECT_NEAR(one.x[0], 3.0f, 1e-3f);
}

TEST(Minimiser, NoDecreaseEndsOnAFunctionWithAFloorOfNoise) {
  // Residuals with a rough component of amplitude 1e-3 that changes at every step: once the
  // smooth part is gone no step can lower the sum of squares, and the bound shrinks to DSTEP.
  auto rough = [](int m, int, float f[], const float x[]) {
    for (int j = 0; j < m; ++j) {
      unsigned h = 0;
      for (int k = 0; k < 2; ++k) {
        unsigned bits;
        std::memcpy(&bits, &x[k], 4);
        h = (h ^ bits) * 2654435761u + static_cast<unsigned>(j);
      }
      const float noise = static_cast<float>(h % 2001u) * 1e-6f - 1e-3f;
      f[j] = (x[0] - 1.0f) + static_cast<float>(j) * (x[1] + 2.0f) + noise;
    }
  };
  Va05Run r(8, 2, {3.0f, 1.0f});
  r.go(rough, 0.01f, 100.0f, 1e-12f, 2000);
  EXPECT_EQ(r.result.end, Va05End::kNoDecrease);
  EXPECT_EQ(r.prlev, 1);
  EXPECT_LT(r.result.ncall, 2000);
  EXPECT_NEAR(r.x[0], 1.0f, 0.05f);
  EXPECT_NEAR(r.x[1], -2.0f, 0.01f);
}

TEST(Minimiser, NonFiniteResidualsEndAtTheBestFinitePoint) {
  // The model breaks down from the 6th call on; the best point of the first five comes back.
  int calls = 0;
  auto breaking = [&calls](int m, int n, float f[], const float x[]) {
    decay(m, n, f, x);
    if (++calls >= 6) f[3] = std::nanf("");
  };
  Va05Run r(10, 2, {1.0f, 0.5f});
  r.go(breaking, 0.01f, 100.0f, 1e-10f, 100);
  EXPECT_EQ(r.result.end, Va05End::kNonFinite);
  EXPECT_EQ(r.prlev, 3);
  EXPECT_EQ(r.result.ncall, 6);
  ASSERT_TRUE(r.result.have_best);
  for (float v : r.x) EXPECT_TRUE(std::isfinite(v));
  for (float v : r.f) EXPECT_TRUE(std::isfinite(v));
  float s = 0.0f;
  for (float v : r.f) s += v * v;
  EXPECT_EQ(s, r.result.sbest);

  // Breaking down at the start leaves the starting point.
  Va05Run start(10, 2, {1.0f, 0.5f});
  start.go(
      [](int m, int, float f[], const float*) {
        for (int j = 0; j < m; ++j) f[j] = INFINITY;
      },
      0.01f,
      100.0f,
      1e-10f,
      100);
  EXPECT_EQ(start.result.end, Va05End::kNonFinite);
  EXPECT_FALSE(start.result.have_best);
  EXPECT_FALSE(start.result.inverse_formed);
  EXPECT_EQ(start.x, (std::vector<float>{1.0f, 0.5f}));
}

int g_stop_after = 0;
int g_stop_asked = 0;
bool stop_after_some() { return ++g_stop_asked >= g_stop_after; }

TEST(Minimiser, StopRequestEndsAtTheBestPointSoFar) {
  // Asked before evaluations 2, 3, ...: stopping at the 7th question leaves 7 evaluations.
  g_stop_after = 7;
  g_stop_asked = 0;
  std::vector<float> f(10), x = {1.0f, 0.5f};
  std::vector<float> w(static_cast<std::size_t>(va05_work_size(10, 2)));
  std::vector<float> sums;
  auto record = [&sums](int m, int n, float ff[], const float xx[]) {
    decay(m, n, ff, xx);
    float s = 0.0f;
    for (int j = 0; j < m; ++j) s += ff[j] * ff[j];
    sums.push_back(s);
  };
  int prlev = 0;
  const Va05Result r = ftva05(
      10, 2, f.data(), x.data(), 0.01f, 100.0f, 1e-10f, 500, prlev, w, record, 16, stop_after_some);
  EXPECT_EQ(r.end, Va05End::kStopped);
  EXPECT_EQ(prlev, 4);
  EXPECT_EQ(r.ncall, 7);
  ASSERT_EQ(sums.size(), 7u);
  EXPECT_EQ(r.sbest, *std::min_element(sums.begin(), sums.end()));
  float s = 0.0f;
  for (float v : f) s += v * v;
  EXPECT_EQ(s, r.sbest) << "the residuals returned are the best point's";
}

TEST(Minimiser, AFitWithoutReportAllocatesNothing) {
  std::vector<float> f(10), x = {1.0f, 0.5f};
  std::vector<float> w(static_cast<std::size_t>(va05_work_size(10, 2)));
  int prlev = 0;
  testing_support::start_counting_allocations();
  const Va05Result r =
      ftva05(10, 2, f.data(), x.data(), 0.01f, 100.0f, 1e-10f, 500, prlev, w, decay, 16);
  const int allocations = testing_support::stop_counting_allocations();
  EXPECT_GT(r.ncall, 10);
  EXPECT_EQ(allocations, 0);
}

// Lines of a report written to a unit in memory.
std::vector<std::string> report_of(int prlev, int maxcall) {
  std::string sink;
  runtime::unit(17).attach_sink(&sink);
  Va05Run r(10, 2, {1.0f, 0.5f});
  r.prlev = prlev;
  r.go(decay, 0.01f, 100.0f, 1e-10f, maxcall, 17);
  runtime::unit(17).close();
  EXPECT_EQ(r.prlev, prlev);  // a non-zero level comes back unchanged
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = sink.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(sink.substr(at, nl - at));
  }
  return lines;
}
int count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  int k = 0;
  for (const auto& l : lines) k += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return k;
}

TEST(Minimiser, ReportCadenceFollowsThePrintLevel) {
  // Level 3 over 7 calls: progress at calls 1, 4 and 7, then the limit and the final report.
  const auto l3 = report_of(3, 7);
  ASSERT_FALSE(l3.empty());
  EXPECT_EQ(l3[0], "1    THE FOLLOWING OUTPUT IS PROVIDED BY SUBROUTINE VA05A");
  EXPECT_EQ(count_starting(l3, "     THE BEST ESTIMATE AFTER"), 3);
  EXPECT_EQ(count_starting(l3, "     THE BEST ESTIMATE AFTER    1 CALLS OF FTCALF IS"), 1);
  EXPECT_EQ(count_starting(l3, "     THE BEST ESTIMATE AFTER    4 CALLS OF FTCALF IS"), 1);
  EXPECT_EQ(count_starting(l3, "     THE BEST ESTIMATE AFTER    7 CALLS OF FTCALF IS"), 1);
  EXPECT_EQ(count_starting(l3, "     ERROR RETURN FROM VA05A BECAUSE THERE HAVE BEEN    7 CALLS"),
            1);
  EXPECT_EQ(count_starting(l3, "     THE FINAL SOLUTION CALCULATED BY VA05A REQUIRED    7 CALLS"),
            1);
  // Each progress report has x and f tables, the final one too.
  EXPECT_EQ(count_starting(l3, "    I       X(I)"), 4);
  EXPECT_EQ(count_starting(l3, "    I       F(I)"), 4);
  EXPECT_EQ(count_starting(l3, "     THE SUM OF SQUARES IS"), 4);

  // Level -1: a progress report at every call without f tables; the final report has one.
  const auto lm1 = report_of(-1, 5);
  EXPECT_EQ(count_starting(lm1, "     AT THE"), 5);
  EXPECT_EQ(count_starting(lm1, "     AT THE    5 TH CALL OF FTCALF WE HAVE"), 1);
  EXPECT_EQ(count_starting(lm1, "    I       X(I)"), 6);
  EXPECT_EQ(count_starting(lm1, "    I       F(I)"), 1);
}

TEST(Minimiser, ReportTablesHoldFivePairsToALine) {
  const auto l = report_of(1, 3);
  // The first call's x table: a blank line after the header, then (1, 1.0) and (2, 0.5).
  std::size_t at = 0;
  while (at < l.size() && l[at].rfind("    I       X(I)", 0) != 0) ++at;
  ASSERT_LT(at + 2, l.size());
  EXPECT_EQ(l[at + 1], "");
  EXPECT_EQ(l[at + 2], "    1   0.10000000E+01    2   0.50000000E+00");
  // Ten residuals fill two lines of five.
  while (at < l.size() && l[at].rfind("    I       F(I)", 0) != 0) ++at;
  ASSERT_LT(at + 3, l.size());
  EXPECT_EQ(l[at + 2].substr(0, 5), "    1");
  EXPECT_EQ(l[at + 3].substr(0, 5), "    6");
  EXPECT_EQ(l[at + 2].size(), 5u * 22u);
}

}  // namespace
}  // namespace fitpkg
