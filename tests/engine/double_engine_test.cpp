// The double-precision fit of engine/least_squares.h: the digits it reaches on the reference
// problems from both starts, a straight line whose solution and covariance are known in closed
// form, the restart rule, and a fit that allocates nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/least_squares.h"
#include "tests/engine/nist_problems.h"
#include "tests/engine/reference_problem.h"
#include "tests/support/allocation_count.h"

namespace fitpkg::nist {
namespace {

const Problem& problem(const std::string& name) { return reference_problem(name); }

// Unweighted residuals yc - y of a reference problem, in double.
void problem_residuals(void* context, int m, int, const double b[], double f[]) {
  const Problem& p = *static_cast<const Problem*>(context);
  model_values(p.model, b, m, p.x_double.data(), f);
  for (int j = 0; j < m; ++j) f[j] -= p.y_double[j];
}

struct DigitsCase {
  const char* problem;
  int start;
  double lre_params;  // at least this many correct digits of the worst parameter
  double lre_ssq;     // and of the sum of squares
};

// Measured with the default controls, minus half a digit. Rows of 0 are fits that end far from
// the certified solution (they must still end at a finite sum no larger than the start's).
// clang-format off
constexpr DigitsCase kDigitsCases[] = {
    {"Misra1a", 1, 8.7, 10.0},   // 9.2 / 10.5, 72 evaluations, 4 runs
    {"Misra1a", 2, 8.1, 10.0},   // 8.6 / 10.5, 30 evaluations, 3 runs
    {"Chwirut2", 1, 7.5, 10.5},  // 8.0 / 11.0, 34 evaluations, 3 runs
    {"Chwirut2", 2, 7.9, 10.5},  // 8.4 / 11.0, 42 evaluations, 2 runs
    {"Chwirut1", 1, 7.6, 10.5},  // 8.1 / 11.0, 48 evaluations, 3 runs
    {"Chwirut1", 2, 8.4, 10.5},  // 8.9 / 11.0, 60 evaluations, 5 runs
    {"Lanczos3", 1, 5.7, 10.1},  // 6.2 / 10.6, 331 evaluations, 3 runs
    {"Lanczos3", 2, 5.6, 10.1},  // 6.1 / 10.6, 162 evaluations, 3 runs
    {"Gauss1", 1, 9.2, 10.5},    // 9.7 / 11.0, 125 evaluations, 4 runs
    {"Gauss1", 2, 9.3, 10.5},    // 9.8 / 11.0, 120 evaluations, 3 runs
    {"Gauss2", 1, 7.9, 10.1},    // 8.4 / 10.6, 99 evaluations, 3 runs
    {"Gauss2", 2, 9.3, 10.1},    // 9.8 / 10.6, 106 evaluations, 3 runs
    {"DanWood", 1, 9.3, 10.5},   // 9.8 / 11.0, 28 evaluations, 3 runs
    {"DanWood", 2, 8.6, 10.5},   // 9.1 / 11.0, 38 evaluations, 3 runs
    {"Misra1b", 1, 7.3, 10.5},   // 7.8 / 11.0, 56 evaluations, 3 runs
    {"Misra1b", 2, 7.8, 10.5},   // 8.3 / 11.0, 34 evaluations, 3 runs
    {"Kirby2", 1, 7.3, 10.5},    // 7.8 / 11.0, 128 evaluations, 3 runs
    {"Kirby2", 2, 6.8, 10.5},    // 7.3 / 11.0, 96 evaluations, 4 runs
    {"Hahn1", 1, 6.1, 10.1},     // 6.6 / 10.6, 220 evaluations, 3 runs
    {"Hahn1", 2, 6.0, 10.1},     // 6.5 / 10.6, 125 evaluations, 3 runs
    {"MGH17", 1, 0.0, 0.0},      // far: ssq 1.106 (cert. 5.5e-5), 57 evaluations
    {"MGH17", 2, 7.5, 10.5},     // 8.0 / 11.0, 74 evaluations, 3 runs
    {"Lanczos1", 1, 0.0, 0.0},   // far: evaluation limit (2000) in the first run
    {"Lanczos1", 2, 10.1, 2.1},  // 10.6 / 2.6 (cert. ssq 1.4e-25), 114 evaluations, 3 runs
    {"Lanczos2", 1, 6.8, 9.6},   // 7.3 / 10.1, 140 evaluations, 3 runs
    {"Lanczos2", 2, 6.5, 9.6},   // 7.0 / 10.1, 92 evaluations, 3 runs
    {"Gauss3", 1, 8.2, 10.5},    // 8.7 / 11.0, 91 evaluations, 4 runs
    {"Gauss3", 2, 8.1, 10.5},    // 8.6 / 11.0, 105 evaluations, 3 runs
    {"Misra1c", 1, 8.3, 10.5},   // 8.8 / 11.0, 33 evaluations, 4 runs
    {"Misra1c", 2, 7.9, 10.5},   // 8.4 / 11.0, 28 evaluations, 3 runs
    {"Misra1d", 1, 7.9, 10.5},   // 8.4 / 11.0, 31 evaluations, 2 runs
    {"Misra1d", 2, 9.2, 10.5},   // 9.7 / 11.0, 44 evaluations, 4 runs
    {"Roszman1", 1, 6.3, 10.5},  // 6.8 / 11.0, 83 evaluations, 3 runs
    {"Roszman1", 2, 6.9, 10.5},  // 7.4 / 11.0, 64 evaluations, 3 runs
    {"ENSO", 1, 5.4, 10.5},      // 5.9 / 11.0, 556 evaluations, 4 runs
    {"ENSO", 2, 5.3, 10.5},      // 5.8 / 11.0, 625 evaluations, 3 runs
    {"MGH09", 1, 6.6, 10.5},     // 7.1 / 11.0, 898 evaluations, 3 runs
    {"MGH09", 2, 6.4, 10.5},     // 6.9 / 11.0, 121 evaluations, 3 runs
    {"Thurber", 1, 7.0, 10.5},   // 7.5 / 11.0, 193 evaluations, 4 runs
    {"Thurber", 2, 6.7, 10.5},   // 7.2 / 11.0, 169 evaluations, 3 runs
    {"BoxBOD", 1, 0.0, 0.0},     // far: exp overflows after 6 evaluations (non-finite)
    {"BoxBOD", 2, 7.8, 9.9},     // 8.3 / 10.4, 70 evaluations, 4 runs
    {"Rat42", 1, 8.4, 10.5},     // 8.9 / 11.0, 73 evaluations, 5 runs
    {"Rat42", 2, 8.3, 10.5},     // 8.8 / 11.0, 44 evaluations, 3 runs
    {"MGH10", 1, 7.5, 10.5},     // 8.0 / 11.0, 577 evaluations, 3 runs
    {"MGH10", 2, 7.1, 10.5},     // 7.6 / 11.0, 86 evaluations, 3 runs
    {"Eckerle4", 1, 9.4, 10.2},  // 9.9 / 10.7, 1133 evaluations, 4 runs
    {"Eckerle4", 2, 8.6, 10.2},  // 9.1 / 10.7, 58 evaluations, 3 runs
    {"Rat43", 1, 0.0, 0.0},      // far: ssq 1.08e6 (cert. 8786), 34 evaluations
    {"Rat43", 2, 6.3, 10.5},     // 6.8 / 11.0, 96 evaluations, 2 runs
    {"Bennett5", 1, 6.1, 10.5},  // 6.6 / 11.0, 25 evaluations, 2 runs
    {"Bennett5", 2, 4.8, 10.5},  // 5.3 / 11.0, 74 evaluations, 5 runs
};
// clang-format on

class DoubleEngineDigits : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(DoubleEngineDigits, ReachesTheMeasuredDigits) {
  const DigitsCase& c = GetParam();
  const Problem& p = problem(c.problem);
  LeastSquaresWorkspace ws(p.m(), p.n());
  std::vector<double> x(p.start(c.start).begin(), p.start(c.start).end());
  std::vector<double> f(static_cast<std::size_t>(p.m()));
  problem_residuals(const_cast<Problem*>(&p), p.m(), p.n(), x.data(), f.data());
  double s0 = 0.0;
  for (double v : f) s0 += v * v;

