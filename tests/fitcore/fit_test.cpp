// The fit core's fits: the reference problems through its interface, a weighted straight line
// and the chi-squared probability against closed forms, large and wide fits, ranges, fits on two
// threads, and the cases where nothing can be fitted or the data cannot determine a parameter.
#include "fitcore/fit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/nist_problems.h"
#include "tests/fitcore/fit_test_support.h"

namespace fitcore {
namespace {

namespace nist = fitpkg::nist;
using fitcore_test::inverse_diagonal;
using fitcore_test::noise;
using fitcore_test::problem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// True when a and b are the same double, bit for bit (NaN included).
bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool has_warning(const FitResult& r, const std::string& code) {
  for (const Warning& w : r.warnings) {
    if (w.code == code) return true;
  }
  return false;
}

// yc = p0 + p1 x; a third parameter, when there is one, is ignored.
void line_model(void*, int, const double p[], int n, const double x[], double yc[]) {
  for (int j = 0; j < n; ++j) yc[j] = p[0] + p[1] * x[j];
}

// ---------------------------------------------------------------------------------------------
// The reference problems, unweighted, from both published starts.

// The model of a reference problem; the context is the problem.
void nist_model(void* context, int, const double p[], int n, const double x[], double yc[]) {
  const auto& pr = *static_cast<const nist::Problem*>(context);
  nist::model_values<double>(pr.model, p, n, x, yc);
}

FitResult fit_problem(const nist::Problem& p, int start) {
  std::vector<Parameter> parameters;
  for (int k = 0; k < p.n(); ++k) {
    parameters.push_back({"b" + std::to_string(k + 1), static_cast<double>(p.start(start)[k])});
  }
  const Data data = make_data(p.x_double, p.y_double, {});
  return fit(data, {}, Model{nist_model, const_cast<nist::Problem*>(&p)}, parameters);
}

struct ReferenceCase {
  const char* problem;
  int start;
  const char* end;    // end_code of the fit
  double lre_params;  // at least this many correct digits of the worst parameter
  double lre_ssq;     // and of the sum of squares
  double sd_ratio;    // |error/certified sd - 1| at most this; 0: not compared (far from it)
};

// Measured, minus half a digit; the comment gives the measured digits, the worst relative
// difference of an error from the certified standard deviation, and the evaluations. Rows of 0
// digits end far from the certified solution: their end is what was measured, and they must
// still end at a finite sum no larger than the start's. Lanczos1's certified sum of squares is
// at the rounding level of its data, so neither its digits nor the errors it scales are
// reproducible to more than a few digits.
// clang-format off
constexpr ReferenceCase kReferenceCases[] = {
    {"Misra1a", 1, "converged", 8.6, 10.0, 1e-3},      // 9.2 / 10.5, sd 1.3e-09, 72 evaluations
    {"Misra1a", 2, "converged", 8.1, 10.0, 1e-3},      // 8.6 / 10.5, sd 4.2e-09, 30 evaluations
    {"Chwirut2", 1, "converged", 7.4, 10.5, 1e-3},     // 8.0 / 11.0, sd 4.2e-09, 34 evaluations
    {"Chwirut2", 2, "converged", 7.9, 10.5, 1e-3},     // 8.4 / 11.0, sd 1.7e-09, 42 evaluations
    {"Chwirut1", 1, "converged", 7.5, 10.5, 1e-3},     // 8.1 / 11.0, sd 2.7e-09, 48 evaluations
    {"Chwirut1", 2, "converged", 8.3, 10.5, 1e-3},     // 8.8 / 11.0, sd 6.3e-10, 60 evaluations
    {"Lanczos3", 1, "converged", 5.6, 10.1, 1e-3},     // 6.2 / 10.6, sd 7.3e-07, 331 evaluations
    {"Lanczos3", 2, "converged", 5.5, 10.1, 1e-3},     // 6.1 / 10.6, sd 9.4e-07, 162 evaluations
    {"Gauss1", 1, "converged", 9.1, 10.5, 1e-3},       // 9.7 / 11.0, sd 1.8e-09, 125 evaluations
    {"Gauss1", 2, "converged", 9.2, 10.5, 1e-3},       // 9.8 / 11.0, sd 1.6e-09, 120 evaluations
    {"Gauss2", 1, "converged", 7.9, 10.1, 1e-3},       // 8.4 / 10.6, sd 5.0e-09, 99 evaluations
    {"Gauss2", 2, "converged", 9.2, 10.1, 1e-3},       // 9.8 / 10.6, sd 1.7e-09, 106 evaluations
    {"DanWood", 1, "converged", 9.2, 10.5, 1e-3},      // 9.8 / 11.0, sd 1.8e-10, 28 evaluations
    {"DanWood", 2, "converged", 8.5, 10.5, 1e-3},      // 9.1 / 11.0, sd 7.0e-10, 38 evaluations
    {"Misra1b", 1, "converged", 7.3, 10.5, 1e-3},      // 7.8 / 11.0, sd 2.8e-08, 56 evaluations
    {"Misra1b", 2, "converged", 7.7, 10.5, 1e-3},      // 8.3 / 11.0, sd 9.3e-09, 34 evaluations
    {"Kirby2", 1, "converged", 7.2, 10.5, 1e-3},       // 7.8 / 11.0, sd 1.3e-09, 128 evaluations
    {"Kirby2", 2, "converged", 6.7, 10.5, 1e-3},       // 7.3 / 11.0, sd 2.9e-08, 96 evaluations
    {"Hahn1", 1, "converged", 6.0, 10.1, 1e-3},        // 6.6 / 10.6, sd 2.1e-08, 220 evaluations
    {"Hahn1", 2, "converged", 6.0, 10.1, 1e-3},        // 6.5 / 10.6, sd 1.2e-08, 125 evaluations
    {"MGH17", 1, "converged", 0.0, 0.0, 0},            // far: ssq 1.11 (cert. 5.5e-5), 57 evals
    {"MGH17", 2, "converged", 7.5, 10.5, 1e-3},        // 8.0 / 11.0, sd 2.7e-08, 74 evaluations
    {"Lanczos1", 1, "evaluation_limit", 0.0, 0.0, 0},  // far: ssq 6.3e-4 (cert. 1.4e-25), limit
    {"Lanczos1", 2, "converged", 10.1, 2.1, 2e-3},     // 10.6 / 2.6, sd 1.1e-03, 114 evaluations
    {"Lanczos2", 1, "converged", 6.8, 9.6, 1e-3},      // 7.3 / 10.1, sd 7.9e-08, 140 evaluations
    {"Lanczos2", 2, "converged", 6.4, 9.6, 1e-3},      // 7.0 / 10.1, sd 1.4e-07, 92 evaluations
    {"Gauss3", 1, "converged", 8.2, 10.5, 1e-3},       // 8.8 / 11.0, sd 6.6e-09, 91 evaluations
    {"Gauss3", 2, "converged", 8.1, 10.5, 1e-3},       // 8.6 / 11.0, sd 9.7e-09, 105 evaluations
    {"Misra1c", 1, "converged", 8.2, 10.5, 1e-3},      // 8.8 / 11.0, sd 3.3e-09, 33 evaluations
    {"Misra1c", 2, "converged", 7.8, 10.5, 1e-3},      // 8.4 / 11.0, sd 7.7e-09, 28 evaluations
    {"Misra1d", 1, "converged", 7.9, 10.5, 1e-3},      // 8.4 / 11.0, sd 6.6e-09, 31 evaluations
    {"Misra1d", 2, "converged", 9.1, 10.5, 1e-3},      // 9.7 / 11.0, sd 3.5e-10, 44 evaluations
    {"Roszman1", 1, "converged", 6.3, 10.5, 1e-3},     // 6.8 / 11.0, sd 2.7e-08, 83 evaluations
    {"Roszman1", 2, "converged", 6.8, 10.5, 1e-3},     // 7.4 / 11.0, sd 1.3e-08, 64 evaluations
    {"ENSO", 1, "converged", 5.4, 10.5, 1e-3},         // 5.9 / 11.0, sd 2.3e-07, 556 evaluations
    {"ENSO", 2, "converged", 5.3, 10.5, 1e-3},         // 5.8 / 11.0, sd 1.1e-07, 625 evaluations
    {"MGH09", 1, "converged", 6.5, 10.5, 1e-3},        // 7.1 / 11.0, sd 3.1e-06, 898 evaluations
    {"MGH09", 2, "converged", 6.3, 10.5, 1e-3},        // 6.9 / 11.0, sd 4.5e-08, 121 evaluations
    {"Thurber", 1, "converged", 6.9, 10.5, 1e-3},      // 7.5 / 11.0, sd 5.7e-08, 193 evaluations
    {"Thurber", 2, "converged", 6.7, 10.5, 1e-3},      // 7.2 / 11.0, sd 2.5e-07, 169 evaluations
    {"BoxBOD", 1, "not_finite", 0.0, 0.0, 0},          // far: overflow; ssq 4.1e4 (cert. 1168)
    {"BoxBOD", 2, "converged", 7.7, 9.9, 1e-3},        // 8.3 / 10.4, sd 5.6e-09, 70 evaluations
    {"Rat42", 1, "converged", 8.4, 10.5, 1e-3},        // 8.9 / 11.0, sd 2.9e-09, 73 evaluations
    {"Rat42", 2, "converged", 8.2, 10.5, 1e-3},        // 8.8 / 11.0, sd 2.9e-09, 44 evaluations
    {"MGH10", 1, "converged", 7.4, 10.5, 1e-3},        // 8.0 / 11.0, sd 5.6e-05, 577 evaluations
    {"MGH10", 2, "converged", 7.0, 10.5, 1e-3},        // 7.6 / 11.0, sd 1.6e-08, 86 evaluations
    {"Eckerle4", 1, "converged", 9.4, 10.2, 1e-3},     // 9.9 / 10.7, sd 1.4e-07, 1133 evaluations
    {"Eckerle4", 2, "converged", 8.5, 10.2, 1e-3},     // 9.1 / 10.7, sd 1.1e-07, 58 evaluations
    {"Rat43", 1, "converged", 0.0, 0.0, 0},            // far: ssq 1.08e6 (cert. 8786), 34 evals
    {"Rat43", 2, "converged", 6.3, 10.5, 1e-3},        // 6.8 / 11.0, sd 9.2e-08, 96 evaluations
    {"Bennett5", 1, "converged", 6.0, 10.5, 1e-3},     // 6.5 / 11.0, sd 4.0e-07, 25 evaluations
    {"Bennett5", 2, "converged", 4.8, 10.5, 1e-3},     // 5.3 / 11.0, sd 6.8e-06, 74 evaluations
};
// clang-format on

class FitCoreReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(FitCoreReference, ReachesTheMeasuredDigitsAndTheCertifiedErrors) {
  const ReferenceCase& c = GetParam();
  const nist::Problem& p = problem(c.problem);
  const FitResult r = fit_problem(p, c.start);
  ASSERT_TRUE(r.fitted) << r.problem;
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
  measured << "measured " << lre_b << " / " << lre_s << ", sd " << sd_ratio << ", ssq "
           << r.sum_of_squares << ", " << r.evaluations << " evaluations, end " << end_code(r.end);
  EXPECT_STREQ(end_code(r.end), c.end) << measured.str();
  EXPECT_TRUE(std::isfinite(r.sum_of_squares)) << measured.str();
  EXPECT_LE(r.sum_of_squares, r.start_sum_of_squares) << measured.str();
  EXPECT_EQ(r.points_in_use, p.m());
  EXPECT_EQ(r.degrees_of_freedom, p.m() - p.n());
  EXPECT_FALSE(r.have_errors);
  EXPECT_TRUE(std::isnan(r.reduced_chi_squared));
  EXPECT_GE(lre_b, c.lre_params) << measured.str();
  EXPECT_GE(lre_s, c.lre_ssq) << measured.str();
  if (c.sd_ratio > 0.0) {
    EXPECT_LE(sd_ratio, c.sd_ratio) << measured.str();
  }
}

INSTANTIATE_TEST_SUITE_P(,
                         FitCoreReference,
                         ::testing::ValuesIn(kReferenceCases),
                         [](const ::testing::TestParamInfo<ReferenceCase>& row) {
                           return std::string(row.param.problem) + "_start" +
                                  std::to_string(row.param.start);
                         });

// ---------------------------------------------------------------------------------------------
// A straight line with errors against its closed form.

// The probability of a chi-squared above x by the finite sums of whole and half-whole degrees:
// for an even dof = 2k, exp(-x/2) sum_{i<k} (x/2)^i / i!; for an odd dof = 2k + 1,
// erfc(sqrt(x/2)) + sqrt(2/pi) exp(-x/2) sum_{i=1..k} x^(i-1/2) / (1 3 5 ... (2i-1)). The terms
// are formed in logarithms so that a large dof neither overflows nor underflows.
double closed_form_probability(double chi2, int dof) {
  const double h = 0.5 * chi2;
  double sum = 0.0;
  if (dof % 2 == 0) {
    double log_term = -h;
    for (int i = 0; i < dof / 2; ++i) {
      if (i > 0) log_term += std::log(h) - std::log(static_cast<double>(i));
      sum += std::exp(log_term);
    }
  } else {
    sum = std::erfc(std::sqrt(h));
    double log_term = 0.5 * std::log(2.0 / std::numbers::pi) - h + 0.5 * std::log(chi2);
    for (int i = 1; i <= dof / 2; ++i) {
      if (i > 1) log_term += std::log(chi2) - std::log(2.0 * i - 1.0);
      sum += std::exp(log_term);
    }
  }
  return sum;
}

struct LineCase {
  int points;
  bool slope_fixed;  // the slope fixed at a value away from the best one
  bool flat;         // data whose best slope is 0 to rounding, fitted from a slope of -0.5
};

class FitCoreLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(FitCoreLine, MatchesTheClosedFormWeightedSolution) {
  const LineCase& c = GetParam();
  std::vector<double> x, y, e;
  for (int j = 0; j < c.points; ++j) {
    x.push_back(0.9 * j - 2.0);
    e.push_back(0.05 * (1 + j % 3));
    y.push_back(1.25 - 0.6 * x.back() + 1.3 * e.back() * noise(j));
  }
  double s = 0, sx = 0, sxx = 0, sy = 0, sxy = 0;
  auto sums = [&] {
    s = sx = sxx = sy = sxy = 0;
    for (int j = 0; j < c.points; ++j) {
      const double w = 1.0 / (e[j] * e[j]);
      s += w;
      sx += w * x[j];
      sxx += w * x[j] * x[j];
      sy += w * y[j];
      sxy += w * x[j] * y[j];
    }
  };
  sums();
  if (c.flat) {
    const double slope = (s * sxy - sx * sy) / (s * sxx - sx * sx);
    for (int j = 0; j < c.points; ++j) y[j] -= slope * x[j];
    sums();
  }
  const double fixed_b = -0.5;
  const double delta = s * sxx - sx * sx;
  const double b = c.slope_fixed ? fixed_b : (s * sxy - sx * sy) / delta;
  const double a = c.slope_fixed ? (sy - fixed_b * sx) / s : (sxx * sy - sx * sxy) / delta;
  const double var_a = c.slope_fixed ? 1.0 / s : sxx / delta;
  const double var_b = s / delta;
  const double cov_ab = -sx / delta;
  double chi2 = 0;
  for (int j = 0; j < c.points; ++j) {
    const double r = (a + b * x[j] - y[j]) / e[j];
    chi2 += r * r;
  }
  const int dof = c.points - (c.slope_fixed ? 1 : 2);

