// Start values guessed from generated data: near the generating values, and fits from them optimal.
#include "apps/pfit/start_guess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using pfit::FormulaModel;
using pfit::StartFrom;
using pfit::StartValue;
using Given = std::vector<std::pair<std::string, double>>;

std::unique_ptr<FormulaModel> compiled(const std::string& text) {
  std::string error;
  auto f = FormulaModel::compile(text, error);
  EXPECT_TRUE(f) << text << ": " << error;
  return f;
}

std::vector<double> grid(double low, double high, int points) {
  std::vector<double> x(static_cast<std::size_t>(points));
  for (int i = 0; i < points; ++i) {
    x[static_cast<std::size_t>(i)] = low + (high - low) * i / (points - 1);
  }
  return x;
}

std::vector<double> values(const FormulaModel& f,
                           const std::vector<double>& p,
                           const std::vector<double>& x) {
  std::vector<double> y(x.size());
  f.evaluate(p.data(), static_cast<int>(x.size()), x.data(), y.data());
  return y;
}

// Normal noise that is the same on every platform: mt19937's sequence is fixed by the standard,
// turned normal here by Box-Muller rather than by the library's distribution.
void add_noise(std::vector<double>& y, double sigma, unsigned seed) {
  std::mt19937 gen(seed);
  const auto uniform = [&gen] { return (static_cast<double>(gen()) + 0.5) / 4294967296.0; };
  for (std::size_t i = 0; i < y.size(); i += 2) {
    const double r = std::sqrt(-2.0 * std::log(uniform())), t = 2.0 * std::numbers::pi * uniform();
    y[i] += sigma * r * std::cos(t);
    if (i + 1 < y.size()) y[i + 1] += sigma * r * std::sin(t);
  }
}

void formula_values(void* context, int, const double p[], int n, const double x[], double yc[]) {
  static_cast<const FormulaModel*>(context)->evaluate(p, n, x, yc);
}

fitcore::FitResult fit_from(const FormulaModel& f,
                            const std::vector<double>& x,
                            const std::vector<double>& y,
                            const std::vector<fitcore::Range>& ranges,
                            const std::vector<double>& starts) {
  const fitcore::Data data = fitcore::make_data(x, y, {});
  const fitcore::Model model{formula_values, const_cast<void*>(static_cast<const void*>(&f))};
  std::vector<fitcore::Parameter> params;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    params.push_back({f.parameter_names()[k], starts[k], true});
  }
  fitcore::FitOptions options;
  options.max_evaluations = 20000;
  return fitcore::fit(data, ranges, model, params, options);
}

// The background of a formula: its value with every peak's height at 0.
std::vector<double> background(const FormulaModel& f,
                               std::vector<double> p,
                               const std::vector<double>& x) {
  for (const pfit::PeakCall& call : f.peaks()) p[static_cast<std::size_t>(call.height)] = 0.0;
  return values(f, p, x);
}

double width_fwhm(const pfit::PeakCall& call, double w) {
  return call.function == "gauss" ? 2.3548200450309493 * w : 2.0 * w;
}

struct GuessCase {
  std::string name;
  std::string formula;
  std::vector<double> truth;  // the generating values, in the order of parameter_names()
  double noise;               // standard deviation of the noise added to y
  double background_tol;      // largest |guessed - true| of the background over the points in use
  Given given = {};
  std::vector<fitcore::Range> ranges = {};
  double x_low = 0.0, x_high = 20.0;
  int points = 401;
  // Data from another formula than the one fitted (empty: the same), and its values.
  std::string data_formula = {};
  std::vector<double> data_truth = {};
};

