// The formula's derivatives against central differences, and their sharing, places and loops.
#include "apps/pfit/formula_derivatives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

#include "apps/pfit/formula_model.h"

namespace {

using pfit::FormulaModel;

std::unique_ptr<FormulaModel> compile(const std::string& formula) {
  std::string error;
  auto m = FormulaModel::compile(formula, error);
  EXPECT_NE(m, nullptr) << formula << ": " << error;
  return m;
}

// Model values and Jacobian at p for the points x.
struct Jacobian {
  std::vector<double> yc, jac;
};
Jacobian jacobian_at(const FormulaModel& m,
                     const std::vector<double>& p,
                     const std::vector<double>& x) {
  const auto n = static_cast<int>(x.size());
  Jacobian j{std::vector<double>(x.size(), -1.0), std::vector<double>(x.size() * p.size(), -1.0)};
  m.evaluate_jacobian(p.data(), n, x.data(), j.yc.data(), j.jac.data());
  return j;
}

// d yc / d p[k] by central differences of evaluate, extrapolated from the steps h and h/2
// (Richardson), so that the truncation error is of order h^4.
std::vector<double> central(const FormulaModel& m,
                            std::vector<double> p,
                            std::size_t k,
                            const std::vector<double>& x) {
  const auto n = static_cast<int>(x.size());
  const double h = 1e-4 * std::max(std::fabs(p[k]), 0.1);
  const double keep = p[k];
  auto difference = [&](double step) {
    std::vector<double> up(x.size()), down(x.size()), d(x.size());
    p[k] = keep + step;
    m.evaluate(p.data(), n, x.data(), up.data());
    p[k] = keep - step;
    m.evaluate(p.data(), n, x.data(), down.data());
    p[k] = keep;
    for (std::size_t j = 0; j < x.size(); ++j) d[j] = (up[j] - down[j]) / (2 * step);
    return d;
  };
  const std::vector<double> wide = difference(h), narrow = difference(h / 2);
  std::vector<double> d(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) d[j] = (4 * narrow[j] - wide[j]) / 3;
  return d;
}

// Every column of the Jacobian of m at p and x against central differences: relative to the
// larger of the column's value and the model value per unit of the parameter, since a
// difference cannot resolve a derivative much below that. The model value against evaluate.
void expect_columns_agree(const FormulaModel& m,
                          const std::vector<double>& p,
                          const std::vector<double>& x,
                          double tolerance) {
  const Jacobian j = jacobian_at(m, p, x);
  std::vector<double> y(x.size());
  m.evaluate(p.data(), static_cast<int>(x.size()), x.data(), y.data());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_NEAR(j.yc[i], y[i], 1e-13 * std::max(1.0, std::fabs(y[i]))) << m.text() << " x=" << x[i];
  }
  for (std::size_t k = 0; k < p.size(); ++k) {
    const std::vector<double> d = central(m, p, k, x);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double got = j.jac[k * x.size() + i];
      const double scale =
          std::max(std::fabs(d[i]), std::fabs(y[i]) / std::max(std::fabs(p[k]), 0.1));
      EXPECT_NEAR(got, d[i], tolerance * std::max(scale, 1e-300))
          << m.text() << " d/d" << m.parameter_names()[k] << " x=" << x[i];
    }
  }
}

std::vector<double> grid(double low, double high, int count) {
  std::vector<double> x;
  for (int i = 0; i < count; ++i) x.push_back(low + (high - low) * i / (count - 1));
  return x;
}

struct DerivativeCase {
  const char* formula;
  std::vector<double> p;
  std::vector<double> x;
  std::vector<int> difference;  // the parameters whose columns are differences
};

