// The fit core's Levenberg-Marquardt fits with exact Jacobians, bounds and robust losses: the
// reference problems, agreement with the derivative-free fit, active and inactive bounds, starts
// refused, a spike that a robust loss ignores, how evaluations are counted, and two at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fitcore/fit.h"
#include "tests/engine/nist_problems.h"
#include "tests/fitcore/fit_test_support.h"
#include "tests/fitcore/nist_jacobians.h"

namespace fitcore {
namespace {

namespace nist = fitpkg::nist;
using fitcore_test::inverse_diagonal;
using fitcore_test::noise;
using fitcore_test::problem;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Warning* find_warning(const FitResult& r, const std::string& code) {
  for (const Warning& w : r.warnings) {
    if (w.code == code) return &w;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// A Gaussian on a line, h exp(-t^2/2) + a + b x with t = (x - c)/s, and its Jacobian. The
// context, when given, counts the calls.

struct Calls {
  int values = 0;
  int jacobians = 0;
  double lowest_s = kInf;  // the smallest width the model was asked for
};

void peak(void* context, int, const double p[], int n, const double x[], double yc[]) {
  if (context != nullptr) {
    auto* c = static_cast<Calls*>(context);
    ++c->values;
    c->lowest_s = std::min(c->lowest_s, p[2]);
  }
  for (int j = 0; j < n; ++j) {
    const double t = (x[j] - p[1]) / p[2];
    yc[j] = p[0] * std::exp(-0.5 * t * t) + p[3] + p[4] * x[j];
  }
}

void peak_jacobian(
    void* context, int, const double p[], int n, const double x[], double yc[], double jac[]) {
  if (context != nullptr) {
    auto* c = static_cast<Calls*>(context);
    ++c->jacobians;
    c->lowest_s = std::min(c->lowest_s, p[2]);
  }
  for (int j = 0; j < n; ++j) {
    const double t = (x[j] - p[1]) / p[2];
    const double g = std::exp(-0.5 * t * t);
    yc[j] = p[0] * g + p[3] + p[4] * x[j];
    jac[j] = g;
    jac[n + j] = p[0] * g * t / p[2];
    jac[2 * n + j] = p[0] * g * t * t / p[2];
    jac[3 * n + j] = 1.0;
    jac[4 * n + j] = x[j];
  }
}

// 200 points over [0, 20] of a peak at 9 (height 50, width 1.2) on 2 + 0.1 x, with errors.
struct PeakData {
  std::vector<double> x, y, e;
};

PeakData peak_data(double flat = 2.0) {
  PeakData d;
  const double truth[] = {50.0, 9.0, 1.2, flat, 0.1};
  for (int j = 0; j < 200; ++j) {
    d.x.push_back(0.1 * j);
    double yc = 0.0;
    peak(nullptr, 5, truth, 1, &d.x.back(), &yc);
    d.e.push_back(0.5 + 0.02 * std::sqrt(std::fabs(yc)));
    d.y.push_back(yc + d.e.back() * noise(j + 11));
  }
  return d;
}

std::vector<Parameter> peak_start() {
  return {{"h", 40.0}, {"c", 8.5}, {"s", 1.5}, {"a", 1.0}, {"b", 0.0}};
}

FitOptions with(Method method, Loss loss = Loss::kLinear, double scale = 1.0) {
  FitOptions o;
  o.method = method;
  o.loss = loss;
  o.loss_scale = scale;
  return o;
}

// ---------------------------------------------------------------------------------------------
// The exact Jacobians the tests rest on.

void nist_values(void* context, int npar, const double p[], int n, const double x[], double yc[]) {
  const auto& pr = *static_cast<const nist::Problem*>(context);
  nist::model_values_and_jacobian(pr.model, npar, p, n, x, yc, nullptr);
}

void nist_jacobian(
    void* context, int npar, const double p[], int n, const double x[], double yc[], double jac[]) {
  const auto& pr = *static_cast<const nist::Problem*>(context);
  nist::model_values_and_jacobian(pr.model, npar, p, n, x, yc, jac);
}

constexpr const char* kProblems[] = {
    "Misra1a", "Chwirut2", "Chwirut1", "Lanczos3", "Gauss1",   "Gauss2",   "DanWood",
    "Misra1b", "Kirby2",   "Hahn1",    "MGH17",    "Lanczos1", "Lanczos2", "Gauss3",
    "Misra1c", "Misra1d",  "Roszman1", "ENSO",     "MGH09",    "Thurber",  "BoxBOD",
    "Rat42",   "MGH10",    "Eckerle4", "Rat43",    "Bennett5",
};

TEST(FitCoreJacobians, DualNumbersGiveTheModelValuesAndTheirDerivatives) {
  for (const char* name : kProblems) {
    const nist::Problem& p = problem(name);
    const int m = p.m();
    const int n = p.n();
    // At the certified values, and halfway to start 1.
    for (const double towards_start : {0.0, 0.5}) {
      std::vector<double> b(static_cast<std::size_t>(n));
      for (int k = 0; k < n; ++k) {
        b[k] = p.certified[k] + towards_start * (static_cast<double>(p.start1[k]) - p.certified[k]);
      }
      std::vector<double> plain(static_cast<std::size_t>(m)), yc(plain.size());
      std::vector<double> jac(static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
      nist::model_values<double>(p.model, b.data(), m, p.x_double.data(), plain.data());
      nist::model_values_and_jacobian(
          p.model, n, b.data(), m, p.x_double.data(), yc.data(), jac.data());
      // The same formulas in the same order; only a constant power (Misra1d's y^-1, which a
      // compiler may form as 1/y where the exponent is a literal) may differ in the last bit.
      for (int j = 0; j < m; ++j) {
        ASSERT_NEAR(yc[j], plain[j], 1e-15 * std::fabs(plain[j])) << name << " point " << j;
      }
      // Central differences with a step of 1e-6 of each parameter agree to 1e-5 of the
      // column's largest entry (the truncation and rounding of the difference).
      for (int k = 0; k < n; ++k) {
        std::vector<double> up = b, down = b, fu(plain.size()), fd(plain.size());
        const double h = 1e-6 * std::fabs(b[k]);
        up[k] += h;
        down[k] -= h;
        nist::model_values<double>(p.model, up.data(), m, p.x_double.data(), fu.data());
        nist::model_values<double>(p.model, down.data(), m, p.x_double.data(), fd.data());
        double largest = 0.0;
        for (int j = 0; j < m; ++j) largest = std::max(largest, std::fabs(jac[k * m + j]));
        for (int j = 0; j < m; ++j) {
          const double diff = (fu[j] - fd[j]) / (up[k] - down[k]);
          ASSERT_NEAR(jac[k * m + j], diff, 1e-5 * largest) << name << " b" << k + 1 << " " << j;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The reference problems by Levenberg-Marquardt on the exact Jacobians.

struct ReferenceCase {
  const char* problem;
  int start;
  double lre_params;  // at least this many correct digits of the worst parameter
  double lre_ssq;     // and of the sum of squares
};

// Measured, minus half a digit (the comment: measured digits of the worst parameter and of the
// sum of squares, evaluations and restarts). Every fit converges to the certified solution:
// BoxBOD from start 1 too, where trial steps into overflow are rejected and the trust region
// shrinks (the derivative-free fit ends there, not finite), and MGH17 and Rat43 from start 1
// (where it ends far off). Lanczos1's certified sum of squares is at the rounding level of its
// data.
// clang-format off
constexpr ReferenceCase kReferenceCases[] = {
    {"Misra1a", 1, 9.2, 9.9},       // 9.7 / 10.4, 51 evaluations (17 Jacobians), 1 restart
    {"Misra1a", 2, 10.5, 9.9},      // 11 / 10.4, 21 evaluations (7 Jacobians), 1 restart
    {"Chwirut2", 1, 7.0, 10.5},     // 7.5 / 11, 26 evaluations (11 Jacobians), 1 restart
    {"Chwirut2", 2, 9.3, 10.5},     // 9.8 / 11, 23 evaluations (10 Jacobians), 1 restart
    {"Chwirut1", 1, 7.9, 10.5},     // 8.4 / 11, 28 evaluations (12 Jacobians), 1 restart
    {"Chwirut1", 2, 8.0, 10.5},     // 8.5 / 11, 21 evaluations (9 Jacobians), 1 restart
    {"Lanczos3", 1, 6.2, 10.0},     // 6.7 / 10.5, 182 evaluations (79 Jacobians), 1 restart
    {"Lanczos3", 2, 10.0, 10.0},    // 10.5 / 10.5, 32 evaluations (13 Jacobians), 1 restart
    {"Gauss1", 1, 10.1, 10.5},      // 10.6 / 11, 19 evaluations (8 Jacobians), 1 restart
    {"Gauss1", 2, 8.1, 10.5},       // 8.6 / 11, 17 evaluations (7 Jacobians), 1 restart
    {"Gauss2", 1, 9.5, 10.1},       // 10.0 / 10.6, 19 evaluations (8 Jacobians), 1 restart
    {"Gauss2", 2, 9.4, 10.1},       // 9.9 / 10.6, 19 evaluations (8 Jacobians), 1 restart
    {"DanWood", 1, 10.5, 10.5},     // 11 / 11, 24 evaluations (10 Jacobians), 1 restart
    {"DanWood", 2, 8.2, 10.5},      // 8.7 / 11, 30 evaluations (7 Jacobians), 1 restart
    {"Misra1b", 1, 8.9, 10.5},      // 9.4 / 11, 58 evaluations (20 Jacobians), 1 restart
    {"Misra1b", 2, 8.8, 10.5},      // 9.3 / 11, 27 evaluations (6 Jacobians), 1 restart
    {"Kirby2", 1, 10.1, 10.5},      // 10.6 / 11, 39 evaluations (14 Jacobians), 1 restart
    {"Kirby2", 2, 7.5, 10.5},       // 8.0 / 11, 47 evaluations (14 Jacobians), 2 restarts
    {"Hahn1", 1, 10.2, 10.0},       // 10.7 / 10.5, 39 evaluations (15 Jacobians), 1 restart
    {"Hahn1", 2, 8.4, 10.0},        // 8.9 / 10.5, 41 evaluations (16 Jacobians), 1 restart
    {"MGH17", 1, 9.1, 10.5},        // 9.6 / 11, 977 evaluations (459 Jacobians), 2 restarts
    {"MGH17", 2, 9.2, 10.5},        // 9.7 / 11, 56 evaluations (20 Jacobians), 1 restart
    {"Lanczos1", 1, 10.0, 2.2},     // 10.5 / 2.7, 160 evaluations (74 Jacobians), 1 restart
    {"Lanczos1", 2, 10.0, 2.1},     // 10.5 / 2.6, 36 evaluations (13 Jacobians), 2 restarts
    {"Lanczos2", 1, 9.8, 9.5},      // 10.3 / 10.0, 175 evaluations (79 Jacobians), 1 restart
    {"Lanczos2", 2, 9.8, 9.5},      // 10.3 / 10.0, 26 evaluations (10 Jacobians), 1 restart
    {"Gauss3", 1, 9.9, 10.4},       // 10.4 / 10.9, 23 evaluations (10 Jacobians), 1 restart
    {"Gauss3", 2, 9.0, 10.4},       // 9.5 / 10.9, 28 evaluations (9 Jacobians), 1 restart
    {"Misra1c", 1, 7.7, 10.5},      // 8.2 / 11, 33 evaluations (8 Jacobians), 1 restart
    {"Misra1c", 2, 9.6, 10.5},      // 10.1 / 11, 24 evaluations (6 Jacobians), 1 restart
    {"Misra1d", 1, 8.3, 10.5},      // 8.8 / 11, 54 evaluations (14 Jacobians), 2 restarts
    {"Misra1d", 2, 8.4, 10.5},      // 8.9 / 11, 39 evaluations (8 Jacobians), 2 restarts
    {"Roszman1", 1, 8.2, 10.5},     // 8.7 / 11, 35 evaluations (10 Jacobians), 1 restart
    {"Roszman1", 2, 6.5, 10.5},     // 7.0 / 11, 28 evaluations (6 Jacobians), 1 restart
    {"ENSO", 1, 6.1, 10.5},         // 6.6 / 11, 81 evaluations (39 Jacobians), 1 restart
    {"ENSO", 2, 6.0, 10.5},         // 6.5 / 11, 77 evaluations (37 Jacobians), 1 restart
    {"MGH09", 1, 7.1, 10.5},        // 7.6 / 11, 934 evaluations (402 Jacobians), 1 restart
    {"MGH09", 2, 6.7, 10.5},        // 7.2 / 11, 87 evaluations (34 Jacobians), 1 restart
    {"Thurber", 1, 7.1, 10.5},      // 7.6 / 11, 121 evaluations (48 Jacobians), 1 restart
    {"Thurber", 2, 6.9, 10.5},      // 7.4 / 11, 88 evaluations (36 Jacobians), 1 restart
    {"BoxBOD", 1, 7.4, 9.9},        // 7.9 / 10.4, 60 evaluations (26 Jacobians), 1 restart
    {"BoxBOD", 2, 8.6, 9.9},        // 9.1 / 10.4, 35 evaluations (16 Jacobians), 1 restart
    {"Rat42", 1, 9.9, 10.5},        // 10.4 / 11, 57 evaluations (17 Jacobians), 3 restarts
    {"Rat42", 2, 9.4, 10.5},        // 9.9 / 11, 37 evaluations (11 Jacobians), 1 restart
    {"MGH10", 1, 8.7, 10.5},        // 9.2 / 11, 571 evaluations (258 Jacobians), 2 restarts
    {"MGH10", 2, 8.4, 10.5},        // 8.9 / 11, 257 evaluations (117 Jacobians), 1 restart
    {"Eckerle4", 1, 9.1, 10.2},     // 9.6 / 10.7, 43 evaluations (19 Jacobians), 1 restart
    {"Eckerle4", 2, 9.1, 10.2},     // 9.6 / 10.7, 23 evaluations (10 Jacobians), 1 restart
    {"Rat43", 1, 7.4, 10.5},        // 7.9 / 11, 69 evaluations (25 Jacobians), 1 restart
    {"Rat43", 2, 7.1, 10.5},        // 7.6 / 11, 27 evaluations (12 Jacobians), 1 restart
    {"Bennett5", 1, 10.5, 10.5},    // 11 / 11, 1520 evaluations (750 Jacobians), 1 restart
    {"Bennett5", 2, 9.9, 10.5},     // 10.4 / 11, 437 evaluations (202 Jacobians), 3 restarts
};
// clang-format on

class FitCoreLmReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(FitCoreLmReference, ReachesTheMeasuredDigitsWithErrorsFromTheExactJacobian) {
  const ReferenceCase& c = GetParam();
  const nist::Problem& p = problem(c.problem);
  std::vector<Parameter> parameters;
  for (int k = 0; k < p.n(); ++k) {
    parameters.push_back({"b" + std::to_string(k + 1), static_cast<double>(p.start(c.start)[k])});
  }
  const Model model{nist_values, const_cast<nist::Problem*>(&p), nist_jacobian};
  const FitResult r = fit(make_data(p.x_double, p.y_double, {}), {}, model, parameters);
  ASSERT_TRUE(r.fitted) << r.problem;
  EXPECT_EQ(r.method, Method::kLevenbergMarquardt);
  double lre_b = 11.0;
  double sd_ratio = 0.0;
  for (int k = 0; k < p.n(); ++k) {
    const ParameterResult& q = r.parameters[static_cast<std::size_t>(k)];
    lre_b = std::min(lre_b, nist::log_relative_error(q.value, p.certified[k]));
    sd_ratio = std::max(sd_ratio, std::fabs(q.error / p.certified_sd[k] - 1.0));
  }
  const double lre_s = nist::log_relative_error(r.sum_of_squares, p.certified_ssq);
  std::ostringstream measured;
  measured.precision(3);
  measured << "measured " << lre_b << " / " << lre_s << ", sd " << sd_ratio << ", " << r.evaluations
           << " evaluations (" << r.jacobian_evaluations << " Jacobians), " << r.restarts
           << " restarts, end " << end_code(r.end);
  EXPECT_STREQ(end_code(r.end), "converged") << measured.str();
  EXPECT_GE(lre_b, c.lre_params) << measured.str();
  EXPECT_GE(lre_s, c.lre_ssq) << measured.str();
  EXPECT_GT(r.jacobian_evaluations, 0);
  EXPECT_LT(r.jacobian_evaluations, r.evaluations);
  // The errors: the certified standard deviations to 1e-3 (Lanczos1's rest on its rounding).
  if (std::string(c.problem) != "Lanczos1") {
    EXPECT_LE(sd_ratio, 1e-3) << measured.str();
  }
}

INSTANTIATE_TEST_SUITE_P(,
                         FitCoreLmReference,
                         ::testing::ValuesIn(kReferenceCases),
                         [](const ::testing::TestParamInfo<ReferenceCase>& row) {
                           return std::string(row.param.problem) + "_start" +
                                  std::to_string(row.param.start);
                         });

// ---------------------------------------------------------------------------------------------
// Both methods on one peak.

TEST(FitCoreLm, AgreesWithTheDerivativeFreeFitOnAPeak) {
  const PeakData d = peak_data();
  const Data data = make_data(d.x, d.y, d.e);
  const Model model{peak, nullptr, peak_jacobian};
  const FitResult lm = fit(data, {}, model, peak_start(), with(Method::kLevenbergMarquardt));
  const FitResult va = fit(data, {}, model, peak_start(), with(Method::kVa05));
  const FitResult plain = fit(data, {}, Model{peak, nullptr}, peak_start());
  ASSERT_TRUE(lm.converged()) << end_code(lm.end);
  ASSERT_TRUE(va.converged()) << end_code(va.end);
  ASSERT_TRUE(plain.converged()) << end_code(plain.end);
  EXPECT_EQ(lm.method, Method::kLevenbergMarquardt);
  EXPECT_EQ(va.method, Method::kVa05);
  // Without a Jacobian the default method cannot be used: the result says va05.
  EXPECT_EQ(plain.method, Method::kVa05);
  EXPECT_EQ(plain.jacobian_evaluations, 0);
  EXPECT_EQ(va.jacobian_evaluations, 0);
  EXPECT_NEAR(lm.sum_of_squares, va.sum_of_squares, 1e-10 * va.sum_of_squares);
  EXPECT_EQ(lm.objective, lm.sum_of_squares);
  for (std::size_t i = 0; i < 5; ++i) {
    const ParameterResult& a = lm.parameters[i];
    const ParameterResult& b = va.parameters[i];
    EXPECT_NEAR(a.value, b.value, 1e-4 * a.error) << a.name;
    // va05 with the model's Jacobian takes its errors from it too: the same to rounding; the
    // errors of central differences agree to 1e-6.
    EXPECT_NEAR(a.error, b.error, 1e-9 * a.error) << a.name;
    EXPECT_NEAR(a.error, plain.parameters[i].error, 1e-6 * a.error) << a.name;
    EXPECT_NEAR(a.error_unscaled, plain.parameters[i].error_unscaled, 1e-6 * a.error) << a.name;
  }
  for (std::size_t k = 0; k < lm.correlation.size(); ++k) {
    EXPECT_NEAR(lm.correlation[k], plain.correlation[k], 1e-6) << k;
  }
  EXPECT_TRUE(lm.warnings.empty()) << lm.warnings.front().text;
}

TEST(FitCoreLm, CountsEveryModelAndJacobianEvaluationAndKeepsToTheLimit) {
  const PeakData d = peak_data();
  const Data data = make_data(d.x, d.y, d.e);
  Calls calls;
  const Model model{peak, &calls, peak_jacobian};
  const FitResult r = fit(data, {}, model, peak_start());
  ASSERT_TRUE(r.converged());
  // The start's values and the runs' calls count; the Jacobian of the errors at the end (which
  // also gives the residuals there) does not.
  EXPECT_EQ(calls.values, r.evaluations - r.jacobian_evaluations);
  EXPECT_EQ(calls.jacobians, r.jacobian_evaluations + 1);
  EXPECT_GE(r.restarts, 1);
  // A limit below what the fit needs ends it there, with the best point so far.
  for (const int limit : {5, 12}) {
    FitOptions o;
    o.max_evaluations = limit;
    const FitResult l = fit(data, {}, model, peak_start(), o);
    ASSERT_TRUE(l.fitted);
    EXPECT_EQ(l.end, FitEnd::kLimit) << limit;
    EXPECT_LE(l.evaluations, limit);
    EXPECT_LT(l.sum_of_squares, l.start_sum_of_squares);
  }
}

int stop_after = 0;
bool stop_counting() { return --stop_after < 0; }

TEST(FitCoreLm, AStopRequestInterruptsTheFit) {
  const PeakData d = peak_data();
  FitOptions o;
  stop_after = 4;
  o.stop = stop_counting;
  const FitResult r =
      fit(make_data(d.x, d.y, d.e), {}, Model{peak, nullptr, peak_jacobian}, peak_start(), o);
  ASSERT_TRUE(r.fitted);
  EXPECT_EQ(r.end, FitEnd::kInterrupted);
  EXPECT_LT(r.sum_of_squares, r.start_sum_of_squares);
}

TEST(FitCoreLm, TwoFitsAtOnceGiveTheResultsOfTheSameFitsInTurn) {
  const nist::Problem& gauss = problem("Gauss3");
  std::vector<Parameter> gauss_start;
  for (int k = 0; k < gauss.n(); ++k) {
    gauss_start.push_back({"b" + std::to_string(k + 1), static_cast<double>(gauss.start1[k])});
  }
  const PeakData d = peak_data();
  auto first = [&] {
    return fit(make_data(gauss.x_double, gauss.y_double, {}),
               {},
               Model{nist_values, const_cast<nist::Problem*>(&gauss), nist_jacobian},
               gauss_start);
  };
  auto second = [&] {
    std::vector<Parameter> p = peak_start();
    p[3].lower = 0.0;
    return fit(make_data(d.x, d.y, d.e),
               {},
               Model{peak, nullptr, peak_jacobian},
               p,
               with(Method::kLevenbergMarquardt, Loss::kCauchy, 2.0));
  };
  const FitResult a = first();
  const FitResult b = second();
  FitResult ta, tb;
  std::thread one([&] { ta = first(); });
  std::thread two([&] { tb = second(); });
  one.join();
  two.join();
  for (const auto& [x, y] : {std::pair{&a, &ta}, std::pair{&b, &tb}}) {
    ASSERT_TRUE(x->converged());
    EXPECT_EQ(x->evaluations, y->evaluations);
    EXPECT_EQ(x->jacobian_evaluations, y->jacobian_evaluations);
    EXPECT_EQ(x->objective, y->objective);
    for (std::size_t i = 0; i < x->parameters.size(); ++i) {
      EXPECT_EQ(x->parameters[i].value, y->parameters[i].value) << i;
      EXPECT_EQ(x->parameters[i].error, y->parameters[i].error) << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Bounds.

struct MethodCase {
  const char* name;
  Method method;
};
constexpr MethodCase kMethods[] = {{"lm", Method::kLevenbergMarquardt}, {"va05", Method::kVa05}};

TEST(FitCoreBounds, AnActiveBoundStopsTheFitThereAndLeavesTheErrorOut) {
  // The background a is -3 in the data; a >= 0 holds it at 0.
  const PeakData d = peak_data(-3.0);
  const Data data = make_data(d.x, d.y, d.e);
  const Model model{peak, nullptr, peak_jacobian};
  for (const MethodCase& mc : kMethods) {
    std::vector<Parameter> bounded = peak_start();
    bounded[3].lower = 0.0;
    std::vector<Parameter> fixed = peak_start();
    fixed[3] = {"a", 0.0, false};
    const FitResult r = fit(data, {}, model, bounded, with(mc.method));
    const FitResult f = fit(data, {}, model, fixed, with(mc.method));
    ASSERT_TRUE(r.converged()) << mc.name << " " << end_code(r.end);
    ASSERT_TRUE(f.converged()) << mc.name;
    const ParameterResult& a = r.parameters[3];
    EXPECT_EQ(a.at_bound, -1) << mc.name;
    EXPECT_GE(a.value, 0.0) << mc.name;
    EXPECT_LT(a.value, 1e-8) << mc.name;
    EXPECT_TRUE(std::isnan(a.error)) << mc.name;
    EXPECT_TRUE(std::isnan(a.error_unscaled)) << mc.name;
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_TRUE(std::isnan(r.covariance[3 * 5 + k])) << mc.name << " " << k;
      EXPECT_TRUE(std::isnan(r.correlation[k * 5 + 3])) << mc.name << " " << k;
    }
    // The others are what the fit with a fixed at its bound gives, errors included.
    for (const std::size_t i : {0u, 1u, 2u, 4u}) {
      const ParameterResult& q = r.parameters[i];
      EXPECT_EQ(q.at_bound, 0) << mc.name << " " << q.name;
      EXPECT_NEAR(q.value, f.parameters[i].value, 1e-4 * f.parameters[i].error) << mc.name;
      EXPECT_NEAR(q.error, f.parameters[i].error, 1e-5 * f.parameters[i].error) << mc.name;
    }
    EXPECT_NEAR(r.sum_of_squares, f.sum_of_squares, 1e-9 * f.sum_of_squares) << mc.name;
    const Warning* w = find_warning(r, "AT_BOUND");
    ASSERT_NE(w, nullptr) << mc.name;
    EXPECT_EQ(w->text, "PARAMETER a IS AT ITS LOWER BOUND 0: ITS STANDARD ERROR IS NOT MEANINGFUL");
  }
}

TEST(FitCoreBounds, AnUpperBoundThatHoldsIsNamedAsSuch) {
  const PeakData d = peak_data();
  for (const MethodCase& mc : kMethods) {
    std::vector<Parameter> p = peak_start();
    p[2] = {"s", 0.8, true, 0.2, 1.0};  // the width is 1.2 in the data
    const FitResult r =
        fit(make_data(d.x, d.y, d.e), {}, Model{peak, nullptr, peak_jacobian}, p, with(mc.method));
    ASSERT_TRUE(r.converged()) << mc.name << " " << end_code(r.end) << " " << r.evaluations << " "
                               << r.restarts << " " << r.parameters[2].value;
    EXPECT_EQ(r.parameters[2].at_bound, 1) << mc.name;
    EXPECT_LE(r.parameters[2].value, 1.0) << mc.name;
    EXPECT_GT(r.parameters[2].value, 1.0 - 1e-8) << mc.name;
    const Warning* w = find_warning(r, "AT_BOUND");
    ASSERT_NE(w, nullptr) << mc.name;
    EXPECT_EQ(w->text, "PARAMETER s IS AT ITS UPPER BOUND 1: ITS STANDARD ERROR IS NOT MEANINGFUL");
  }
}

TEST(FitCoreBounds, BoundsThatDoNotHoldGiveTheUnboundedResult) {
  const PeakData d = peak_data();
  const Data data = make_data(d.x, d.y, d.e);
  const Model model{peak, nullptr, peak_jacobian};
  for (const MethodCase& mc : kMethods) {
    const FitResult free = fit(data, {}, model, peak_start(), with(mc.method));
    ASSERT_TRUE(free.converged());
    // Two-sided, lower only and upper only, well away from the solution; and a start exactly at
    // a bound, which the fit leaves.
    std::vector<Parameter> p = peak_start();
    p[0].lower = 0.0;
    p[0].upper = 1000.0;
    p[1].lower = 2.0;
    p[2].upper = 10.0;
    p[4].lower = -1.0;
    p[4].upper = 1.0;
    std::vector<Parameter> at = peak_start();
    at[2].lower = 0.5;
    at[2].upper = 1.5;  // the start
    at[3].lower = 1.0;  // the start
    for (const std::vector<Parameter>* bounded : {&p, &at}) {
      const FitResult r = fit(data, {}, model, *bounded, with(mc.method));
      ASSERT_TRUE(r.converged()) << mc.name << " " << end_code(r.end);
      for (std::size_t i = 0; i < 5; ++i) {
        const ParameterResult& q = r.parameters[i];
        const ParameterResult& u = free.parameters[i];
        EXPECT_EQ(q.at_bound, 0) << mc.name << " " << q.name;
        EXPECT_NEAR(q.value, u.value, 1e-4 * u.error) << mc.name << " " << q.name;
        EXPECT_NEAR(q.error, u.error, 1e-5 * u.error) << mc.name << " " << q.name;
        EXPECT_EQ(q.lower, (*bounded)[i].lower);
        EXPECT_EQ(q.upper, (*bounded)[i].upper);
      }
      EXPECT_NEAR(r.sum_of_squares, free.sum_of_squares, 1e-10 * free.sum_of_squares);
      EXPECT_EQ(find_warning(r, "AT_BOUND"), nullptr) << mc.name;
    }
  }
}

TEST(FitCoreBounds, TheModelIsNeverAskedForAValueOutsideTheInterval) {
  // From a start far too wide, the first steps of an unbounded fit go below the width's bound.
  const PeakData d = peak_data();
  for (const MethodCase& mc : kMethods) {
    std::vector<Parameter> p = {{"h", 10.0}, {"c", 12.0}, {"s", 6.0}, {"a", 0.0}, {"b", 0.0}};
    p[2].lower = 1.0;
    p[2].upper = 8.0;
    Calls calls;
    const FitResult r =
        fit(make_data(d.x, d.y, d.e), {}, Model{peak, &calls, peak_jacobian}, p, with(mc.method));
    ASSERT_TRUE(r.fitted) << mc.name;
    EXPECT_GE(calls.lowest_s, 1.0) << mc.name;
    EXPECT_NEAR(r.parameters[2].value, 1.2, 0.05) << mc.name;
  }
}

TEST(FitCoreBounds, AStartOutsideItsBoundsOrBoundsInTheWrongOrderAreRefused) {
  const PeakData d = peak_data();
  struct Case {
    const char* what;
    double start, lower, upper;
    const char* problem;
  };
  const Case cases[] = {
      {"below", 0.5, 1.0, 2.0, "parameter s: start 0.5 outside its bounds [1, 2]"},
      {"above", 2.5, -kInf, 2.0, "parameter s: start 2.5 outside its bounds [-inf, 2]"},
      {"reversed", 1.5, 2.0, 1.0, "parameter s: lower bound 2 above upper bound 1"},
      {"not a number", 1.5, kNaN, 2.0, "parameter s: a bound that is not a number"},
  };
  for (const Case& c : cases) {
    std::vector<Parameter> p = peak_start();
    p[2] = {"s", c.start, true, c.lower, c.upper};
    const FitResult r = fit(make_data(d.x, d.y, d.e), {}, Model{peak, nullptr, peak_jacobian}, p);
    EXPECT_FALSE(r.fitted) << c.what;
    EXPECT_EQ(r.problem, c.problem) << c.what;
  }
  // A fixed parameter is held to its bounds too; equal bounds hold a free one at that value.
  std::vector<Parameter> p = peak_start();
  p[4] = {"b", 3.0, false, 0.0, 1.0};
  EXPECT_FALSE(fit(make_data(d.x, d.y, d.e), {}, Model{peak, nullptr, peak_jacobian}, p).fitted);
  p[4] = {"b", 0.1, true, 0.1, 0.1};
  const FitResult held = fit(make_data(d.x, d.y, d.e), {}, Model{peak, nullptr, peak_jacobian}, p);
  ASSERT_TRUE(held.converged());
  EXPECT_EQ(held.parameters[4].value, 0.1);
  EXPECT_EQ(held.parameters[4].at_bound, -1);
}

// ---------------------------------------------------------------------------------------------
// Robust losses.

// The peak's data with one spike on its right flank.
PeakData spiked() {
  PeakData d = peak_data();
  d.y[100] += 150.0;  // x = 10, 0.8 widths right of the centre; the error there is about 0.6
  return d;
}

TEST(FitCoreLoss, ASpikeMovesTheLeastSquaresCentreAndNotTheRobustOne) {
  const PeakData clean = peak_data();
  const PeakData d = spiked();
  const Model model{peak, nullptr, peak_jacobian};
  for (const MethodCase& mc : kMethods) {
    const FitResult reference =
        fit(make_data(clean.x, clean.y, clean.e), {}, model, peak_start(), with(mc.method));
    ASSERT_TRUE(reference.converged());
    const double c0 = reference.parameters[1].value;
    const double sigma = reference.parameters[1].error;
    const FitResult linear =
        fit(make_data(d.x, d.y, d.e), {}, model, peak_start(), with(mc.method));
    ASSERT_TRUE(linear.converged());
    EXPECT_GT(std::fabs(linear.parameters[1].value - c0), 3.0 * sigma) << mc.name;
    for (const Loss loss : {Loss::kCauchy, Loss::kSoftL1}) {
      const FitResult r =
          fit(make_data(d.x, d.y, d.e), {}, model, peak_start(), with(mc.method, loss, 2.0));
      ASSERT_TRUE(r.converged()) << mc.name << " " << loss_code(loss);
      EXPECT_EQ(r.loss, loss);
      EXPECT_EQ(r.loss_scale, 2.0);
      EXPECT_LT(std::fabs(r.parameters[1].value - c0), sigma) << mc.name << " " << loss_code(loss);
      // The sum of squares stays the plain one; the objective is the sum of rho.
      EXPECT_GT(r.sum_of_squares, linear.sum_of_squares) << mc.name;
      EXPECT_LT(r.objective, r.sum_of_squares) << mc.name;
      EXPECT_NEAR(r.reduced_chi_squared,
                  r.sum_of_squares / r.degrees_of_freedom,
                  1e-12 * r.reduced_chi_squared);
    }
  }
}

// z = (r/c)^2 and the loss's rho, rho' and rho'' by their formulas.
double rho(Loss loss, double z) {
  return loss == Loss::kCauchy ? std::log(1.0 + z) : 2.0 * (std::sqrt(1.0 + z) - 1.0);
}
double rho1(Loss loss, double z) {
  return loss == Loss::kCauchy ? 1.0 / (1.0 + z) : 1.0 / std::sqrt(1.0 + z);
}
double rho2(Loss loss, double z) {
  return loss == Loss::kCauchy ? -1.0 / ((1.0 + z) * (1.0 + z)) : -0.5 * std::pow(1.0 + z, -1.5);
}

TEST(FitCoreLoss, TheObjectiveAndTheErrorsFollowTheirFormulas) {
  const PeakData d = spiked();
  const double c = 2.0;
  for (const Loss loss : {Loss::kCauchy, Loss::kSoftL1}) {
    const FitResult r = fit(make_data(d.x, d.y, d.e),
                            {},
                            Model{peak, nullptr, peak_jacobian},
                            peak_start(),
                            with(Method::kLevenbergMarquardt, loss, c));
    ASSERT_TRUE(r.converged()) << loss_code(loss);
    double p[5];
    for (int i = 0; i < 5; ++i) p[i] = r.parameters[static_cast<std::size_t>(i)].value;
    const int m = static_cast<int>(d.x.size());
    std::vector<double> yc(static_cast<std::size_t>(m)), jac(5 * yc.size());
    peak_jacobian(nullptr, 5, p, m, d.x.data(), yc.data(), jac.data());
    double ssq = 0.0, objective = 0.0, gradient[5] = {};
    std::vector<double> normal(25, 0.0);
    for (int j = 0; j < m; ++j) {
      const double res = (yc[j] - d.y[j]) / d.e[j];
      const double z = (res / c) * (res / c);
      ssq += res * res;
      objective += c * c * rho(loss, z);
      // The objective's Gauss-Newton curvature: rows weighted by rho' + 2 z rho'', not below 0.
      const double w = std::max(0.0, rho1(loss, z) + 2.0 * z * rho2(loss, z));
      for (int a = 0; a < 5; ++a) {
        gradient[a] += rho1(loss, z) * res * jac[a * m + j] / d.e[j];
        for (int b = 0; b < 5; ++b) {
          normal[static_cast<std::size_t>(a * 5 + b)] +=
              w * jac[a * m + j] * jac[b * m + j] / (d.e[j] * d.e[j]);
        }
      }
    }
    EXPECT_NEAR(r.sum_of_squares, ssq, 1e-12 * ssq) << loss_code(loss);
    EXPECT_NEAR(r.objective, objective, 1e-12 * objective) << loss_code(loss);
    const std::vector<double> variance = inverse_diagonal(normal, 5);
    for (int a = 0; a < 5; ++a) {
      const ParameterResult& q = r.parameters[static_cast<std::size_t>(a)];
      // At the minimum of the objective its gradient vanishes, relative to its parts.
      EXPECT_LT(std::fabs(gradient[a]) * std::sqrt(variance[a]), 1e-6) << q.name;
      EXPECT_NEAR(q.error_unscaled, std::sqrt(variance[a]), 1e-9 * q.error_unscaled) << q.name;
      EXPECT_NEAR(
          q.error, std::sqrt(variance[a] * objective / r.degrees_of_freedom), 1e-9 * q.error)
          << q.name;
    }
  }
}

TEST(FitCoreLoss, ALossScaleFarAboveTheResidualsIsLeastSquares) {
  const PeakData d = spiked();
  const Model model{peak, nullptr, peak_jacobian};
  const FitResult linear = fit(make_data(d.x, d.y, d.e), {}, model, peak_start());
  const FitResult wide = fit(make_data(d.x, d.y, d.e),
                             {},
                             model,
                             peak_start(),
                             with(Method::kLevenbergMarquardt, Loss::kCauchy, 1e6));
  ASSERT_TRUE(wide.converged());
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(
        wide.parameters[i].value, linear.parameters[i].value, 1e-6 * linear.parameters[i].error);
  }
  EXPECT_NEAR(wide.objective, linear.objective, 1e-6 * linear.objective);
  // A scale that is not positive is refused.
  for (const double bad : {0.0, -1.0, kNaN, kInf}) {
    const FitResult r = fit(
        make_data(d.x, d.y, d.e), {}, model, peak_start(), with(Method::kVa05, Loss::kCauchy, bad));
    EXPECT_FALSE(r.fitted) << bad;
    EXPECT_NE(r.problem.find("loss scale"), std::string::npos) << r.problem;
  }
}

TEST(FitCoreLoss, CodesOfMethodsAndLosses) {
  EXPECT_STREQ(method_code(Method::kLevenbergMarquardt), "lm");
  EXPECT_STREQ(method_code(Method::kVa05), "va05");
  EXPECT_STREQ(loss_code(Loss::kLinear), "linear");
  EXPECT_STREQ(loss_code(Loss::kSoftL1), "soft_l1");
  EXPECT_STREQ(loss_code(Loss::kCauchy), "cauchy");
}

}  // namespace
}  // namespace fitcore