// Every peak shape on a flat, a sloped and a curved background, the last written with its terms
// in every spelling the guess reads.
std::vector<GuessCase> shape_cases() {
  struct Peak {
    const char* call;
    std::vector<double> values;
  };
  const std::vector<Peak> peaks = {{"gauss(x,h,c,s)", {50.0, 8.3, 0.8}},
                                   {"lorentz(x,h,c,w)", {50.0, 8.3, 0.6}},
                                   {"pvoigt(x,h,c,w,eta)", {50.0, 8.3, 0.7, 0.4}}};
  struct Background {
    const char* name;
    const char* terms;
    std::vector<double> values;
    bool first;  // the background written before the peak
  };
  const std::vector<Background> backgrounds = {
      {"flat", " + a", {12.0}, false},
      {"sloped", " + a + b*x", {5.0, 0.8}, false},
      {"curved", "c0 + c1*x + c2*x^2 + ", {3.0, 1.2, -0.04}, true},
      {"curved, reversed and signed", "x**2*c2 - x*c1 + c0 + ", {3.0, -1.2, -0.04}, true}};
  std::vector<GuessCase> cases;
  for (const Peak& p : peaks) {
    for (const Background& b : backgrounds) {
      GuessCase c;
      c.name = std::string(p.call) + " on " + b.name;
      if (b.first) {
        // x**2*c2 - x*c1 + c0: names in that order, so c2 c1 c0 then the peak's.
        c.formula = std::string(b.terms) + p.call;
        c.truth = b.values;
        if (std::string(b.terms).rfind("x**2", 0) == 0) {
          c.truth = {b.values[2], b.values[1], b.values[0]};
        }
        c.truth.insert(c.truth.end(), p.values.begin(), p.values.end());
      } else {
        c.formula = std::string(p.call) + b.terms;
        c.truth = p.values;
        c.truth.insert(c.truth.end(), b.values.begin(), b.values.end());
      }
      c.noise = 0.25;
      c.background_tol = 1.5;
      cases.push_back(c);
    }
  }
  return cases;
}

std::vector<GuessCase> other_cases() {
  std::vector<GuessCase> cases;
  {
    GuessCase c{"two overlapping gauss, a valley above half height between them",
                "gauss(x,h1,c1,s1) + gauss(x,h2,c2,s2) + a",
                {100.0, 35.5, 0.5, 80.0, 37.0, 0.5, 10.0},
                0.5,
                2.0};
    c.x_low = 30.0;
    c.x_high = 42.0;
    c.points = 481;
    cases.push_back(c);
  }
  {
    GuessCase c{"a gauss on the flank of a higher one, no top of its own",
                "gauss(x,h1,c1,s1) + gauss(x,h2,c2,s2) + a",
                {100.0, 35.6, 0.3, 60.0, 36.4, 0.35, 10.0},
                0.5,
                2.0};
    c.x_low = 30.0;
    c.x_high = 42.0;
    c.points = 481;
    cases.push_back(c);
  }
  cases.push_back({"two overlapping lorentz on a slope, the second higher",
                   "a + b*x + lorentz(x,h1,c1,w1) + lorentz(x,h2,c2,w2)",
                   {4.0, 0.3, 40.0, 10.0, 0.5, 70.0, 11.4, 0.6},
                   0.3,
                   3.0});
  cases.push_back({"three peaks of three heights, in order of x",
                   "gauss(x,h1,c1,s1) + lorentz(x,h2,c2,w2) + gauss(x,h3,c3,s3) + a",
                   {20.0, 3.0, 0.5, 80.0, 10.0, 0.4, 45.0, 16.0, 0.7, 2.0},
                   0.3,
                   2.0});
  cases.push_back({"gauss at the left end on a slope",
                   "gauss(x,h,c,s) + a + b*x",
                   {40.0, 0.5, 0.8, 5.0, 0.8},
                   0.3,
                   2.0});
  cases.push_back(
      {"lorentz at the right end", "lorentz(x,h,c,w) + a", {40.0, 19.6, 0.5, 7.0}, 0.3, 2.0});
  cases.push_back({"gauss in heavy noise (5 % of the height)",
                   "gauss(x,h,c,s) + a + b*x",
                   {40.0, 12.0, 0.9, 5.0, -0.2},
                   2.0,
                   3.0});
  {
    // So many points that single ones show more noise than shape.
    GuessCase c{
        "gauss in noise on 50000 points", "gauss(x,h,c,s) + a", {50.0, 4.0, 0.3, 5.0}, 1.0, 0.5};
    c.x_high = 10.0;
    c.points = 50000;
    cases.push_back(c);
  }
  cases.push_back({"absorption dip: negative gauss on a slope",
                   "a + b*x + gauss(x,h,c,s)",
                   {30.0, 0.5, -20.0, 11.0, 0.7},
                   0.2,
                   1.0});
  cases.push_back({"absorption dip: a lorentz taken away",
                   "c0 - lorentz(x,h,c,w)",
                   {30.0, 25.0, 6.0, 0.5},
                   0.2,
                   1.5});
  {
    GuessCase c{"two gauss merged into one top, centres given alone",
                "gauss(x,h1,c1,s1) + gauss(x,h2,c2,s2) + a",
                {80.0, 35.6, 0.4, 50.0, 36.4, 0.4, 10.0},
                0.3,
                1.5,
                {{"c1", 35.6}, {"c2", 36.4}}};
    c.x_low = 30.0;
    c.x_high = 42.0;
    cases.push_back(c);
  }
  cases.push_back({"three lorentz in one blend, centres given alone",
                   "lorentz(x,h1,c1,w1) + lorentz(x,h2,c2,w2) + lorentz(x,h3,c3,w3) + a",
                   {60.0, 8.0, 0.5, 40.0, 8.9, 0.5, 70.0, 9.7, 0.45, 2.0},
                   0.3,
                   2.0,
                   {{"c1", 8.0}, {"c2", 8.9}, {"c3", 9.7}}});
  // Parameter-free terms are part of the background as they stand.
  cases.push_back(
      {"a background typed as numbers", "gauss(x,h,c,s) + 30 - 1.5*x", {40.0, 9.0, 0.7}, 0.2, 1.0});
  // A peak given whole is taken away first: the one to guess is the lower one.
  cases.push_back({"one peak given whole, the other guessed",
                   "gauss(x,h1,c1,s1) + gauss(x,h2,c2,s2) + a",
                   {90.0, 6.0, 0.8, 30.0, 13.0, 0.5, 4.0},
                   0.3,
                   1.0,
                   {{"h1", 90.0}, {"c1", 6.0}, {"s1", 0.8}}});
  {
    // The higher peak lies outside the range and is not taken.
    GuessCase c{"the range holds the lower of two peaks",
                "gauss(x,h,c,s) + a",
                {30.0, 14.0, 0.6, 3.0},
                0.2,
                1.0};
    c.ranges = {{9.0, 20.0}};
    c.data_formula = "gauss(x,h1,c1,s1) + gauss(x,h2,c2,s2) + a";
    c.data_truth = {90.0, 4.0, 0.8, 30.0, 14.0, 0.6, 3.0};
    cases.push_back(c);
  }
  return cases;
}