// Each built-in function and peak, powers of every kind, nested functions and the functions
// with kinks, whose parameters get difference columns. Every column agrees to 1e-10 (as
// measured); the bound is 1e-9.
TEST(FormulaDerivatives, EveryColumnAgreesWithCentralDifferences) {
  const std::vector<DerivativeCase> cases = {
      {"gauss(x,h,c,s) + a + b*x", {80.3, 0.1, 0.6, 8.0, 1.7}, grid(-2.0, 2.2, 13), {}},
      {"lorentz(x, h, c, w)", {5.0, -0.2, 0.3}, grid(-1.5, 1.5, 11), {}},
      {"pvoigt(x,h,c,w,eta)", {4.0, 0.5, 0.7, 0.3}, grid(-1.5, 2.5, 11), {}},
      {"a*exp(-x/t) + log(u + x*x) + log10(v + x^2)", {3.0, 2.0, 1.5, 0.4}, grid(-2, 2, 9), {}},
      {"sqrt(a + x*x) * sin(b*x) + cos(c*x) - tan(d*x)", {0.6, 1.3, 2.1, 0.7}, grid(-1, 1, 9), {}},
      {"asin(a*x) + acos(b*x) * atan(c*x)", {0.8, 0.6, 1.7}, grid(-1, 1, 9), {}},
      {"sinh(a*x) + cosh(b*x) / tanh(c*x - d)", {0.9, 1.4, 0.8, 1.9}, grid(-1, 1, 9), {}},
      {"x^b + b^x + a^2*x + (a+b)^-1.5 + c*x^-2 + (c*x)^3 + a*x^0.5 + 2^(a*x)",
       {0.7, 1.3, 0.4},
       grid(0.3, 2.0, 9),
       {}},
      {"x**b * a**3 / (1 + b)**2 - a/b/c*x + a/(b*c)", {1.2, 0.8, 2.5}, grid(0.2, 2, 7), {}},
      {"exp(sin(a*x)^2) / log(2 + cosh(b*x)) + sqrt(exp(-(x - c)^2 / w))",
       {1.1, 0.6, 0.2, 0.5},
       grid(-1.5, 1.5, 11),
       {}},
      {"pi*sin(pi*a*x) - -a*x + (+b)*x - (-(c)^2)", {0.3, 1.2, 0.8}, grid(-1, 1, 7), {}},
      // An exponent beyond the exact integer powers; a negative exponent that is a parameter.
      {"(2*a*x)^70 + a^-b", {0.5, 1.5}, grid(0.4, 1.02, 7), {}},
      // abs, max, min, floor and ceil at points away from their kinks: c, b and e are inside
      // them, a, d and f only multiply them.
      {"a*abs(x-c) + max(x, b, 0.5)*d + min(c*x, 1) + floor(x*e) + ceil(x) * f",
       {1.3, 0.37, 0.21, 0.9, 2.3, 1.1},
       {-1.3, -0.7, 0.1, 0.3, 0.45, 0.6, 1.2, 1.7},
       {1, 2, 4}},
  };
  for (const DerivativeCase& c : cases) {
    const auto m = compile(c.formula);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->has_jacobian()) << c.formula << ": " << m->jacobian_error();
    ASSERT_EQ(m->parameter_names().size(), c.p.size()) << c.formula;
    EXPECT_EQ(m->difference_parameters(), c.difference) << c.formula;
    expect_columns_agree(*m, c.p, c.x, 1e-9);
  }
}

// The derivative by b of a*exp(-x/t) + b*x^2 + c is x^2 alone and that by c is 1: the term
// without the parameter is gone, not multiplied by 0, so the columns stay exact where that term
// is not finite (t = 0).
TEST(FormulaDerivatives, ATermWithoutTheParameterDropsOut) {
  const auto m = compile("a*exp(-x/t) + b*x^2 + c");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->has_jacobian()) << m->jacobian_error();
  const std::vector<double> x = {-1.5, -0.2, 0.4, 2.0};
  for (const double t : {0.7, 0.0}) {
    const std::vector<double> p = {2.5, t, 1.5, -0.5};
    const Jacobian j = jacobian_at(*m, p, x);
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(j.jac[2 * x.size() + i], x[i] * x[i]) << "t=" << t << " x=" << x[i];
      EXPECT_EQ(j.jac[3 * x.size() + i], 1.0) << "t=" << t << " x=" << x[i];
      if (t == 0.0) continue;
      const double e = std::exp(-x[i] / t);
      EXPECT_NEAR(j.jac[i], e, 1e-15 * e);
      const double dt = p[0] * x[i] / (t * t) * e;
      EXPECT_NEAR(j.jac[x.size() + i], dt, 1e-14 * std::fabs(dt)) << "x=" << x[i];
    }
  }
}

std::string forty_gaussians() {
  std::string text = "a";
  for (int k = 0; k < 40; ++k) {
    const std::string s = std::to_string(k);
    text += " + gauss(x, h" + s + ", c" + s + ", s" + s + ")";
  }
  return text;
}

std::vector<double> forty_gaussians_at() {
  std::vector<double> p = {1.5};
  for (int k = 0; k < 40; ++k) {
    p.insert(p.end(), {10.0 + k, -4.0 + 0.2 * k, 0.15 + 0.01 * k});
  }
  return p;
}

