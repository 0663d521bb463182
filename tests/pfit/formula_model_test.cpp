// The formula model on its own: values of formulas against the same arithmetic in C++, and every
// kind of bad formula, injection attempts included, refused with its position and reason.
#include "apps/pfit/formula_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using pfit::FormulaModel;

struct ValueCase {
  const char* formula;
  std::vector<std::string> names;  // the parameters in order of first appearance
  std::vector<double> p;
  std::function<double(double, const std::vector<double>&)> expected;
};

double gauss(double x, double h, double c, double s) {
  const double t = (x - c) / s;
  return h * std::exp(-t * t / 2.0);
}
// w is the half width at half maximum: at x = c + w, t is 1 and the value is h/2.
double lorentz(double x, double h, double c, double w) {
  const double t = (x - c) / w;
  return h / (1.0 + t * t);
}

// Each formula in double precision against its closed form to 1e-14, and in single precision
// (parameters and x rounded to single) to 1e-6.
TEST(FormulaModel, ComputesWhatTheFormulaSays) {
  const std::vector<ValueCase> cases = {
      {"gauss(x,h,c,s) + a + b*x",
       {"h", "c", "s", "a", "b"},
       {80.3, 0.1, 0.6, 8.0, 1.7},
       [](double x, const auto& p) { return gauss(x, p[0], p[1], p[2]) + p[3] + p[4] * x; }},
      {"lorentz(x, h, c, w)",
       {"h", "c", "w"},
       {5.0, -0.2, 0.3},
       [](double x, const auto& p) { return lorentz(x, p[0], p[1], p[2]); }},
      // Same half width at half maximum: at x = c +- w both halves give h/2.
      {"pvoigt(x,h,c,w,eta)",
       {"h", "c", "w", "eta"},
       {4.0, 0.5, 0.7, 0.3},
       [](double x, const auto& p) {
         const double sigma = p[2] / std::sqrt(2.0 * std::log(2.0));
         return p[3] * lorentz(x, p[0], p[1], p[2]) + (1.0 - p[3]) * gauss(x, p[0], p[1], sigma);
       }},
      {"A**2 * x*x - B^3 / (1 + x*x) + (1 + x*x)^C",
       {"A", "B", "C"},
       {1.5, 0.9, -0.7},
       [](double x, const auto& p) {
         return std::pow(p[0], 2) * x * x - std::pow(p[1], 3) / (1 + x * x) +
                std::pow(1 + x * x, p[2]);
       }},
      {"+a * x^+2 - (+b) * max(+x, -x)",
       {"a", "b"},
       {0.3, 1.1},
       [](double x, const auto& p) { return p[0] * x * x - p[1] * std::fabs(x); }},
      {"k*sin(pi*x) + max(x, m) - min(x, m, 0) + abs(x) + log10(2+x*x) + sqrt(exp(x/4))",
       {"k", "m"},
       {0.5, 0.25},
       [](double x, const auto& p) {
         return p[0] * std::sin(M_PI * x) + std::max(x, p[1]) - std::min({x, p[1], 0.0}) +
                std::fabs(x) + std::log10(2 + x * x) + std::sqrt(std::exp(x / 4));
       }},
      {"a*exp(-x/t) + log(u + x*x) + 1.5e-1 + .5 - 2.",
       {"a", "t", "u"},
       {3.0, 2.0, 1.5},
       [](double x, const auto& p) {
         return p[0] * std::exp(-x / p[1]) + std::log(p[2] + x * x) + 0.15 + 0.5 - 2.0;
       }},
  };
  std::vector<double> x;
  std::vector<float> xf;
  for (int i = 0; i < 101; ++i) {
    x.push_back(-2.0 + 0.04 * i);
    xf.push_back(static_cast<float>(x.back()));
  }
  const auto n = static_cast<int>(x.size());
  for (const ValueCase& c : cases) {
    std::string error;
    const auto m = FormulaModel::compile(c.formula, error);
    ASSERT_NE(m, nullptr) << c.formula << ": " << error;
    EXPECT_EQ(m->parameter_names(), c.names) << c.formula;
    EXPECT_TRUE(m->uses_x());
    std::vector<double> yc(x.size(), -1.0);
    m->evaluate(c.p.data(), n, x.data(), yc.data());
    std::vector<float> pf(c.p.begin(), c.p.end());
    std::vector<float> ycf(x.size(), -1.0f);
    m->evaluate(pf.data(), n, xf.data(), ycf.data());
    const std::vector<double> pd(pf.begin(), pf.end());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double want = c.expected(x[i], c.p);
      ASSERT_NEAR(yc[i], want, 1e-14 * std::fabs(want)) << c.formula << " x=" << x[i];
      const double want_single = c.expected(xf[i], pd);
      ASSERT_NEAR(ycf[i], want_single, 1e-6 * std::max(1.0, std::fabs(want_single)))
          << c.formula << " x=" << xf[i];
    }
  }
}