// Each guess near its generating value: a centre within a quarter of the full width at half
// maximum, a height within 30 %, a width within a factor 1.5, a pvoigt shape at 0.5, the
// background curve within the case's tolerance; every parameter guessed but the given ones.
// Then the fits from the guesses and from the generating values end at the same sum of squares
// (1e-6 relative).
void check_case(const GuessCase& c) {
  SCOPED_TRACE(c.name + ": " + c.formula);
  const auto f = compiled(c.formula);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->parameter_names().size(), c.truth.size());
  const std::vector<double> x = grid(c.x_low, c.x_high, c.points);
  std::vector<double> y;
  if (c.data_formula.empty()) {
    y = values(*f, c.truth, x);
  } else {
    const auto data = compiled(c.data_formula);
    ASSERT_TRUE(data);
    y = values(*data, c.data_truth, x);
  }
  add_noise(y, c.noise, 17u);

  const std::vector<StartValue> starts = pfit::guess_starts(*f, x, y, c.ranges, c.given);
  ASSERT_EQ(starts.size(), c.truth.size());
  std::vector<double> guessed;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const bool is_given = std::any_of(c.given.begin(), c.given.end(), [&](const auto& g) {
      return g.first == f->parameter_names()[k];
    });
    EXPECT_EQ(starts[k].from, is_given ? StartFrom::kGiven : StartFrom::kGuessed)
        << f->parameter_names()[k];
    guessed.push_back(starts[k].value);
  }

  for (const pfit::PeakCall& call : f->peaks()) {
    const auto at = [](int k) { return static_cast<std::size_t>(k); };
    const double h = c.truth[at(call.height)], centre = c.truth[at(call.centre)];
    const double w = c.truth[at(call.width)];
    const double fwhm = width_fwhm(call, w);
    EXPECT_NEAR(guessed[at(call.centre)], centre, 0.25 * fwhm) << "centre " << call.function;
    EXPECT_NEAR(guessed[at(call.height)], h, 0.3 * std::fabs(h)) << "height " << call.function;
    const double ratio = guessed[at(call.width)] / w;
    EXPECT_TRUE(ratio > 1 / 1.5 && ratio < 1.5)
        << "width " << call.function << " " << guessed[at(call.width)] << " for " << w;
    if (call.shape >= 0) {
      EXPECT_EQ(guessed[at(call.shape)], 0.5);
    }
  }
  const std::vector<double> bg_true = background(*f, c.truth, x);
  const std::vector<double> bg_guess = background(*f, guessed, x);
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (fitcore::in_ranges(x[i], c.ranges)) {
      worst = std::max(worst, std::fabs(bg_guess[i] - bg_true[i]));
    }
  }
  EXPECT_LT(worst, c.background_tol) << "background";

  // The real test: the fit from the guesses ends where the fit from the generating values ends.
  const fitcore::FitResult from_truth = fit_from(*f, x, y, c.ranges, c.truth);
  const fitcore::FitResult from_guess = fit_from(*f, x, y, c.ranges, guessed);
  ASSERT_TRUE(from_truth.fitted);
  ASSERT_TRUE(from_guess.fitted);
  EXPECT_NEAR(
      from_guess.sum_of_squares, from_truth.sum_of_squares, 1e-6 * from_truth.sum_of_squares)
      << "start sums of squares: guessed " << from_guess.start_sum_of_squares << ", true "
      << from_truth.start_sum_of_squares;
}