  const LeastSquaresResult r =
      least_squares_fit(ws, problem_residuals, const_cast<Problem*>(&p), x);
  double lre_b = 11.0;
  for (int k = 0; k < p.n(); ++k) {
    lre_b = std::min(lre_b, log_relative_error(x[k], p.certified[k]));
  }
  const double lre_s = log_relative_error(r.sum_of_squares, p.certified_ssq);
  std::ostringstream measured;
  measured << "measured " << lre_b << " / " << lre_s << ", " << r.evaluations << " evaluations, "
           << r.runs << " runs, end " << static_cast<int>(r.end);
  EXPECT_TRUE(std::isfinite(r.sum_of_squares)) << measured.str();
  EXPECT_LE(r.sum_of_squares, s0) << measured.str();
  EXPECT_LE(r.evaluations, LeastSquaresControls{}.max_evaluations) << measured.str();
  EXPECT_GE(lre_b, c.lre_params) << measured.str();
  EXPECT_GE(lre_s, c.lre_ssq) << measured.str();
  // Where the fit converged near the solution, its standard errors agree with the certified
  // ones to a few per cent (they come from the minimiser's updated inverse).
  if (c.lre_params >= 6.0) {
    ASSERT_TRUE(r.have_covariance) << measured.str();
    for (int k = 0; k < p.n(); ++k) {
      EXPECT_NEAR(r.standard_errors[k] / p.certified_sd[k], 1.0, 0.05)
          << "parameter " << k + 1 << ", " << measured.str();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(,
                         DoubleEngineDigits,
                         ::testing::ValuesIn(kDigitsCases),
                         [](const ::testing::TestParamInfo<DigitsCase>& row) {
                           return std::string(row.param.problem) + "_start" +
                                  std::to_string(row.param.start);
                         });

// y = a + b x with residuals that are not zero: the solution and its covariance are the
// closed-form least-squares line.
struct Line {
  std::vector<double> x, y;
};

void line_residuals(void* context, int m, int, const double p[], double f[]) {
  const Line& d = *static_cast<const Line*>(context);
  for (int j = 0; j < m; ++j) f[j] = p[0] + p[1] * d.x[j] - d.y[j];
}

Line make_line() {
  Line d;
  for (int j = 0; j < 12; ++j) {
    const double x = 0.5 * j - 1.0;
    d.x.push_back(x);
    d.y.push_back(3.0 - 2.0 * x + ((j * 7) % 5 - 2) * 0.125);  // scatter about the line
  }
  return d;
}

TEST(DoubleEngine, StraightLineMatchesTheClosedForm) {
  Line d = make_line();
  const int m = static_cast<int>(d.x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int j = 0; j < m; ++j) {
    sx += d.x[j];
    sy += d.y[j];
    sxx += d.x[j] * d.x[j];
    sxy += d.x[j] * d.y[j];
  }
  const double det = m * sxx - sx * sx;
  const double b = (m * sxy - sx * sy) / det;
  const double a = (sy - b * sx) / m;
  double ss = 0;
  for (int j = 0; j < m; ++j) ss += (a + b * d.x[j] - d.y[j]) * (a + b * d.x[j] - d.y[j]);
  const double s2 = ss / (m - 2);
  // Covariance s2 (A^T A)^-1 with A^T A = [[m, sx], [sx, sxx]].
  const double caa = s2 * sxx / det, cab = -s2 * sx / det, cbb = s2 * m / det;

  LeastSquaresWorkspace ws(m, 2);
  std::vector<double> p = {1.0, 1.0};
  const LeastSquaresResult r = least_squares_fit(ws, line_residuals, &d, p);
  EXPECT_EQ(r.end, LeastSquaresEnd::kConverged);
  EXPECT_NEAR(p[0], a, 1e-10 * std::fabs(a));
  EXPECT_NEAR(p[1], b, 1e-10 * std::fabs(b));
  EXPECT_NEAR(r.sum_of_squares, ss, 1e-12 * ss);
  ASSERT_TRUE(r.have_covariance);
  EXPECT_NEAR(r.covariance[0], caa, 1e-6 * caa);
  EXPECT_NEAR(r.covariance[1], cab, 1e-6 * std::fabs(cab));
  EXPECT_NEAR(r.covariance[2], cab, 1e-6 * std::fabs(cab));
  EXPECT_NEAR(r.covariance[3], cbb, 1e-6 * cbb);
  EXPECT_NEAR(r.standard_errors[0], std::sqrt(caa), 1e-6 * std::sqrt(caa));
  EXPECT_NEAR(r.standard_errors[1], std::sqrt(cbb), 1e-6 * std::sqrt(cbb));
}

TEST(DoubleEngine, AStartValueOfZeroIsSteppedAbsolutely) {
  // A parameter that starts at 0 cannot be scaled by its start; the fit still moves it.
  Line d = make_line();
  LeastSquaresWorkspace ws(static_cast<int>(d.x.size()), 2);
  std::vector<double> p = {0.0, 0.0};
  const LeastSquaresResult r = least_squares_fit(ws, line_residuals, &d, p);
  EXPECT_EQ(r.end, LeastSquaresEnd::kConverged);
  EXPECT_NEAR(p[1], -2.0, 0.1);
  EXPECT_NEAR(p[0], 3.0, 0.2);
  // The variables start at the start values themselves: a third parameter that the residuals
  // ignore stays exactly where it started, at 0.
  auto fn = [](void* context, int m, int, const double b[], double f[]) {
    line_residuals(context, m, 2, b, f);
  };
  LeastSquaresWorkspace ws3(static_cast<int>(d.x.size()), 3);
  std::vector<double> q = {0.0, 0.0, 0.0};
  const LeastSquaresResult r3 = least_squares_fit(ws3, fn, &d, q);
  EXPECT_EQ(q[2], 0.0);
  EXPECT_NEAR(q[1], -2.0, 0.1) << static_cast<int>(r3.end);
}

TEST(DoubleEngine, RestartsAreBoundedAndEvaluationsCounted) {
  const Problem& p = problem("Misra1a");
  int calls = 0;
  struct Counted {
    const Problem* p;
    int* calls;
  } counted{&p, &calls};
  auto fn = [](void* context, int m, int n, const double b[], double f[]) {
    auto* c = static_cast<Counted*>(context);
    ++*c->calls;
    problem_residuals(const_cast<Problem*>(c->p), m, n, b, f);
  };
  LeastSquaresWorkspace ws(p.m(), p.n());
  // No restart: one run; the evaluations reported are those the function saw.
  LeastSquaresControls once;
  once.max_restarts = 0;
  std::vector<double> x(p.start1.begin(), p.start1.end());
  const LeastSquaresResult r0 = least_squares_fit(ws, fn, &counted, x, once);
  EXPECT_EQ(r0.runs, 1);
  EXPECT_EQ(r0.evaluations, calls);
  // With restarts, at most max_restarts + 1 runs, and no worse a sum of squares.
  calls = 0;
  LeastSquaresControls twice;
  twice.max_restarts = 2;
  x.assign(p.start1.begin(), p.start1.end());
  const LeastSquaresResult r2 = least_squares_fit(ws, fn, &counted, x, twice);
  // From this start the fit takes 4 runs when it may (see the digits table): 2 restarts
  // allowed are 2 made, and the fit is left open.
  EXPECT_EQ(r2.runs, 3);
  EXPECT_EQ(r2.end, LeastSquaresEnd::kStillImproving);
  EXPECT_EQ(r2.evaluations, calls);
  EXPECT_LE(r2.sum_of_squares, r0.sum_of_squares);
  // The room for a restart, at its boundary: after the first run (e0 evaluations with the
  // start's) a restart needs n + 2 evaluations left. One fewer ends the fit at the limit with the
  // first run's point; exactly that many make the restart.
  const int e0 = r0.evaluations;
  const int n = p.n();
  struct Room {
    int max_evaluations;
    int runs;
    LeastSquaresEnd end;
  };
  for (const Room& room : {Room{e0 + n + 1, 1, LeastSquaresEnd::kEvaluationLimit},
                           Room{e0 + n + 2, 2, LeastSquaresEnd::kEvaluationLimit}}) {
    SCOPED_TRACE(room.max_evaluations - e0);
    calls = 0;
    LeastSquaresControls c;
    c.max_restarts = 1;
    c.max_evaluations = room.max_evaluations;
    x.assign(p.start1.begin(), p.start1.end());
    const LeastSquaresResult rr = least_squares_fit(ws, fn, &counted, x, c);
    EXPECT_EQ(rr.runs, room.runs);
    EXPECT_EQ(rr.evaluations, calls);
    EXPECT_LE(rr.evaluations, room.max_evaluations);
    if (room.runs == 1) {
      EXPECT_EQ(rr.end, room.end);
      EXPECT_EQ(rr.evaluations, e0);
      EXPECT_EQ(rr.sum_of_squares, r0.sum_of_squares);
    }
  }
  // An evaluation limit ends the fit there.
  calls = 0;
  LeastSquaresControls tight;
  tight.max_evaluations = 10;
  x.assign(p.start1.begin(), p.start1.end());
  const LeastSquaresResult rl = least_squares_fit(ws, fn, &counted, x, tight);
  EXPECT_EQ(rl.end, LeastSquaresEnd::kEvaluationLimit);
  EXPECT_EQ(rl.evaluations, 10);
  EXPECT_EQ(calls, 10);
}

// Calls that cannot make a fit are refused before anything is evaluated, in every build (the
// suite's build keeps assert; the checks must not depend on it): kBadCall with a reason, x as it
// was, the residual function never called.
TEST(DoubleEngine, BadCallsAreRefusedWithAStatus) {
  int calls = 0;
  auto counting = [](void* context, int m, int, const double[], double f[]) {
    ++*static_cast<int*>(context);
    for (int j = 0; j < m; ++j) f[j] = 1.0;
  };
  const double nan = std::nan("");
  struct Case {
    const char* name;
    int m, n, x_size;
    bool no_function;
    double start;
    LeastSquaresControls controls;
  };
  auto with = [](auto set) {
    LeastSquaresControls c;
    set(c);
    return c;
  };
  const Case cases[] = {
      {"m = 2 < n = 5", 2, 5, 5, false, 1.0, {}},
      {"m = 4 < n = 5", 4, 5, 5, false, 1.0, {}},
      {"m = n = 5", 5, 5, 5, false, 1.0, {}},
      {"n = 0", 5, 0, 0, false, 1.0, {}},
      {"negative sizes", -3, -1, 0, false, 1.0, {}},
      {"x shorter than n", 10, 3, 2, false, 1.0, {}},
      {"x longer than n", 10, 3, 4, false, 1.0, {}},
      {"no residual function", 10, 3, 3, true, 1.0, {}},
      {"a NaN start", 10, 3, 3, false, nan, {}},
      {"no evaluation", 10, 3, 3, false, 1.0, with([](auto& c) { c.max_evaluations = 0; })},
      {"negative restarts", 10, 3, 3, false, 1.0, with([](auto& c) { c.max_restarts = -1; })},
      {"a zero difference step", 10, 3, 3, false, 1.0, with([](auto& c) { c.relative_step = 0; })},
      {"a NaN longest step", 10, 3, 3, false, 1.0, with([nan](auto& c) { c.max_step = nan; })},
      {"a negative accuracy", 10, 3, 3, false, 1.0, with([](auto& c) { c.accuracy = -1; })},
      {"a NaN move tolerance", 10, 3, 3, false, 1.0, with([nan](auto& c) {
         c.move_tolerance = nan;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    LeastSquaresWorkspace ws(c.m, c.n);
    std::vector<double> x(static_cast<std::size_t>(c.x_size), c.start);
    const std::vector<double> before = x;
    const LeastSquaresResult r =
        least_squares_fit(ws, c.no_function ? nullptr : +counting, &calls, x, c.controls);
    EXPECT_EQ(r.end, LeastSquaresEnd::kBadCall);
    EXPECT_STRNE(r.problem, "");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.evaluations, 0);
    EXPECT_FALSE(r.have_covariance);
    if (!std::isnan(c.start)) {
      EXPECT_EQ(x, before);
    }
  }
  // The smallest good call still fits: m = n + 1.
  LeastSquaresWorkspace ws(3, 2);
  std::vector<double> x = {1.0, 1.0};
  const LeastSquaresResult r = least_squares_fit(ws, counting, &calls, x);
  EXPECT_NE(r.end, LeastSquaresEnd::kBadCall);
  EXPECT_GT(calls, 0);
}

// A parameter the residuals ignore (a*x + 0*d) is not determined: its standard error is
// infinite and its covariances NaN, whatever its start (a start of 0 is stepped absolutely);
// the one the data determine keeps its finite error.
TEST(DoubleEngine, AParameterWithoutInfluenceIsNotDetermined) {
  Line d = make_line();
  auto fn = [](void* context, int m, int, const double b[], double f[]) {
    const double p[2] = {b[0], b[1]};
    line_residuals(context, m, 2, p, f);  // b[2] has no influence
  };
  for (const double start : {3.0, 0.0, -2.0}) {
    SCOPED_TRACE(start);
    LeastSquaresWorkspace ws(static_cast<int>(d.x.size()), 3);
    std::vector<double> x = {1.0, 1.0, start};
    const LeastSquaresResult r = least_squares_fit(ws, fn, &d, x);
    ASSERT_TRUE(r.have_covariance);
    EXPECT_EQ(x[2], start);
    EXPECT_TRUE(std::isinf(r.standard_errors[2])) << r.standard_errors[2];
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(std::isnan(r.covariance[static_cast<std::size_t>(2 * 3 + k)])) << k;
      EXPECT_TRUE(std::isnan(r.covariance[static_cast<std::size_t>(k * 3 + 2)])) << k;
    }
    EXPECT_TRUE(std::isfinite(r.standard_errors[0]));
    EXPECT_TRUE(std::isfinite(r.standard_errors[1]));
    EXPECT_NEAR(x[1], -2.0, 0.1);
  }
}

TEST(DoubleEngine, AFitAllocatesNothingAndTheWorkspaceIsReusable) {
  const Problem& p = problem("Gauss1");
  LeastSquaresWorkspace ws(p.m(), p.n());
  std::vector<double> x1(p.start1.begin(), p.start1.end());
  std::vector<double> x2(x1);
  testing_support::start_counting_allocations();
  const LeastSquaresResult r1 =
      least_squares_fit(ws, problem_residuals, const_cast<Problem*>(&p), x1);
  const double s1 = r1.sum_of_squares;
  const int e1 = r1.evaluations;
  const LeastSquaresResult r2 =
      least_squares_fit(ws, problem_residuals, const_cast<Problem*>(&p), x2);
  EXPECT_EQ(testing_support::stop_counting_allocations(), 0);
  EXPECT_EQ(r2.sum_of_squares, s1);
  EXPECT_EQ(r2.evaluations, e1);
  EXPECT_EQ(x2, x1);
}

}  // namespace
}  // namespace fitpkg::nist