TEST(FormulaModel, ConstantModelAndNonFiniteValues) {
  std::string error;
  const auto constant = FormulaModel::compile("c", error);
  ASSERT_NE(constant, nullptr) << error;
  EXPECT_FALSE(constant->uses_x());
  // A value that is not finite is passed on for the fit to end on, never replaced.
  const auto m = FormulaModel::compile("log(x - a)", error);
  ASSERT_NE(m, nullptr) << error;
  const float p[] = {1.0f};
  const float x[] = {2.0f, 1.0f, 0.0f};
  float yc[3] = {};
  m->evaluate(p, 3, x, yc);
  EXPECT_FLOAT_EQ(yc[0], 0.0f);
  EXPECT_TRUE(std::isinf(yc[1]));
  EXPECT_TRUE(std::isnan(yc[2]));
  const double pd[] = {1.0};
  const double xd[] = {2.0, 1.0, 0.0};
  double ycd[3] = {};
  m->evaluate(pd, 3, xd, ycd);
  EXPECT_EQ(ycd[0], 0.0);
  EXPECT_TRUE(std::isinf(ycd[1]));
  EXPECT_TRUE(std::isnan(ycd[2]));
}

// The formula holds any number of parameters of any length: 250 of 20 characters, more than
// the compiler's bound on locals, each its own coefficient.
TEST(FormulaModel, TwoHundredFiftyParametersOfTwentyCharacters) {
  constexpr int kCount = 250;
  std::vector<std::string> names;
  std::string text = "0";
  for (int i = 0; i < kCount; ++i) {
    std::string digits = std::to_string(i);
    names.push_back("coefficient" + std::string(9 - digits.size(), '0') + digits);
    text += " + " + names.back() + "*x^" + std::to_string(i % 4);
  }
  std::string error;
  const auto m = FormulaModel::compile(text, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->parameter_names(), names);
  std::vector<double> p;
  for (int i = 0; i < kCount; ++i) p.push_back(1.0 + 0.01 * i);
  const double x[] = {-1.5, 0.5, 2.0};
  double yc[3] = {};
  m->evaluate(p.data(), 3, x, yc);
  for (int j = 0; j < 3; ++j) {
    double want = 0.0;
    for (int i = 0; i < kCount; ++i) want += p[static_cast<std::size_t>(i)] * std::pow(x[j], i % 4);
    EXPECT_NEAR(yc[j], want, 1e-12 * std::fabs(want)) << "x=" << x[j];
  }
}

// The error is compared as a whole, so a change of wording in the compiler needs the same change
// here. Positions count characters from 1 and may lie one past the end: "a +" has three characters
// and fails at position 4.
struct BadCase {
  std::string formula;
  std::string error;  // the whole line
};