TEST(StartGuess, EveryShapeOnEveryBackground) {
  for (const GuessCase& c : shape_cases()) check_case(c);
}

TEST(StartGuess, OverlapsEndsNoiseDipsAndGivenCentres) {
  for (const GuessCase& c : other_cases()) check_case(c);
}

// The background terms in every spelling, on an exact polynomial with no peak: the coefficients
// are those of the least-squares polynomial, here the generating ones.
TEST(StartGuess, ReadsEveryPolynomialSpelling) {
  struct Case {
    const char* formula;
    std::vector<double> truth;
  };
  const std::vector<Case> cases = {
      {"c0", {4.5}},
      {"c0 + c1*x", {4.5, -0.7}},
      {"x*c1 - c0", {-0.7, 4.5}},
      {"-c0 + x^2*c2", {4.5, 0.03}},
      {"c0 + c1*x + c2*x^2 + c3*x^3", {4.5, -0.7, 0.03, 0.002}},
      {"+x**3*c3 - x ** 2 * c2 + x*c1 - c0", {0.002, 0.03, -0.7, 4.5}},
      {"c2*x^+2 + c1*x^1 + c0*x^0", {0.03, -0.7, 4.5}},
  };
  const std::vector<double> x = grid(-3.0, 17.0, 101);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    const auto f = compiled(c.formula);
    ASSERT_TRUE(f);
    const std::vector<double> y = values(*f, c.truth, x);
    const std::vector<StartValue> starts = pfit::guess_starts(*f, x, y, {}, {});
    ASSERT_EQ(starts.size(), c.truth.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
      EXPECT_EQ(starts[k].from, StartFrom::kGuessed);
      EXPECT_NEAR(starts[k].value, c.truth[k], 1e-9 * std::fabs(c.truth[k]));
    }
  }
}

// A given value is the start, and what is guessed around it takes it into account. Noise-free
// data of h = 50, c = 8.3, s = 0.8, a = 12.
//  - A constant given 20 below the true one: the top stands 70 above it, and the half height 35
//    is reached where the peak itself is 15, at s sqrt(2 ln(50/15)) from its centre.
//  - A centre given 0.3 off: the height that fits the peak best through a gauss of the same
//    width displaced by d is 50 exp(-d^2 / (4 s^2)).
TEST(StartGuess, GivenValuesWin) {
  const auto f = compiled("gauss(x,h,c,s) + a");
  ASSERT_TRUE(f);
  const std::vector<double> x = grid(0.0, 20.0, 401);
  const std::vector<double> y = values(*f, {50.0, 8.3, 0.8, 12.0}, x);
  const double low_a_sigma =
      0.8 * std::sqrt(2.0 * std::log(50.0 / 15.0)) / std::sqrt(2.0 * std::log(2.0));
  const double off_centre_height = 50.0 * std::exp(-0.3 * 0.3 / (4 * 0.8 * 0.8));
  struct Case {
    Given given;
    std::vector<StartValue> expected;
    std::vector<double> tolerance;
  };
  const std::vector<Case> cases = {
      {{},
       {{50.0, StartFrom::kGuessed},
        {8.3, StartFrom::kGuessed},
        {0.8, StartFrom::kGuessed},
        {12.0, StartFrom::kGuessed}},
       {0.2, 0.01, 0.01, 0.05}},
      {{{"h", 7.0}, {"s", 2.0}, {"h", 9.0}},
       {{9.0, StartFrom::kGiven},
        {8.3, StartFrom::kGuessed},
        {2.0, StartFrom::kGiven},
        {12.0, StartFrom::kGuessed}},
       {0.0, 0.01, 0.0, 0.05}},
      {{{"a", -8.0}},
       {{70.0, StartFrom::kGuessed},
        {8.3, StartFrom::kGuessed},
        {low_a_sigma, StartFrom::kGuessed},
        {-8.0, StartFrom::kGiven}},
       {1.5, 0.01, 0.01, 0.0}},
      {{{"nothing", 3.0}, {"c", 8.0}},
       {{off_centre_height, StartFrom::kGuessed},
        {8.0, StartFrom::kGiven},
        {0.8, StartFrom::kGuessed},
        {12.0, StartFrom::kGuessed}},
       {0.2, 0.0, 0.01, 0.05}},
  };
  for (const Case& c : cases) {
    const std::vector<StartValue> starts = pfit::guess_starts(*f, x, y, {}, c.given);
    ASSERT_EQ(starts.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(f->parameter_names()[k]);
      EXPECT_EQ(starts[k].from, c.expected[k].from);
      EXPECT_NEAR(starts[k].value, c.expected[k].value, c.tolerance[k]);
    }
  }
}