  const Parameter parameters[] = {{"a", 1.0, true}, {"b", fixed_b, !c.slope_fixed}};
  const FitResult r = fit(make_data(x, y, e), {}, Model{line_model, nullptr}, parameters);
  ASSERT_TRUE(r.converged()) << r.problem << " " << end_code(r.end);
  const ParameterResult& pa = r.parameters[0];
  const ParameterResult& pb = r.parameters[1];
  // Values agree to 1e-9 of their magnitude or, near 0, to 1e-7 of their error (the flat slope
  // measured 1.2e-8 of it).
  EXPECT_NEAR(pa.value, a, std::max(1e-9 * std::fabs(a), 1e-7 * std::sqrt(var_a)));
  EXPECT_NEAR(pa.error_unscaled, std::sqrt(var_a), 1e-9 * std::sqrt(var_a));
  EXPECT_NEAR(pa.error, std::sqrt(var_a * chi2 / dof), 1e-9 * std::sqrt(var_a * chi2 / dof));
  if (c.slope_fixed) {
    EXPECT_FALSE(pb.free);
    EXPECT_TRUE(same(pb.value, fixed_b));  // untouched, not merely close
    EXPECT_EQ(r.free_parameters, std::vector<int>{0});
    EXPECT_EQ(r.covariance.size(), 1u);
  } else {
    EXPECT_NEAR(pb.value, b, std::max(1e-9 * std::fabs(b), 1e-7 * std::sqrt(var_b)));
    EXPECT_NEAR(pb.error_unscaled, std::sqrt(var_b), 1e-9 * std::sqrt(var_b));
    EXPECT_NEAR(pb.error, std::sqrt(var_b * chi2 / dof), 1e-9 * std::sqrt(var_b * chi2 / dof));
    ASSERT_EQ(r.covariance.size(), 4u);
    const double cov = cov_ab * chi2 / dof;
    EXPECT_NEAR(r.covariance[1], cov, 1e-9 * std::fabs(cov));
    EXPECT_NEAR(r.covariance[2], cov, 1e-9 * std::fabs(cov));
    const double corr = cov_ab / std::sqrt(var_a * var_b);
    EXPECT_NEAR(r.correlation[1], corr, 1e-9);
    EXPECT_EQ(r.correlation[0], 1.0);
  }
  EXPECT_TRUE(r.have_errors);
  EXPECT_EQ(r.points_in_use, c.points);
  EXPECT_EQ(r.degrees_of_freedom, dof);
  EXPECT_NEAR(r.sum_of_squares, chi2, 1e-12 * chi2);
  EXPECT_NEAR(r.reduced_chi_squared, chi2 / dof, 1e-12 * chi2 / dof);
  const double q = closed_form_probability(chi2, dof);
  EXPECT_NEAR(r.probability, q, 1e-10 * q);
}

// 4 points leave 2 degrees of freedom, where Q = exp(-chi2/2); a fixed slope leaves one more.
INSTANTIATE_TEST_SUITE_P(,
                         FitCoreLine,
                         ::testing::Values(LineCase{4, false, false},
                                           LineCase{10, false, false},
                                           LineCase{26, false, false},
                                           LineCase{10, true, false},
                                           LineCase{11, true, false},
                                           LineCase{10, false, true}),
                         [](const ::testing::TestParamInfo<LineCase>& row) {
                           return std::to_string(row.param.points) + "_points" +
                                  (row.param.slope_fixed ? "_slope_fixed" : "") +
                                  (row.param.flat ? "_flat" : "");
                         });

struct ProbabilityCase {
  double chi2;
  int dof;
  double expected;
  double tolerance;  // relative
};

TEST(FitCoreProbability, AgreesWithClosedFormsAndTheFiniteSum) {
  auto erfc_half = [](double x) { return std::erfc(std::sqrt(0.5 * x)); };
  auto dof3 = [&erfc_half](double x) {
    return erfc_half(x) + std::sqrt(2.0 * x / std::numbers::pi) * std::exp(-0.5 * x);
  };
  auto sum = closed_form_probability;
  // Both branches of the incomplete gamma function (x/2 below and above dof/2 + 1), tails, and
  // degrees of freedom in the thousands, where a chi-squared of dof has Q a little below 1/2.
  const ProbabilityCase cases[] = {
      {0.5, 2, std::exp(-0.25), 1e-13},
      {3.0, 2, std::exp(-1.5), 1e-13},
      {20.0, 2, std::exp(-10.0), 1e-13},
      {1400.0, 2, std::exp(-700.0), 1e-12},
      {0.1, 1, erfc_half(0.1), 1e-13},
      {1.0, 1, erfc_half(1.0), 1e-13},
      {4.0, 1, erfc_half(4.0), 1e-13},
      {60.0, 1, erfc_half(60.0), 1e-11},
      {2.0, 3, dof3(2.0), 1e-13},
      {9.0, 3, dof3(9.0), 1e-13},
      {7.0, 9, sum(7.0, 9), 1e-13},
      {40.0, 9, sum(40.0, 9), 1e-12},
      {5.0, 8, sum(5.0, 8), 1e-13},
      {30.0, 8, sum(30.0, 8), 1e-12},
      {10000.0, 10000, sum(10000.0, 10000), 1e-9},
      {10300.0, 10000, sum(10300.0, 10000), 1e-9},
      {199000.0, 200000, sum(199000.0, 200000), 1e-8},
      {5001.0, 5001, sum(5001.0, 5001), 1e-9},
      {0.0, 5, 1.0, 0.0},
  };
  for (const ProbabilityCase& c : cases) {
    EXPECT_NEAR(chi_squared_probability(c.chi2, c.dof), c.expected, c.tolerance * c.expected)
        << "chi2 " << c.chi2 << ", dof " << c.dof;
  }
  EXPECT_NEAR(chi_squared_probability(10000.0, 10000), 0.4981, 1e-3);
  EXPECT_TRUE(std::isnan(chi_squared_probability(1.0, 0)));
  EXPECT_TRUE(std::isnan(chi_squared_probability(1.0, -3)));
  EXPECT_TRUE(std::isnan(chi_squared_probability(std::nan(""), 4)));
  EXPECT_TRUE(std::isnan(chi_squared_probability(kInf, 4)));
}

// ---------------------------------------------------------------------------------------------
// Large fits: many points, many parameters, and fits over ranges.

// p0 exp(-((x - p1)/p2)^2 / 2) + p3 + p4 x: a Gaussian on a line.
void peak_on_line(void*, int, const double p[], int n, const double x[], double yc[]) {
  for (int j = 0; j < n; ++j) {
    const double t = (x[j] - p[1]) / p[2];
    yc[j] = p[0] * std::exp(-0.5 * t * t) + p[3] + p[4] * x[j];
  }
}

TEST(FitCoreLarge, AHundredThousandPointsReachTheGeneratingParameters) {
  constexpr int kPoints = 100000;
  constexpr double kTruth[] = {20.0, 3.0, 4.0, 2.0, 0.03};
  constexpr double kSigma = 0.5;
  std::vector<double> x(kPoints), y(kPoints), e(kPoints, kSigma);
  for (int j = 0; j < kPoints; ++j) {
    x[j] = -50.0 + 100.0 * j / (kPoints - 1);
    peak_on_line(nullptr, 5, kTruth, 1, &x[j], &y[j]);
    y[j] += kSigma * noise(j);
  }
  const Parameter parameters[] = {
      {"height", 15.0}, {"centre", 2.0}, {"sigma", 5.0}, {"flat", 1.0}, {"slope", 0.01}};
  const FitResult r = fit(make_data(x, y, e), {}, Model{peak_on_line, nullptr}, parameters);
  ASSERT_TRUE(r.converged()) << end_code(r.end);
  EXPECT_EQ(r.points_in_use, kPoints);
  // Measured: every parameter within 1.6 standard errors of its generating value.
  for (std::size_t i = 0; i < 5; ++i) {
    const ParameterResult& p = r.parameters[i];
    EXPECT_TRUE(std::isfinite(p.error) && p.error > 0.0) << p.name;
    EXPECT_LT(std::fabs(p.value - kTruth[i]), 3.0 * p.error) << p.name << " " << p.value;
  }
  // The noise has the variance of the errors: chi-squared/dof near 1 (sd sqrt(2/dof) = 0.0045).
  EXPECT_NEAR(r.reduced_chi_squared, 1.0, 0.02);
  EXPECT_TRUE(r.warnings.empty());
}

// A parabola with a bump, over 0..99 at whole x.
struct RangeData {
  std::vector<double> x, y, e;
};

RangeData range_data() {
  RangeData d;
  for (int j = 0; j < 100; ++j) {
    d.x.push_back(j);
    d.e.push_back(0.2 + 0.01 * j);
    d.y.push_back(4.0 + 0.3 * j - 0.002 * j * j + d.e.back() * noise(j));
  }
  return d;
}

void parabola(void*, int, const double p[], int n, const double x[], double yc[]) {
  for (int j = 0; j < n; ++j) yc[j] = p[0] + p[1] * x[j] + p[2] * x[j] * x[j];
}

TEST(FitCoreRanges, UseExactlyThePointsInThemAndNothingElse) {
  const Range ranges[] = {{10.0, 30.0}, {70.0, 60.0}};  // the second in reverse order
  const Parameter parameters[] = {{"a", 1.0}, {"b", 0.1}, {"c", -0.001}};
  const Model model{parabola, nullptr};
  const RangeData d = range_data();
  const FitResult r = fit(make_data(d.x, d.y, d.e), ranges, model, parameters);
  ASSERT_TRUE(r.converged());
  EXPECT_EQ(r.points_total, 100);
  EXPECT_EQ(r.points_in_use, 21 + 11);  // both ends of both ranges are in
  EXPECT_EQ(r.x_low, 10.0);
  EXPECT_EQ(r.x_high, 70.0);
  EXPECT_EQ(r.degrees_of_freedom, 32 - 3);

  // Points outside changed wildly (even to values that are not finite) change nothing.
  RangeData wild = d;
  for (std::size_t j = 0; j < wild.x.size(); ++j) {
    if (!in_ranges(wild.x[j], ranges)) wild.y[j] = j % 3 == 0 ? kNaN : (j % 2 ? 1e9 : -1e12);
  }
  const FitResult w = fit(make_data(wild.x, wild.y, wild.e), ranges, model, parameters);
  // The points in the ranges alone, without ranges, give the same fit too.
  RangeData in;
  for (std::size_t j = 0; j < d.x.size(); ++j) {
    if (!in_ranges(d.x[j], ranges)) continue;
    in.x.push_back(d.x[j]);
    in.y.push_back(d.y[j]);
    in.e.push_back(d.e[j]);
  }
  const FitResult alone = fit(make_data(in.x, in.y, in.e), {}, model, parameters);
  for (const FitResult* other : {&w, &alone}) {
    ASSERT_TRUE(other->fitted);
    EXPECT_EQ(other->evaluations, r.evaluations);
    EXPECT_TRUE(same(other->sum_of_squares, r.sum_of_squares));
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(same(other->parameters[i].value, r.parameters[i].value)) << i;
      EXPECT_TRUE(same(other->parameters[i].error, r.parameters[i].error)) << i;
    }
  }
}

// sum_k p_k B_k(x) with B_k the hat function of the knot k (1 at x = k, 0 from k - 1 and k + 1
// on): each parameter touches the points within 1 of its knot.
void hat_functions(void*, int npar, const double p[], int n, const double x[], double yc[]) {
  for (int j = 0; j < n; ++j) {
    const int k = static_cast<int>(x[j]);
    const double f = x[j] - k;
    yc[j] = p[k] * (1.0 - f) + (k + 1 < npar ? p[k + 1] * f : 0.0);
  }
}

TEST(FitCoreLarge, TwoHundredFiftyParametersFitAndFixedOnesStayPut) {
  constexpr int kParameters = 250;
  constexpr int kPerKnot = 4;
  std::vector<double> truth(kParameters);
  for (int k = 0; k < kParameters; ++k) truth[k] = 2.0 + std::sin(0.7 * k);
  std::vector<double> x, y;
  for (int j = 0; j <= (kParameters - 1) * kPerKnot; ++j) {
    x.push_back(static_cast<double>(j) / kPerKnot);
    y.push_back(0.0);
    hat_functions(nullptr, kParameters, truth.data(), 1, &x.back(), &y.back());
  }
  // Every tenth fixed at its true value, the others free from 1.
  std::vector<Parameter> parameters;
  for (int k = 0; k < kParameters; ++k) {
    const bool fixed = k % 10 == 3;
    parameters.push_back({"p" + std::to_string(k), fixed ? truth[k] : 1.0, !fixed});
  }
  FitOptions options;
  options.max_evaluations = 20000;  // the first Jacobian alone takes 225
  const FitResult r =
      fit(make_data(x, y, {}), {}, Model{hat_functions, nullptr}, parameters, options);
  ASSERT_TRUE(r.converged()) << end_code(r.end);
  ASSERT_EQ(r.free_parameters.size(), 225u);
  EXPECT_EQ(r.covariance.size(), 225u * 225u);
  for (int k = 0; k < kParameters; ++k) {
    const ParameterResult& p = r.parameters[static_cast<std::size_t>(k)];
    if (p.free) {
      EXPECT_NEAR(p.value, truth[k], 1e-9) << p.name;
      EXPECT_TRUE(std::isfinite(p.error)) << p.name;
    } else {
      EXPECT_TRUE(same(p.value, truth[k])) << p.name;
    }
  }
  EXPECT_LT(r.sum_of_squares, 1e-20);
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front().text;
}

// ---------------------------------------------------------------------------------------------
// Two fits at once.

// Everything a fit leaves, bit for bit.
void expect_same_result(const FitResult& a, const FitResult& b) {
  EXPECT_EQ(a.fitted, b.fitted);
  EXPECT_EQ(a.end, b.end);
  EXPECT_EQ(a.evaluations, b.evaluations);
  EXPECT_EQ(a.restarts, b.restarts);
  EXPECT_TRUE(same(a.start_sum_of_squares, b.start_sum_of_squares));
  EXPECT_TRUE(same(a.sum_of_squares, b.sum_of_squares));
  EXPECT_TRUE(same(a.probability, b.probability));
  ASSERT_EQ(a.parameters.size(), b.parameters.size());
  for (std::size_t i = 0; i < a.parameters.size(); ++i) {
    EXPECT_TRUE(same(a.parameters[i].value, b.parameters[i].value)) << i;
    EXPECT_TRUE(same(a.parameters[i].error, b.parameters[i].error)) << i;
    EXPECT_TRUE(same(a.parameters[i].error_unscaled, b.parameters[i].error_unscaled)) << i;
  }
  ASSERT_EQ(a.covariance.size(), b.covariance.size());
  for (std::size_t i = 0; i < a.covariance.size(); ++i) {
    EXPECT_TRUE(same(a.covariance[i], b.covariance[i])) << i;
    EXPECT_TRUE(same(a.correlation[i], b.correlation[i])) << i;
  }
  ASSERT_EQ(a.warnings.size(), b.warnings.size());
  for (std::size_t i = 0; i < a.warnings.size(); ++i)
    EXPECT_EQ(a.warnings[i].text, b.warnings[i].text);
}

TEST(FitCoreThreads, TwoFitsAtOnceGiveTheResultsOfTheSameFitsInTurn) {
  // Each fit has a context of its own: a reference problem, and a peak with errors.
  nist::Problem gauss = problem("Gauss3");
  const RangeData d = range_data();
  const Parameter parabola_start[] = {{"a", 1.0}, {"b", 0.1}, {"c", -0.001}};
  auto first = [&gauss] { return fit_problem(gauss, 1); };
  auto second = [&d, &parabola_start] {
    return fit(make_data(d.x, d.y, d.e), {}, Model{parabola, nullptr}, parabola_start);
  };
  const FitResult a = first();
  const FitResult b = second();
  FitResult ta, tb;
  std::thread one([&] { ta = first(); });
  std::thread two([&] { tb = second(); });
  one.join();
  two.join();
  ASSERT_TRUE(a.converged());
  ASSERT_TRUE(b.converged());
  expect_same_result(a, ta);
  expect_same_result(b, tb);
}

// ---------------------------------------------------------------------------------------------
// Nothing to fit, and what the data cannot determine.

void not_finite_model(void*, int, const double[], int n, const double[], double yc[]) {
  for (int j = 0; j < n; ++j) yc[j] = kNaN;
}

struct NotFittedCase {
  const char* what;
  Data data;
  std::vector<Range> ranges;
  ModelFn model;
  std::vector<Parameter> parameters;
  const char* problem_word;  // a word of the problem text
  FitOptions options = {};
};

// Options with one control changed.
template <class Set>
FitOptions options_with(Set set) {
  FitOptions o;
  set(o);
  return o;
}

TEST(FitCoreEdges, NothingIsFittedWithAProblemText) {
  const std::vector<double> x = {0, 1, 2, 3, 4}, y = {1, 3, 5, 7, 9.5};
  const Data plain = make_data(x, y, {});
  const std::vector<Parameter> two = {{"a", 1.0}, {"b", 1.0}};
  Data unequal = plain;  // filled by hand: one y and one error short, an error of 0
  unequal.y.pop_back();
  unequal.e = {1.0, 0.0, 1.0};
  const NotFittedCase cases[] = {
      {"no points in use", plain, {{10.0, 20.0}}, line_model, two, "no points"},
      {"as many points as free parameters", plain, {{0.0, 1.0}}, line_model, two, "points"},
      {"fewer points than free parameters",
       make_data(x, y, {}),
       {{0.0, 0.0}},
       line_model,
       two,
       "points"},
      {"only two points with usable errors", unequal, {}, line_model, two, "points"},
      {"a start that is NaN", plain, {}, line_model, {{"a", kNaN}, {"b", 1.0}}, "start"},
      {"a fixed start that is infinite",
       plain,
       {},
       line_model,
       {{"a", 1.0}, {"b", kInf, false}},
       "start"},
      {"a model that is NaN everywhere", plain, {}, not_finite_model, two, "not finite"},
      {"a NaN model with nothing free",
       plain,
       {},
       not_finite_model,
       {{"a", 1.0, false}},
       "not finite"},
      {"no model", plain, {}, nullptr, two, "model"},
      // Controls that cannot make a fit are refused in every build, whichever method would run.
      {"no evaluation allowed",
       plain,
       {},
       line_model,
       two,
       "evaluation",
       options_with([](FitOptions& o) { o.max_evaluations = 0; })},
      {"a negative restart count",
       plain,
       {},
       line_model,
       two,
       "restart",
       options_with([](FitOptions& o) { o.max_restarts = -1; })},
      {"a difference step of 0",
       plain,
       {},
       line_model,
       two,
       "step",
       options_with([](FitOptions& o) { o.relative_step = 0.0; })},
      {"a longest step that is NaN",
       plain,
       {},
       line_model,
       two,
       "step",
       options_with([](FitOptions& o) { o.max_step = kNaN; })},
      {"a negative accuracy",
       plain,
       {},
       line_model,
       two,
       "accuracy",
       options_with([](FitOptions& o) { o.accuracy = -1e-16; })},
      {"an accuracy that is infinite",
       plain,
       {},
       line_model,
       two,
       "accuracy",
       options_with([](FitOptions& o) { o.accuracy = kInf; })},
      {"a method that is not known",
       plain,
       {},
       line_model,
       two,
       "method",
       options_with([](FitOptions& o) { o.method = static_cast<Method>(7); })},
  };
  for (const NotFittedCase& c : cases) {
    const FitResult r = fit(c.data, c.ranges, Model{c.model, nullptr}, c.parameters, c.options);
    EXPECT_FALSE(r.fitted) << c.what;
    EXPECT_FALSE(r.converged()) << c.what;
    EXPECT_NE(r.problem.find(c.problem_word), std::string::npos) << c.what << ": " << r.problem;
    const std::vector<std::string> lines = verdict_lines(r);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0], " FIT NOT MADE: " + r.problem) << c.what;
  }
  // A model that is not finite at the start ends as not finite.
  EXPECT_EQ(fit(plain, {}, Model{not_finite_model, nullptr}, two).end, FitEnd::kNonFinite);
  // Fixing a parameter leaves enough points for the free one.
  const Range two_points[] = {{0.0, 1.0}};
  const Parameter one_free[] = {{"a", 1.0}, {"b", 2.0, false}};
  const FitResult r = fit(plain, two_points, Model{line_model, nullptr}, one_free);
  EXPECT_TRUE(r.converged()) << r.problem;
  EXPECT_EQ(r.degrees_of_freedom, 1);
}