TEST(FormulaModel, RefusesAnythingButAnExpression) {
  const std::vector<BadCase> cases = {
      // Syntax found by the compiler, its place given as a character of the formula.
      {"a +", "formula error at position 4: unexpected symbol at the end"},
      {"* b", "formula error at position 1: unexpected symbol near '*'"},
      {"a b", "formula error at position 3: an operator is missing before 'b'"},
      {"2 + 3 longparameter",
       "formula error at position 7: an operator is missing before 'longparameter'"},
      {"a^^b", "formula error at position 3: unexpected symbol near '^'"},
      {"a*(x+)", "formula error at position 6: unexpected symbol near ')'"},
      {"", "formula error at position 1: the formula is empty"},
      // Names, calls and parentheses.
      {"foo(x)", "formula error at position 1: unknown function 'foo'"},
      {"a*x(2)", "formula error at position 3: unknown function 'x'"},
      {"gauss(x,h)", "formula error at position 1: function 'gauss' takes 4 arguments, not 2"},
      {"exp(x, a)", "formula error at position 1: function 'exp' takes 1 argument, not 2"},
      {"a*min()", "formula error at position 3: function 'min' takes at least 1 argument, not 0"},
      {"exp + a", "formula error at position 1: function 'exp' needs its arguments in parentheses"},
      {"Exp(x)", "formula error at position 1: unknown function 'Exp' (did you mean 'exp'?)"},
      {"a*GAUSS(x,h,c,s)",
       "formula error at position 3: unknown function 'GAUSS' (did you mean 'gauss'?)"},
      {"X(2)", "formula error at position 1: unknown function 'X'"},
      {"(a + x", "formula error at position 1: '(' is never closed"},
      {"a) + (x", "formula error at position 2: ')' without its '('"},
      {"a, x", "formula error at position 2: ',' outside the arguments of a function"},
      {"2(x)", "formula error at position 2: '(' after a value: an operator is missing"},
      {"2x", "formula error at position 1: malformed number"},
      {"0x10", "formula error at position 1: malformed number"},
      {"a -- b", "formula error at position 3: '--' would start a comment; write '- (-a)'"},
      // What an expression cannot hold: statements, strings, tables, functions, keywords.
      {"a; x", "formula error at position 2: character ';' is not allowed in a formula"},
      {"a[1]", "formula error at position 2: character '[' is not allowed in a formula"},
      {"{x}", "formula error at position 1: character '{' is not allowed in a formula"},
      {"'x'", "formula error at position 1: character ''' is not allowed in a formula"},
      {"a..x", "formula error at position 2: character '.' is not allowed in a formula"},
      {"a == x", "formula error at position 3: character '=' is not allowed in a formula"},
      {"a < x", "formula error at position 3: character '<' is not allowed in a formula"},
      {"#a", "formula error at position 1: character '#' is not allowed in a formula"},
      {"a:b(x)", "formula error at position 2: character ':' is not allowed in a formula"},
      {"a\nx", "formula error at position 2: a character that is not allowed in a formula"},
      {"function() return 1 end",
       "formula error at position 1: 'function' is a keyword, not allowed in a formula"},
      {"x or a", "formula error at position 3: 'or' is a keyword, not allowed in a formula"},
      {"not a", "formula error at position 1: 'not' is a keyword, not allowed in a formula"},
      {"_G", "formula error at position 1: a name may not start with '_'"},
      {"a*_x", "formula error at position 3: a name may not start with '_'"},
      // Injection: closing the loop early and running a statement.
      {"1 end os.exit() for i=1,1 do local q=1",
       "formula error at position 9: character '.' is not allowed in a formula"},
      {"a) end end exit(1) return (function(_p,_x,_yc,_n) for _i=0,0 do _yc[0]=(1",
       "formula error at position 57: character '=' is not allowed in a formula"},
      {"a end while true do end local z (x",
       "formula error at position 3: 'end' is a keyword, not allowed in a formula"},
      {"require(x)", "formula error at position 1: unknown function 'require'"},
      {"a(x)(x)", "formula error at position 1: unknown function 'a'"},
      {"\x1bLJ", "formula error at position 1: a character that is not allowed in a formula"},
  };
  for (const BadCase& c : cases) {
    std::string error;
    EXPECT_EQ(FormulaModel::compile(c.formula, error), nullptr) << c.formula;
    EXPECT_EQ(error, c.error) << c.formula;
  }
}