// 121 parameters: the loop compiles, every column agrees, and each peak's exponential is
// computed once for its value and its three derivatives.
TEST(FormulaDerivatives, FortyGaussiansShareTheirExponentials) {
  const auto m = compile(forty_gaussians());
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->has_jacobian()) << m->jacobian_error();
  const std::vector<double> p = forty_gaussians_at();
  ASSERT_EQ(m->parameter_names().size(), 121u);
  EXPECT_TRUE(m->difference_parameters().empty());
  expect_columns_agree(*m, p, grid(-4.5, 4.5, 31), 1e-9);
  const std::string& src = m->jacobian_source();
  std::size_t calls = 0;
  for (std::size_t at = src.find("exp("); at != std::string::npos; at = src.find("exp(", at + 1)) {
    ++calls;
  }
  EXPECT_EQ(calls, 40u);
}

// 200 exponentials that the model value needs after all columns are written: far more shared
// values than one loop holds, carried per point from the loops of the columns to that of the
// model value.
TEST(FormulaDerivatives, ValuesCarriedBetweenLoops) {
  std::string text = "0";
  std::vector<double> p;
  for (int k = 0; k < 200; ++k) {
    const std::string s = std::to_string(k);
    text += " + h" + s + "*exp(-x/t" + s + ")";
    p.insert(p.end(), {1.0 + 0.01 * k, 0.5 + 0.02 * k});
  }
  const auto m = compile(text);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->has_jacobian()) << m->jacobian_error();
  ASSERT_NE(m->jacobian_source().find("_w[199 * _n + _i]"), std::string::npos);
  expect_columns_agree(*m, p, {-0.5, 0.25, 1.5}, 1e-9);
}

// The generated loops run in a sandbox of this test's own, as the model runs them.
void run_source(const std::string& src,
                const pfit::LoopLayout& layout,
                const std::vector<double>& p,
                const std::vector<double>& x,
                std::vector<double>& yc,
                std::vector<double>& jac) {
  static constexpr char kHarness[] = R"lua(
local ffi = require("ffi")
return function(src, scratch, columns, p, x, yc, jac, n)
  local env = {pi = math.pi}
  for _, k in ipairs({"exp", "log", "sqrt", "sin", "cos", "tan", "asin", "acos", "atan",
                      "sinh", "cosh", "tanh", "abs", "min", "max", "floor", "ceil"}) do
    env[k] = math[k]
  end
  local chunk = assert(loadstring(src, "=jacobian"))
  setfenv(chunk, env)
  local m = ffi.new("double[?]", scratch + 1)
  local w = ffi.new("double[?]", columns * n + 1)
  local cd, d = ffi.typeof("const double *"), ffi.typeof("double *")
  chunk()(ffi.cast(cd, p), ffi.cast(cd, x), ffi.cast(d, yc), ffi.cast(d, jac), n, m, w)
end
)lua";
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  ASSERT_EQ(luaL_loadstring(L, kHarness), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  lua_pushlstring(L, src.data(), src.size());
  lua_pushinteger(L, layout.scratch);
  lua_pushinteger(L, layout.columns);
  lua_pushlightuserdata(L, const_cast<double*>(p.data()));
  lua_pushlightuserdata(L, const_cast<double*>(x.data()));
  lua_pushlightuserdata(L, yc.data());
  lua_pushlightuserdata(L, jac.data());
  lua_pushinteger(L, static_cast<lua_Integer>(x.size()));
  const int status = lua_pcall(L, 8, 0, 0);
  EXPECT_EQ(status, 0) << (status != 0 ? lua_tostring(L, -1) : "");
  lua_close(L);
}