TEST(FitCoreEdges, MakeDataSkipsAndCountsErrorsThatAreNotPositiveAndFinite) {
  const double x[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const double y[] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  const double e[] = {1.0, 0.0, -2.0, kNaN, kInf, -kInf, 1e-300, 0.5, -0.0};
  const Data d = make_data(x, y, e);
  EXPECT_EQ(d.bad_errors, 6);
  EXPECT_EQ(d.x, (std::vector<double>{0, 6, 7}));
  EXPECT_EQ(d.y, (std::vector<double>{10, 16, 17}));
  EXPECT_EQ(d.e, (std::vector<double>{1.0, 1e-300, 0.5}));
  EXPECT_TRUE(d.has_errors());
  // Errors that run out count as missing; no errors at all keep every point.
  const Data short_errors = make_data(x, y, std::span<const double>(e, 1));
  EXPECT_EQ(short_errors.size(), 1u);
  EXPECT_EQ(short_errors.bad_errors, 8);
  const Data none = make_data(x, y, {});
  EXPECT_EQ(none.size(), 9u);
  EXPECT_EQ(none.bad_errors, 0);
  EXPECT_FALSE(none.has_errors());
}

// A weighted line with one parameter more than the model uses.
struct LineWithErrors {
  std::vector<double> x, y, e;
  double var_a = 0, var_b = 0;  // the closed-form unscaled variances of a and b
};

LineWithErrors line_with_errors() {
  LineWithErrors d;
  double s = 0, sx = 0, sxx = 0;
  for (int j = 0; j < 20; ++j) {
    d.x.push_back(j);
    d.e.push_back(0.1 + 0.02 * (j % 4));
    d.y.push_back(-0.5 + 3.0 * j + d.e.back() * noise(j + 100));
    const double w = 1.0 / (d.e.back() * d.e.back());
    s += w;
    sx += w * j;
    sxx += w * j * j;
  }
  d.var_a = sxx / (s * sxx - sx * sx);
  d.var_b = s / (s * sxx - sx * sx);
  return d;
}

TEST(FitCoreEdges, AParameterTheModelIgnoresGetsAnInfiniteError) {
  const LineWithErrors d = line_with_errors();
  for (const double c0 : {2.0, 0.0, -7.5}) {
    const Parameter parameters[] = {{"a", 1.0}, {"b", 1.0}, {"c", c0}};
    const FitResult r = fit(make_data(d.x, d.y, d.e), {}, Model{line_model, nullptr}, parameters);
    ASSERT_TRUE(r.converged()) << c0;
    const ParameterResult& c = r.parameters[2];
    EXPECT_TRUE(same(c.value, c0)) << "it has nothing to move it: " << c.value;
    EXPECT_EQ(c.error, kInf);
    EXPECT_EQ(c.error_unscaled, kInf);
    // The others keep the errors of the line on its own.
    EXPECT_NEAR(r.parameters[0].error_unscaled, std::sqrt(d.var_a), 1e-9 * std::sqrt(d.var_a));
    EXPECT_NEAR(r.parameters[1].error_unscaled, std::sqrt(d.var_b), 1e-9 * std::sqrt(d.var_b));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(r.correlation[i * 3 + 2])) << i;
    ASSERT_EQ(r.warnings.size(), 1u) << c0;
    EXPECT_EQ(r.warnings[0].code, "UNDETERMINED");
    EXPECT_NE(r.warnings[0].text.find("PARAMETER c "), std::string::npos) << r.warnings[0].text;
  }
}