// A parameter that differs only in case from x, pi or a function is most likely a slip.
TEST(FormulaModel, WarnsOfNamesThatDifferOnlyInCase) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a*X", {"'X' is taken as a parameter; did you mean 'x'?"}},
      {"Pi*x + PI + Pi",
       {"'Pi' is taken as a parameter; did you mean 'pi'?",
        "'PI' is taken as a parameter; did you mean 'pi'?"}},
      {"x*Exp + GAUSS",
       {"'Exp' is taken as a parameter; did you mean 'exp'?",
        "'GAUSS' is taken as a parameter; did you mean 'gauss'?"}},
      {"xx*exp(x) + pix + Expo + gauss(x, h, c, s)", {}},
  };
  for (const auto& [formula, warnings] : cases) {
    std::string error;
    const auto m = FormulaModel::compile(formula, error);
    ASSERT_NE(m, nullptr) << formula << ": " << error;
    EXPECT_EQ(m->warnings(), warnings) << formula;
  }
}

struct PeakCase {
  const char* formula;
  std::vector<pfit::PeakCall> peaks;
};

// The peaks of a formula with the parameters that are their height, centre, width and shape.
TEST(FormulaModel, FindsThePeakCalls) {
  const std::vector<PeakCase> cases = {
      {"gauss(x,h,c,s) + b", {{"gauss", 0, 1, 2, -1}}},
      {"b*lorentz(x, +h, 2*c, w)", {{"lorentz", 1, -1, 3, -1}}},
      {"pvoigt(x,h,c,w,eta) + gauss(x, h2, c2, sqrt(s2))",
       {{"pvoigt", 0, 1, 2, 3}, {"gauss", 4, 5, -1, -1}}},
      // An argument that is more than one name, x or pi is not a parameter of the peak.
      {"gauss(x, gauss(x,a,b,c), pi, (s)) + lorentz(x, -a, x, c + 0)",
       {{"gauss", -1, -1, -1, -1}, {"gauss", 0, 1, 2, -1}, {"lorentz", -1, -1, -1, -1}}},
      {"exp(-x/t) * a", {}},
  };
  for (const PeakCase& c : cases) {
    std::string error;
    const auto m = FormulaModel::compile(c.formula, error);
    ASSERT_NE(m, nullptr) << c.formula << ": " << error;
    const auto& got = m->peaks();
    ASSERT_EQ(got.size(), c.peaks.size()) << c.formula;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const pfit::PeakCall& g = got[i];
      const pfit::PeakCall& w = c.peaks[i];
      EXPECT_EQ(std::tie(g.function, g.height, g.centre, g.width, g.shape),
                std::tie(w.function, w.height, w.centre, w.width, w.shape))
          << c.formula << " peak " << i;
    }
  }
}

