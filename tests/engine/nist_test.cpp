// Accuracy of ftva05 on the reference problems with certified results, and the reader and
// models that the accuracy figures rest on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/nist_problems.h"
#include "tests/engine/reference_problem.h"

namespace fitpkg::nist {
namespace {

std::string data_path(const std::string& name) {
  return std::string(VELMOR_TEST_DATA) + "/nist/" + name + ".dat";
}

// Each problem is read once for the whole run.
const Problem& problem(const std::string& name) { return reference_problem(name); }

double worst_parameter_lre(const Problem& p, const std::vector<float>& b) {
  double worst = 11.0;
  for (int k = 0; k < p.n(); ++k) {
    worst = std::min(worst, log_relative_error(static_cast<double>(b[k]), p.certified[k]));
  }
  return worst;
}

TEST(NistReader, ReadsEveryPartOfAProblemFile) {
  const Problem& p = problem("Misra1a");
  EXPECT_EQ(p.name, "Misra1a");
  EXPECT_EQ(p.model, Model::kMisra1a);
  ASSERT_EQ(p.n(), 2);
  EXPECT_EQ(p.start1, (std::vector<float>{500.0f, 0.0001f}));
  EXPECT_EQ(p.start2, (std::vector<float>{250.0f, 0.0005f}));
  EXPECT_EQ(p.certified, (std::vector<double>{2.3894212918E+02, 5.5015643181E-04}));
  EXPECT_EQ(p.certified_sd, (std::vector<double>{2.7070075241E+00, 7.2668688436E-06}));
  EXPECT_EQ(p.certified_ssq, 1.2455138894E-01);
  ASSERT_EQ(p.m(), 14);
  // First and last observation: y first, then x, each as the nearest float and double.
  EXPECT_EQ(p.y.front(), 10.07f);
  EXPECT_EQ(p.x.front(), 77.6f);
  EXPECT_EQ(p.y.back(), 81.78f);
  EXPECT_EQ(p.x.back(), 760.0f);
  EXPECT_EQ(p.y_double.front(), 10.07);
  EXPECT_EQ(p.x_double.back(), 760.0);
}

// A copy of a good file with one change must be refused with the reason.
TEST(NistReader, RefusesFilesThatDisagreeWithThemselves) {
  std::ifstream in(data_path("Misra1a"), std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string good = whole.str();
  struct Case {
    const char* what;
    std::string from, to;  // the change: the first occurrence of `from` becomes `to`
    const char* reason;    // part of the error text
  };
  const Case cases[] = {
      {"an observation missing", "      81.78E0     760.0E0\r\n", "", "13 observations read, 14"},
      {"a parameter missing",
       "  b2 =     0.0001      0.0005      5.5015643181E-04  7.2668688436E-06\r\n",
       "",
       "1 parameters, the model has 2"},
      {"a problem without a model here",
       "Misra1a           (Misra1a.dat)",
       "Nelson",
       "no model for Nelson"},
      {"an observation that is no number", "10.07E0", "10.07Q0", "not a y, x pair"},
      {"no sum of squares",
       "Residual Sum of Squares:",
       "Residual Sum:",
       "no residual sum of squares"},
  };
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("nist_reader_test_" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = good;
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    std::ofstream(path, std::ios::binary) << text;
    Problem p;
    std::string error;
    EXPECT_FALSE(read_problem(path.string(), p, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  std::filesystem::remove(path);
  Problem p;
  std::string error;
  EXPECT_FALSE(read_problem(data_path("NoSuchProblem"), p, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

// Every model, evaluated in double at the certified values, reproduces the certified residual
// sum of squares: this checks each formula and the reading of parameters and data. Lanczos1 is
// the exception that proves the rule: its certified sum, 1.4e-25, is far below what parameters
// rounded to the 11 digits of the file can give, so there the sum must only be tiny.
TEST(NistModels, CertifiedValuesGiveTheCertifiedSumOfSquares) {
  for (const char* name :
       {"Misra1a",  "Misra1b",  "Misra1c",  "Misra1d",  "Chwirut1", "Chwirut2", "DanWood",
        "Gauss1",   "Gauss2",   "Gauss3",   "BoxBOD",   "Eckerle4", "Rat42",    "Rat43",
        "MGH09",    "MGH10",    "MGH17",    "Thurber",  "Hahn1",    "Kirby2",   "Lanczos1",
        "Lanczos2", "Lanczos3", "Bennett5", "Roszman1", "ENSO"}) {
    SCOPED_TRACE(name);
    const Problem& p = problem(name);
    ASSERT_EQ(p.n(), parameter_count(p.model));
    std::vector<double> yc(static_cast<std::size_t>(p.m()));
    model_values(p.model, p.certified.data(), p.m(), p.x_double.data(), yc.data());
    double ssq = 0.0;
    for (int j = 0; j < p.m(); ++j) ssq += (yc[j] - p.y_double[j]) * (yc[j] - p.y_double[j]);
    if (p.name == "Lanczos1") {
      EXPECT_LT(ssq, 1e-19);
    } else {
      EXPECT_GE(log_relative_error(ssq, p.certified_ssq), 9.5) << ssq;
    }
  }
}

// Controls of the accuracy fits. The package's start-up values first; where they stop early
// (ACC = s0*acc*0.001 is coarse when the start is far off), a tighter accuracy and a larger
// evaluation limit; where that still ends far away, also a finer difference step (a step of 1%
// of a parameter such as Eckerle4's peak position 450 is wider than the peak itself).
enum class Controls { kPackage, kTight, kFineStep };

FitOptions options(Controls c) {
  switch (c) {
    case Controls::kPackage:
      return FitOptions{0.01f, 100.0f, 0.01f, 2000};
    case Controls::kTight:
      return FitOptions{0.01f, 100.0f, 1.0e-6f, 20000};
    case Controls::kFineStep:
      return FitOptions{0.001f, 100.0f, 1.0e-6f, 20000};
  }
  return {};
}

struct AccuracyCase {
  const char* problem;
  int start;
  Controls controls;
  double lre_params;  // digits asserted for the worst parameter
  double lre_ssq;     // and for the sum of squares
  int calls;          // evaluations the fit takes, exactly
  float ssq;          // the sum of squares it ends at (to 0.1%)
};

void PrintTo(const AccuracyCase& c, std::ostream* os) { *os << c.problem << " start " << c.start; }

// Digits that single precision reaches, measured, then asserted with a margin: each figure is
// the measured one less 0.3, rounded down to a tenth. Every row also pins what the fit reaches:
// its evaluation count and, to 0.1%, its sum of squares (a minimiser that returned its start, or
// stopped at another point, fails there even where no digit of the certified values is reached).
// The comment gives the measured worst parameter / sum of squares and the end. "Far": the fit
// ends away from the certified solution, and the figures say how far. Sums of squares below
// about 1e-7 (Lanczos) cannot be matched in single precision: the residuals' own rounding is
// larger.
constexpr Controls P = Controls::kPackage;
constexpr Controls T = Controls::kTight;
constexpr Controls F = Controls::kFineStep;
// clang-format off
const AccuracyCase kAccuracyCases[] = {
    // problem     start controls params ssq calls ssq reached  measured
    {"Misra1a",    1, T, 4.2, 4.4,  39, 0.1245f},  // 4.59 / 4.71 (package controls: 2.98 / 1.03)
    {"Misra1a",    2, P, 4.4, 4.4,  11, 0.1246f},  // 4.75 / 4.73
    {"Chwirut2",   1, T, 3.2, 6.0,  22, 513.0f},  // 3.51 / 6.33 (package: 2.32 / 3.92)
    {"Chwirut2",   2, T, 3.5, 6.3,  23, 513.0f},  // 3.82 / 6.64, no decrease (package: 2.50 / 5.34)
    {"DanWood",    1, P, 3.6, 4.4,  10, 0.004317f},  // 3.92 / 4.78
    {"DanWood",    2, P, 3.6, 4.3,  11, 0.004317f},  // 3.97 / 4.66
    {"Gauss1",     1, T, 3.6, 6.0,  35, 1316.0f},  // 3.96 / 6.32 (package: 3.45 / 5.08)
    {"Gauss1",     2, T, 3.5, 5.4,  33, 1316.0f},  // 3.85 / 5.73 (package: 3.12 / 4.10)
    {"BoxBOD",     1, P, 0.0, 0.0,   5, 4.1e4f},  // far: the first steps overflow
                                     // exp(-b2*x) (b2 < 0), the fit ends non-finite (cert. 1168)
    {"BoxBOD",     2, T, 3.1, 6.0,  27, 1168.0f},  // 3.45 / 6.35, no decrease
                                                   // (package: 2.07 / 3.42)
    {"Misra1b",    1, T, 4.2, 3.4,  32, 0.07545f},  // 4.51 / 3.73 (package: 1.73 / 0.00)
    {"Misra1b",    2, T, 4.2, 3.6,  16, 0.07547f},  // 4.54 / 3.91 (package: 1.60 / 0.20)
    {"Misra1c",    1, T, 4.1, 3.5,  11, 0.04097f},  // 4.42 / 3.89 (package: 1.80 / 0.02)
    {"Misra1c",    2, T, 5.4, 4.3,   7, 0.04097f},  // 5.74 / 4.61 (package: 3.20 / 3.17)
    {"Misra1d",    1, T, 4.2, 5.0,  23, 0.05642f},  // 4.54 / 5.38 (package: 2.88 / 0.16)
    {"Misra1d",    2, P, 4.2, 4.2,   9, 0.05642f},  // 4.52 / 4.57
    {"Chwirut1",   1, T, 3.2, 6.3,  18, 2384.0f},  // 3.56 / 6.62 (package: 2.19 / 4.54)
    {"Chwirut1",   2, T, 3.4, 6.3,  18, 2384.0f},  // 3.75 / 6.62 (package: 2.48 / 5.11)
    {"Gauss2",     1, T, 3.3, 5.4,  35, 1248.0f},  // 3.62 / 5.76 (package: 2.20 / 2.97)
    {"Gauss2",     2, T, 3.6, 6.4,  55, 1248.0f},  // 3.97 / 6.73, no decrease
                                                   // (package: 3.14 / 4.60)
    {"Gauss3",     1, T, 3.8, 6.7,  37, 1244.0f},  // 4.12 / 7.07 (package: 2.68 / 3.99)
    {"Gauss3",     2, T, 4.1, 7.5,  37, 1244.0f},  // 4.49 / 7.87 (package: 2.66 / 4.01)
    {"Lanczos1",   1, T, 1.7, 0.0,  75, 7.848e-8f},  // 2.02 / 0, ssq 7.8e-8 (cert. 1.4e-25)
    {"Lanczos1",   2, T, 0.6, 0.0,  46, 6.472e-8f},  // 0.98 / 0, ssq 6.5e-8
    {"Lanczos2",   1, T, 0.0, 0.0, 118, 0.0008124f},  // far: 0 / 0, no decrease at ssq 8.1e-4
                                     // (cert. 2.2e-11)
    {"Lanczos2",   2, T, 3.0, 0.0,  47, 8.179e-9f},  // 3.38 / 0, ssq 8.2e-9
    {"Lanczos3",   1, T, 0.0, 0.0, 221, 0.0005501f},  // far: 0 / 0, no decrease at ssq 5.5e-4
                                     // (cert. 1.6e-8)
    {"Lanczos3",   2, T, 0.4, 0.0,  46, 8.979e-8f},  // far: 0.75 / 0, ssq 9.0e-8
    {"Kirby2",     1, T, 2.0, 3.0,  32, 3.907f},  // 2.30 / 3.32 (package: 1.52 / 1.72)
    {"Kirby2",     2, T, 3.3, 5.2,  30, 3.905f},  // 3.64 / 5.55 (package: 1.83 / 2.79)
    {"Hahn1",      1, T, 2.1, 2.6,  94, 1.534f},  // 2.40 / 2.91 (package: 0 / 0)
    {"Hahn1",      2, T, 1.3, 3.8,  52, 1.533f},  // 1.69 / 4.10 (package: 0.39 / 0)
    {"MGH17",      1, T, 0.0, 0.0,  21, 1.106f},  // far: 0 / 0, ssq 1.1 (cert. 5.5e-5)
    {"MGH17",      2, T, 2.2, 4.2,  24, 5.465e-5f},  // 2.51 / 4.58 (package: 1.71 / 1.09)
    {"Roszman1",   1, T, 4.2, 5.5,  21, 0.0004948f},  // 4.55 / 5.89 (package: 2.29 / 2.31)
    {"Roszman1",   2, T, 2.5, 6.0,  16, 0.0004948f},  // 2.86 / 6.32 (package: 2.42 / 5.32)
    {"ENSO",       1, F, 1.0, 3.9, 296, 788.6f},  // 1.37 / 4.21, no decrease (tight: 0 / 1.26)
    {"ENSO",       2, F, 0.1, 2.9, 200, 789.0f},  // far in b: 0.42 / 3.24, no decrease
                                     // (tight: 0 / 2.37)
    {"MGH09",      1, F, 0.9, 2.5, 318, 0.000308f},  // 1.27 / 2.82 (tight: far, 0 / 0 in 876 calls)
    {"MGH09",      2, T, 1.8, 4.5,  43, 0.0003075f},  // 2.16 / 4.89, no decrease
                                                      // (package: 1.61 / 3.76)
    {"Thurber",    1, T, 3.0, 4.4,  77, 5643.0f},  // 3.35 / 4.80 (package: 1.89 / 2.68)
    {"Thurber",    2, T, 1.5, 2.4,  42, 5653.0f},  // 1.86 / 2.74 (package: 0.88 / 0.72)
    {"Rat42",      1, T, 3.3, 4.7,  23, 8.057f},  // 3.65 / 5.07 (package: 2.25 / 2.15)
    {"Rat42",      2, P, 3.8, 4.9,  10, 8.057f},  // 4.12 / 5.27
    {"MGH10",      1, T, 0.0, 0.0,  84, 1.187e9f},  // far: 0 / 0, no decrease (cert. 88)
    {"MGH10",      2, T, 3.5, 3.0, 127, 87.99f},  // 3.84 / 3.30 (package: 0.10 / 0)
    {"Eckerle4",   1, T, 0.0, 0.0,  25, 0.6997f},  // far: 0 / 0, no decrease at ssq 0.70
                                     // (cert. 1.5e-3); the finer step does not help either
    {"Eckerle4",   2, F, 4.0, 6.4,  45, 0.001464f},  // 4.31 / 6.72 (tight: 0.74 / 0)
    {"Rat43",      1, T, 0.0, 0.0,  33, 1.076e6f},  // far: 0 / 0, no decrease at ssq 1.1e6
                                     // (cert. 8786)
    {"Rat43",      2, T, 3.1, 5.4,  29, 8786.0f},  // 3.44 / 5.80 (package: 2.70 / 4.24)
    {"Bennett5",   1, T, 1.4, 1.5,  15, 0.0005314f},  // 1.79 / 1.85 (package: 3.05 / 0 at ssq 0.27)
    {"Bennett5",   2, T, 2.5, 1.8,  17, 0.0005277f},  // 2.88 / 2.16 (package: 1.87 / 0)
};
// clang-format on

class NistAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// Every fit, near or far, ends at a point with a finite sum of squares no larger than the
// start's; the near ones reach the digits of the table.
TEST_P(NistAccuracy, ReachesTheMeasuredDigits) {
  const AccuracyCase& c = GetParam();
  const Problem& p = problem(c.problem);
  ASSERT_EQ(p.n(), parameter_count(p.model));
  const FitOutcome out = fit_with_ftva05(p, c.start, options(c.controls));
  const double lre_b = worst_parameter_lre(p, out.b);
  const double lre_s = log_relative_error(static_cast<double>(out.ssq), p.certified_ssq);
  std::ostringstream measured;
  measured << "measured " << lre_b << " / " << lre_s << ", " << out.ncall << " calls, end "
           << static_cast<int>(out.end) << ", ssq " << out.ssq;
  ASSERT_TRUE(out.have_best) << measured.str();
  EXPECT_TRUE(std::isfinite(out.ssq)) << measured.str();
  EXPECT_LE(out.ssq, out.start_ssq) << measured.str();
  EXPECT_GE(lre_b, c.lre_params) << measured.str();
  EXPECT_GE(lre_s, c.lre_ssq) << measured.str();
  EXPECT_EQ(out.ncall, c.calls) << measured.str();
  EXPECT_NEAR(out.ssq, c.ssq, 1e-3f * c.ssq) << measured.str();
}

INSTANTIATE_TEST_SUITE_P(,
                         NistAccuracy,
                         ::testing::ValuesIn(kAccuracyCases),
                         [](const ::testing::TestParamInfo<AccuracyCase>& row) {
                           return std::string(row.param.problem) + "_start" +
                                  std::to_string(row.param.start);
                         });

}  // namespace
}  // namespace fitpkg::nist