// A parameter of a term the guess does not read starts at 1 unless given; the terms it reads
// are guessed as ever.
TEST(StartGuess, OtherTermsStartAtOne) {
  struct Case {
    const char* formula;
    Given given;
    std::vector<StartFrom> from;
  };
  using enum StartFrom;
  const std::vector<Case> cases = {
      {"A*exp(-x/t) + gauss(x,h,c,s)", {}, {kDefault, kDefault, kGuessed, kGuessed, kGuessed}},
      {"A*exp(-x/t) + gauss(x,h,c,s)",
       {{"t", 5.0}},
       {kDefault, kGiven, kGuessed, kGuessed, kGuessed}},
      {"2*gauss(x,h,c,s) + b", {}, {kDefault, kDefault, kDefault, kGuessed}},
      {"gauss(x-d,h,c,s) + b*x^1.5 + q",
       {},
       {kDefault, kDefault, kDefault, kDefault, kDefault, kGuessed}},
      {"(a + b*x) + k*sin(x)", {}, {kDefault, kDefault, kDefault}},
  };
  const std::vector<double> x = grid(1.0, 20.0, 201);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = 3.0 + 20.0 * std::exp(-0.5 * std::pow(x[i] - 9.0, 2));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    const auto f = compiled(c.formula);
    ASSERT_TRUE(f);
    const std::vector<StartValue> starts = pfit::guess_starts(*f, x, y, {}, c.given);
    ASSERT_EQ(starts.size(), c.from.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
      SCOPED_TRACE(f->parameter_names()[k]);
      EXPECT_EQ(starts[k].from, c.from[k]);
      if (c.from[k] == kDefault) {
        EXPECT_EQ(starts[k].value, 1.0);
      }
    }
  }
}

// With no point in use there is nothing to guess from.
TEST(StartGuess, NoPointsInUseGuessesNothing) {
  const auto f = compiled("gauss(x,h,c,s) + a");
  ASSERT_TRUE(f);
  const std::vector<double> x = grid(0.0, 20.0, 41);
  const std::vector<double> y(x.size(), 2.0);
  const std::vector<fitcore::Range> ranges = {{30.0, 40.0}};
  const std::vector<StartValue> starts = pfit::guess_starts(*f, x, y, ranges, {{"c", 9.0}});
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0].from, StartFrom::kDefault);
  EXPECT_EQ(starts[0].value, 1.0);
  EXPECT_EQ(starts[1].from, StartFrom::kGiven);
  EXPECT_EQ(starts[1].value, 9.0);
  EXPECT_EQ(starts[2].from, StartFrom::kDefault);
  EXPECT_EQ(starts[3].from, StartFrom::kDefault);
}

TEST(StartGuess, CodesOfWhereAStartCameFrom) {
  EXPECT_STREQ(pfit::start_from_code(StartFrom::kGiven), "given");
  EXPECT_STREQ(pfit::start_from_code(StartFrom::kGuessed), "guessed");
  EXPECT_STREQ(pfit::start_from_code(StartFrom::kDefault), "default");
}

}  // namespace