// A sum of many peaks runs as several loops; the values are those of the one formula, in
// double and in single precision alike (computed in double, stored as single).
TEST(FormulaModel, ManyPeaksRunInPiecesWithTheSameValues) {
  constexpr int kPeaks = 41;
  std::string formula = "a + b*x";
  std::vector<double> p = {3.0, 0.25};
  for (int k = 1; k <= kPeaks; ++k) {
    const std::string s = std::to_string(k);
    formula += " - gauss(x, h" + s + ", c" + s + ", w" + s + ")";
    p.insert(p.end(), {10.0 + k, 2.0 * k, 0.5 + 0.01 * k});
  }
  std::string error;
  const auto m = FormulaModel::compile(formula, error);
  ASSERT_NE(m, nullptr) << error;
  ASSERT_EQ(m->parameter_names().size(), p.size());
  constexpr int kPoints = 300;
  std::vector<double> x(kPoints), yc(kPoints), jyc(kPoints), jac(kPoints * p.size());
  for (int i = 0; i < kPoints; ++i) x[i] = 0.3 * i;
  m->evaluate(p.data(), kPoints, x.data(), yc.data());
  m->evaluate_jacobian(p.data(), kPoints, x.data(), jyc.data(), jac.data());
  std::vector<float> pf(p.begin(), p.end()), xf(x.begin(), x.end()), ycf(kPoints);
  m->evaluate(pf.data(), kPoints, xf.data(), ycf.data());
  std::vector<double> yd(kPoints);
  m->evaluate(std::vector<double>(pf.begin(), pf.end()).data(), kPoints,
              std::vector<double>(xf.begin(), xf.end()).data(), yd.data());
  for (int i = 0; i < kPoints; ++i) {
    double want = p[0] + p[1] * x[i];
    for (int k = 0; k < kPeaks; ++k) {
      const double t = (x[i] - p[3 + 3 * k]) / p[4 + 3 * k];
      want -= p[2 + 3 * k] * std::exp(-0.5 * t * t);
    }
    EXPECT_NEAR(yc[i], want, 1e-13 * (std::fabs(want) + 50.0)) << i;
    EXPECT_NEAR(jyc[i], yc[i], 1e-13 * (std::fabs(want) + 50.0)) << i;
    EXPECT_EQ(ycf[i], static_cast<float>(yd[i])) << i;
  }
}

// Names of the host's library are plain parameters in a formula: numbers, nothing more.
TEST(FormulaModel, LibraryNamesAreOnlyParameters) {
  std::string error;
  const auto m = FormulaModel::compile("os + io + ffi + jit + print + math + string", error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->parameter_names().size(), 7u);
  const float p[] = {1, 2, 3, 4, 5, 6, 7};
  const float x[] = {0.0f};
  float yc[1] = {};
  m->evaluate(p, 1, x, yc);
  EXPECT_EQ(yc[0], 28.0f);
  const double pd[] = {1, 2, 3, 4, 5, 6, 7};
  const double xd[] = {0.0};
  double ycd[1] = {};
  m->evaluate(pd, 1, xd, ycd);
  EXPECT_EQ(ycd[0], 28.0);
  // The loop of values and derivatives runs in the same sandbox.
  ASSERT_TRUE(m->has_jacobian()) << m->jacobian_error();
  double jac[7] = {};
  m->evaluate_jacobian(pd, 1, xd, ycd, jac);
  EXPECT_EQ(ycd[0], 28.0);
  for (const double d : jac) EXPECT_EQ(d, 1.0);
}

// Parameters reach the compiled loops only as their numbers, never by name: names that the
// loops' own variables would have without their leading '_' (the count of points, the index,
// the arrays) are parameters like any other, even at values that would wreck a loop bound.
TEST(FormulaModel, ParametersNeverStandForTheLoopsOwnNames) {
  std::string error;
  const auto m = FormulaModel::compile("n*x + i + p + yc + j + m + w + q0 + s0 + env", error);
  ASSERT_NE(m, nullptr) << error;
  ASSERT_EQ(m->parameter_names().size(), 10u);
  const double p[] = {3e6, -1, 1e9, 2, 3, 4, 5, 6, 7, 8};
  const double x[] = {0.0, 1.0};
  double yc[2] = {};
  m->evaluate(p, 2, x, yc);
  EXPECT_EQ(yc[0], -1 + 1e9 + 2 + 3 + 4 + 5 + 6 + 7 + 8);
  EXPECT_EQ(yc[1], yc[0] + 3e6);
  ASSERT_TRUE(m->has_jacobian()) << m->jacobian_error();
  double jac[20] = {};
  m->evaluate_jacobian(p, 2, x, yc, jac);
  EXPECT_EQ(yc[1], yc[0] + 3e6);
  EXPECT_EQ(jac[0], 0.0);  // d/dn at x = 0, then at x = 1
  EXPECT_EQ(jac[1], 1.0);
  for (int k = 2; k < 20; ++k) EXPECT_EQ(jac[k], 1.0) << k;
}

}  // namespace