// The same statements with at most 0, 1, 3 or 180 locals of their own (shared values beyond in
// the scratch array, parameters beyond read where they are used), in loops of one statement,
// of a few or of all, compute the same bits as the model's own loops.
TEST(FormulaDerivatives, SharedValuesInFewLocalsOrManyLoops) {
  const std::vector<std::pair<std::string, std::vector<double>>> cases = {
      {"pvoigt(x,h,c,w,eta) + gauss(x,h,c,w) + b*abs(x - c)", {4.0, 0.5, 0.7, 0.3, 0.2}},
      {forty_gaussians(), forty_gaussians_at()},
  };
  struct Layout {
    int locals, loop_cost;
  };
  const std::vector<Layout> layouts = {
      {0, pfit::kLoopOperations}, {1, 1}, {3, 40}, {180, pfit::kLoopOperations}, {180, 1 << 30}};
  const std::vector<double> x = grid(-4.0, 4.0, 17);
  for (const auto& [formula, p] : cases) {
    const auto m = compile(formula);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->has_jacobian()) << m->jacobian_error();
    const Jacobian want = jacobian_at(*m, p, x);
    std::vector<pfit::FormulaToken> tokens;
    std::size_t parameters = 0;
    std::string error;
    ASSERT_TRUE(pfit::formula_tokens(formula, tokens, parameters, error)) << error;
    pfit::JacobianCode code;
    ASSERT_TRUE(pfit::form_derivatives(tokens, parameters, code, error)) << error;
    for (const Layout& l : layouts) {
      pfit::LoopLayout layout;
      const std::string src = pfit::jacobian_source(code, l.locals, l.loop_cost, &layout);
      const std::string where = formula + " locals=" + std::to_string(l.locals) +
                                " loop_cost=" + std::to_string(l.loop_cost);
      // The parameters read before the loops and the shared values of the loop with most.
      std::size_t parameters_read = 0, most = 0, in_loop = 0;
      for (std::size_t at = src.find('\n'); at != std::string::npos; at = src.find('\n', at + 1)) {
        if (src.compare(at + 1, 4, "for ") == 0) in_loop = 0;
        if (src.compare(at + 1, 8, "local _q") == 0) ++parameters_read;
        if (src.compare(at + 1, 8, "local _s") == 0) most = std::max(most, ++in_loop);
      }
      EXPECT_LE(parameters_read + most, static_cast<std::size_t>(l.locals)) << where;
      if (l.locals == 0) {
        EXPECT_GT(layout.scratch, 0) << where;
      }
      if (l.locals == 180) {
        EXPECT_EQ(layout.scratch, 0) << where;
      }
      if (l.loop_cost <= 40) {
        EXPECT_GT(layout.loops, 1) << where;
      }
      if (l.loop_cost == 1 << 30) {
        EXPECT_EQ(layout.loops, 1) << where;
      }
      if (layout.loops == 1) {
        EXPECT_EQ(layout.columns, 0) << where;
      }
      std::vector<double> yc(x.size()), jac(x.size() * p.size());
      run_source(src, layout, p, x, yc, jac);
      EXPECT_EQ(yc, want.yc) << where;
      // The difference columns are not the loops': only the others compare.
      for (std::size_t k = 0; k < p.size(); ++k) {
        const auto& diff = m->difference_parameters();
        if (std::find(diff.begin(), diff.end(), static_cast<int>(k)) != diff.end()) continue;
        for (std::size_t i = 0; i < x.size(); ++i) {
          ASSERT_EQ(jac[k * x.size() + i], want.jac[k * x.size() + i])
              << where << " k=" << k << " x=" << x[i];
        }
      }
    }
  }
}

// Compiled again after other formulas, a formula prints the same loop, so its fits compute the
// same bits whenever they run.
TEST(FormulaDerivatives, TheSameFormulaPrintsTheSameLoop) {
  const std::string formula = "pvoigt(x,h,c,w,eta) + b0 + b1*x + exp(-t*x)";
  const auto first = compile(formula);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->has_jacobian()) << first->jacobian_error();
  const auto other = compile(forty_gaussians());
  const auto again = compile(formula);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->jacobian_source(), first->jacobian_source());
}

// A formula GiNaC cannot take (exp(1000) is beyond double range, though b/exp(1000) is 0) has no
// derivatives: every column comes from differences and the model value from evaluate.
TEST(FormulaDerivatives, WithoutDerivativesEveryColumnIsADifference) {
  const auto m = compile("a*x + b/exp(1000)");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->has_jacobian());
  EXPECT_FALSE(m->jacobian_error().empty());
  EXPECT_TRUE(m->jacobian_source().empty());
  EXPECT_EQ(m->difference_parameters(), (std::vector<int>{0, 1}));
  const std::vector<double> p = {1.7, 3.0};
  const std::vector<double> x = {-1.0, 0.5, 2.0};
  const Jacobian j = jacobian_at(*m, p, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(j.yc[i], 1.7 * x[i]);
    EXPECT_NEAR(j.jac[i], x[i], 1e-9);
    EXPECT_EQ(j.jac[x.size() + i], 0.0);
  }
}

// 250 parameters, each the coefficient of a power of x: its column is that power.
TEST(FormulaDerivatives, TwoHundredFiftyCoefficients) {
  std::string text = "0";
  for (int i = 0; i < 250; ++i) text += " + k" + std::to_string(i) + "*x^" + std::to_string(i % 4);
  const auto m = compile(text);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->has_jacobian()) << m->jacobian_error();
  const std::vector<double> p(250, 0.5);
  const std::vector<double> x = {-1.5, 0.5, 2.0};
  const Jacobian j = jacobian_at(*m, p, x);
  for (std::size_t k = 0; k < 250; ++k) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double want = std::pow(x[i], static_cast<double>(k % 4));
      EXPECT_NEAR(j.jac[k * x.size() + i], want, 1e-15 * std::fabs(want)) << k;
    }
  }
}

}  // namespace