struct DependentCase {
  const char* what;
  ModelFn model;
  int npar;
  double a0;
};

TEST(FitCoreEdges, ParametersOnlyTheirCombinationDeterminesAreFlagged) {
  std::vector<double> x, y;
  for (int j = 0; j < 50; ++j) {
    x.push_back(0.37 * j + 1.0);
    y.push_back(3.0 * std::sin(x.back()) + std::exp(0.1 * x.back()) + 0.1 * noise(j));
  }
  const DependentCase cases[] = {
      {"a b x",
       [](void*, int, const double p[], int n, const double xx[], double yc[]) {
         for (int j = 0; j < n; ++j) yc[j] = p[0] * p[1] * xx[j];
       },
       2,
       1.5},
      {"a b x from a small a",
       [](void*, int, const double p[], int n, const double xx[], double yc[]) {
         for (int j = 0; j < n; ++j) yc[j] = p[0] * p[1] * xx[j];
       },
       2,
       1e-3},
      {"exp(a + b + x/10)",
       [](void*, int, const double p[], int n, const double xx[], double yc[]) {
         for (int j = 0; j < n; ++j) yc[j] = std::exp(p[0] + p[1] + 0.1 * xx[j]);
       },
       2,
       1.5},
      {"a b sin x + c",
       [](void*, int, const double p[], int n, const double xx[], double yc[]) {
         for (int j = 0; j < n; ++j) yc[j] = p[0] * p[1] * std::sin(xx[j]) + p[2];
       },
       3,
       0.37},
      {"(a + b) sin x + c x",
       [](void*, int, const double p[], int n, const double xx[], double yc[]) {
         for (int j = 0; j < n; ++j) yc[j] = (p[0] + p[1]) * std::sin(xx[j]) + p[2] * xx[j];
       },
       3,
       123.0},
  };
  for (const DependentCase& c : cases) {
    const Parameter parameters[] = {{"a", c.a0}, {"b", 2.1}, {"c", 0.3}};
    const FitResult r =
        fit(make_data(x, y, {}),
            {},
            Model{c.model, nullptr},
            std::span<const Parameter>(parameters, static_cast<std::size_t>(c.npar)));
    ASSERT_TRUE(r.fitted) << c.what;
    const bool a_infinite = std::isinf(r.parameters[0].error);
    const bool b_infinite = std::isinf(r.parameters[1].error);
    EXPECT_TRUE(a_infinite != b_infinite) << c.what << ": one of the two is dependent, "
                                          << r.parameters[0].error << " " << r.parameters[1].error;
    EXPECT_TRUE(has_warning(r, "UNDETERMINED") || has_warning(r, "CORRELATED")) << c.what;
    if (c.npar == 3) {
      EXPECT_TRUE(std::isfinite(r.parameters[2].error)) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A narrow line far from x = 0, from a rough start.

constexpr double kLn2 = std::numbers::ln2;

struct NarrowShape {
  int lorentzian;  // 0: Gaussian, 1: Lorentzian
};

// p3 + p0 g((x - p1)/p2), g of half width 1 at half height.
void narrow_line(void* context, int, const double p[], int n, const double x[], double yc[]) {
  const bool lorentzian = static_cast<const NarrowShape*>(context)->lorentzian != 0;
  for (int j = 0; j < n; ++j) {
    const double t = (x[j] - p[1]) / p[2];
    yc[j] = p[3] + p[0] * (lorentzian ? 1.0 / (1.0 + t * t) : std::exp(-kLn2 * t * t));
  }
}

// Derivatives of the model in its four parameters at x.
void narrow_line_gradient(bool lorentzian, const double p[], double x, double g[4]) {
  const double t = (x - p[1]) / p[2];
  const double shape = lorentzian ? 1.0 / (1.0 + t * t) : std::exp(-kLn2 * t * t);
  const double dshape_dt = lorentzian ? -2.0 * t * shape * shape : -2.0 * kLn2 * t * shape;
  g[0] = shape;
  g[1] = p[0] * dshape_dt * (-1.0 / p[2]);
  g[2] = p[0] * dshape_dt * (-t / p[2]);
  g[3] = 1.0;
}

class FitCoreNarrowLine : public ::testing::TestWithParam<NarrowShape> {};

TEST_P(FitCoreNarrowLine, ConvergesFromARoughStartAndFromABackgroundOfZero) {
  NarrowShape shape = GetParam();
  const double truth[] = {900.0, 520.0, 2.0, 40.0};
  std::vector<double> x, y, e;
  for (int j = 0; j < 200; ++j) {
    x.push_back(490.0 + 60.0 * j / 199.0);
    double yt = 0.0;
    narrow_line(&shape, 4, truth, 1, &x.back(), &yt);
    e.push_back(std::sqrt(yt));  // counting errors
    y.push_back(yt + e.back() * noise(j + 7));
  }
  const Data data = make_data(x, y, e);
  const Model model{narrow_line, &shape};
  const Parameter rough[] = {{"h", 800.0}, {"c", 519.0}, {"w", 2.5}, {"a", 30.0}};
  const Parameter from_zero[] = {{"h", 800.0}, {"c", 519.0}, {"w", 2.5}, {"a", 0.0}};
  const FitResult r = fit(data, {}, model, rough);
  const FitResult z = fit(data, {}, model, from_zero);
  ASSERT_TRUE(r.converged()) << end_code(r.end);
  ASSERT_TRUE(z.converged()) << end_code(z.end);
  // The errors from the Jacobian by differences agree with those of the exact derivatives.
  std::vector<double> normal(16, 0.0);
  double p[4];
  for (int i = 0; i < 4; ++i) p[i] = r.parameters[static_cast<std::size_t>(i)].value;
  for (std::size_t j = 0; j < x.size(); ++j) {
    double g[4];
    narrow_line_gradient(shape.lorentzian != 0, p, x[j], g);
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b)
        normal[static_cast<std::size_t>(a * 4 + b)] += g[a] * g[b] / (e[j] * e[j]);
    }
  }
  const std::vector<double> variance = inverse_diagonal(normal, 4);
  // Measured: every parameter within 1.2 standard errors of its generating value; errors within
  // 7e-7 of those of the exact derivatives; the two ends within 5e-8 of an error of each other.
  for (std::size_t i = 0; i < 4; ++i) {
    const ParameterResult& q = r.parameters[i];
    EXPECT_LT(std::fabs(q.value - truth[i]), 3.0 * q.error) << q.name << " " << q.value;
    EXPECT_NEAR(q.error_unscaled, std::sqrt(variance[i]), 1e-5 * std::sqrt(variance[i])) << q.name;
    // The background from 0 ends at the same minimum.
    EXPECT_NEAR(z.parameters[i].value, q.value, 1e-5 * q.error) << q.name;
  }
  EXPECT_NEAR(z.sum_of_squares, r.sum_of_squares, 1e-9 * r.sum_of_squares);
  EXPECT_TRUE(r.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(,
                         FitCoreNarrowLine,
                         ::testing::Values(NarrowShape{0}, NarrowShape{1}),
                         [](const ::testing::TestParamInfo<NarrowShape>& row) {
                           return std::string(row.param.lorentzian ? "Lorentzian" : "Gaussian");
                         });

}  // namespace
}  // namespace fitcore
