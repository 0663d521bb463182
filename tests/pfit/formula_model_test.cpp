// The formula model on its own: values of formulas against the same arithmetic in C++, and every
// kind of bad formula, injection attempts included, refused with its position and reason.
#include "apps/pfit/formula_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

using pfit::FormulaModel;

// A formula with the arithmetic it must match. p runs parallel to names, so expected reads a
// parameter by the index of its first appearance: in "gauss(x,h,c,s) + a + b*x" the slope b is
// p[4]. x is not a parameter and takes no slot.
struct ValueCase {
  const char* formula;
  std::vector<std::string> names;  // the parameters in order of first appearance
  std::vector<float> p;
  std::function<double(double, const std::vector<float>&)> expected;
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

TEST(FormulaModel, ComputesWhatTheFormulaSays) {
  const std::vector<ValueCase> cases = {
      {"gauss(x,h,c,s) + a + b*x",
       {"h", "c", "s", "a", "b"},
       {80.0f, 0.1f, 0.6f, 8.0f, 1.0f},
       [](double x, const auto& p) { return gauss(x, p[0], p[1], p[2]) + p[3] + p[4] * x; }},
      {"lorentz(x, h, c, w)",
       {"h", "c", "w"},
       {5.0f, -0.2f, 0.3f},
       [](double x, const auto& p) { return lorentz(x, p[0], p[1], p[2]); }},
      // Same half width at half maximum: at x = c +- w both halves give h/2.
      {"pvoigt(x,h,c,w,eta)",
       {"h", "c", "w", "eta"},
       {4.0f, 0.5f, 0.7f, 0.3f},
       [](double x, const auto& p) {
         // This turns a half width into a standard deviation: at x = c + w, t*t/2 becomes ln 2 and
         // the exponential 1/2. For w = 0.7 sigma is about 0.595.
         const double sigma = p[2] / std::sqrt(2.0 * std::log(2.0));
         return p[3] * lorentz(x, p[0], p[1], p[2]) + (1.0 - p[3]) * gauss(x, p[0], p[1], sigma);
       }},
      {"A**2 * x - B^3 / (1 + x*x)",
       {"A", "B"},
       {1.5f, 2.0f},
       [](double x, const auto& p) { return p[0] * p[0] * x - p[1] * p[1] * p[1] / (1 + x * x); }},
      {"k*sin(pi*x) + max(x, m) - min(x, m, 0) + abs(x) + log10(2+x*x) + sqrt(exp(x/4))",
       {"k", "m"},
       {0.5f, 0.25f},
       [](double x, const auto& p) {
         // pi is missing from this case's names because the formula language treats it as a
         // constant. The braces widen the float parameter to double, since std::max and std::min
         // need arguments of one type.
         return p[0] * std::sin(M_PI * x) + std::max(x, double{p[1]}) -
                std::min({x, double{p[1]}, 0.0}) + std::fabs(x) + std::log10(2 + x * x) +
                std::sqrt(std::exp(x / 4));
       }},
      {"a*exp(-x/t) + 1.5e-1 + .5 - 2.",
       {"a", "t"},
       {3.0f, 2.0f},
       [](double x, const auto& p) { return p[0] * std::exp(-x / p[1]) + 0.15 + 0.5 - 2.0; }},
  };
  std::vector<float> x;
  // 101 points from -2 to 2 in steps of 0.04, so the models are compared on both sides of zero and
  // of the peak centres.
  for (int i = 0; i < 101; ++i) x.push_back(-2.0f + 0.04f * static_cast<float>(i));
  for (const ValueCase& c : cases) {
    std::string error;
    const auto m = FormulaModel::compile(c.formula, error);
    ASSERT_NE(m, nullptr) << c.formula << ": " << error;
    EXPECT_EQ(m->parameter_names(), c.names) << c.formula;
    EXPECT_TRUE(m->uses_x());
    // The filling of -1 makes an entry that evaluate does not write fail the comparison wherever
    // the model is not itself close to -1.
    std::vector<float> yc(x.size(), -1.0f);
    m->evaluate(c.p.data(), static_cast<int>(x.size()), x.data(), yc.data());
    for (std::size_t i = 0; i < x.size(); ++i) {
      // x[i] is the same rounded float that the model receives, widened to double, so the rounding
      // of the grid does not add to the difference.
      const double want = c.expected(x[i], c.p);
      // The tolerance is absolute below 1 and relative above it: 1e-6 for a value of 0.5, 8e-5 for
      // one of 80. It has to cover at least the rounding of the result to float.
      ASSERT_NEAR(yc[i], want, 1e-6 * std::max(1.0, std::fabs(want))) << c.formula << " x=" << x[i];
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
  // With a = 1 the three points take the logarithm of 1, 0 and -1, which gives 0, an infinity and
  // a NaN.
  m->evaluate(p, 3, x, yc);
  EXPECT_FLOAT_EQ(yc[0], 0.0f);
  EXPECT_TRUE(std::isinf(yc[1]));
  EXPECT_TRUE(std::isnan(yc[2]));
}

// Both limits are inclusive: forty parameters and names of eight characters still compile, while
// the refused formulas below go one parameter and two characters further.
TEST(FormulaModel, FortyParametersOfEightCharacters) {
  std::string text = "x";
  // Starting at 10 keeps the suffix at two digits, so the names run from abcdef10 to abcdef49 and
  // are all eight characters long.
  for (int i = 0; i < 40; ++i) text += "+abcdef" + std::to_string(10 + i);
  std::string error;
  const auto m = FormulaModel::compile(text, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->parameter_names().size(), 40u);
  EXPECT_EQ(m->parameter_names()[39], "abcdef49");
}

// The error is compared as a whole, so a change of wording in the compiler needs the same change
// here. Positions count characters from 1 and may lie one past the end: "a +" has three characters
// and fails at position 4.
struct BadCase {
  std::string formula;
  std::string error;  // the whole line
};

TEST(FormulaModel, RefusesAnythingButAnExpression) {
  std::string forty_one = "x";
  // The refused name starts at position 153: x takes 1 character, +p0 to +p9 take 30 and +p10 to
  // +p39 take 120, which makes 151, and the plus sign before p40 is the 152nd.
  for (int i = 0; i < 41; ++i) forty_one += "+p" + std::to_string(i);
  // A formula with several faults shows which check comes first. A forbidden character wins over
  // an earlier keyword or parenthesis: "1 end os.exit() ..." is refused for the '.' at 9, not for
  // 'end' at 3, and "a) end end ..." for its '=', not for the ')' at 2. A newline or control
  // character is reported without being quoted, which keeps the message on one printable line.
  const std::vector<BadCase> cases = {
      // Syntax found by the compiler, its place given as a character of the formula.
      {"a +", "formula error at position 4: unexpected symbol at the end"},
      {"* b", "formula error at position 1: unexpected symbol near '*'"},
      {"a b", "formula error at position 3: an operator is missing before 'b'"},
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
      {"a*longname9",
       "formula error at position 3: parameter name 'longname9' is longer than 8 "
       "characters"},
      {forty_one, "formula error at position 153: more than 40 parameters ('p40' is the 41st)"},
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
  // A refusal has two parts, a null model and the message. EXPECT rather than ASSERT lets the
  // remaining formulas run after a mismatch.
  for (const BadCase& c : cases) {
    std::string error;
    EXPECT_EQ(FormulaModel::compile(c.formula, error), nullptr) << c.formula;
    EXPECT_EQ(error, c.error) << c.formula;
  }
}

// Names of the host's library are plain parameters in a formula: numbers, nothing more.
TEST(FormulaModel, LibraryNamesAreOnlyParameters) {
  std::string error;
  const auto m = FormulaModel::compile("os + io + ffi + jit + print + math + string", error);
  ASSERT_NE(m, nullptr) << error;
  // Seven parameters mean that none of these names was taken for something already defined.
  EXPECT_EQ(m->parameter_names().size(), 7u);
  const float p[] = {1, 2, 3, 4, 5, 6, 7};
  const float x[] = {0.0f};
  float yc[1] = {};
  m->evaluate(p, 1, x, yc);
  // 1 + 2 + ... + 7 is 28, so each name contributed the number passed for it. Whole numbers this
  // small are exact in float, which allows the comparison without a tolerance.
  EXPECT_EQ(yc[0], 28.0f);
}

}  // namespace
