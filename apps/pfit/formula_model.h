// The formula model: a formula typed by the user, compiled by LuaJIT with its derivatives.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/pfit/formula_tokens.h"

struct lua_State;

namespace pfit {

// What the package's dialogue holds of a model (the formula itself has no such limits): the
// characters of a parameter name and the number of parameters.
inline constexpr std::size_t kMaxNameLength = 8;
inline constexpr std::size_t kMaxParameters = 40;

// One call of a built-in peak: gauss(x,h,c,s), lorentz(x,h,c,w) or pvoigt(x,h,c,w,eta). Each
// index names the parameter (in parameter_names()) that is the whole argument, a leading '+'
// allowed; -1 where the argument is anything else, or where the function has no such argument.
struct PeakCall {
  std::string function;
  int height = -1, centre = -1, width = -1, shape = -1;
};

// The tokens of text as the formula's check leaves them (its parameters numbered) and the number
// of its parameters. False with error as compile gives it for a formula the check refuses.
bool formula_tokens(std::string_view text,
                    std::vector<FormulaToken>& tokens,
                    std::size_t& parameters,
                    std::string& error);

// A formula of x and parameters compiled once into a loop over the points, run in an environment
// that holds only the math names and the built-in peaks. The formula language is Lua's expression
// syntax without strings, tables, functions, comparisons or keywords; "**" is read as "^" and
// a unary '+' is allowed.
// Every identifier that is neither x nor a function is a parameter, numbered in order of first
// appearance. Arithmetic runs in double precision.
class FormulaModel {
 public:
  // Checks and compiles text. On failure gives nullptr and one line in error naming the position
  // (1-based character of text) and the reason.
  static std::unique_ptr<FormulaModel> compile(std::string_view text, std::string& error);
  ~FormulaModel();
  FormulaModel(const FormulaModel&) = delete;
  FormulaModel& operator=(const FormulaModel&) = delete;

  const std::vector<std::string>& parameter_names() const { return names_; }
  bool uses_x() const { return uses_x_; }
  const std::string& text() const { return text_; }
  // Lines about parameters whose names differ only in case from x, pi or a function
  // ("'X' is taken as a parameter; did you mean 'x'?"), one per name.
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The calls of the built-in peaks in the order they appear in the formula.
  const std::vector<PeakCall>& peaks() const { return peaks_; }

  // yc[i] = formula(x[i]) for i < n with the parameters p[0..names-1]. A failure inside the
  // formula leaves NaN in yc, so a fit ends as for any model value that is not finite.
  void evaluate(const double p[], int n, const double x[], double yc[]) const;
  // The same loop over single-precision values: computed in double, stored as single.
  void evaluate(const float p[], int n, const float x[], float yc[]) const;

  // True when the derivatives by the parameters were formed symbolically when the formula was
  // compiled; false only when that failed (jacobian_error() says why), and then every column
  // of evaluate_jacobian comes from central differences.
  bool has_jacobian() const { return has_jacobian_; }
  const std::string& jacobian_error() const { return jacobian_error_; }
  // yc[j] = formula(x[j]) and jac[k*n + j] = d yc[j] / d p[k] for j < n and every parameter k,
  // in loops that compute each repeated subexpression once per point. The columns of
  // difference_parameters() are central differences of evaluate: p[k] -+ h with
  // h = cbrt(epsilon) * max(|p[k]|, 1e-8), divided by the step as represented. A failure inside
  // the formula leaves NaN in yc and jac.
  void evaluate_jacobian(
      const double p[], int n, const double x[], double yc[], double jac[]) const;
  // The parameters, in increasing order, whose columns come from differences: those inside an
  // argument of abs, min, max, floor or ceil, whose kinks have no derivative (all of them when
  // has_jacobian() is false).
  const std::vector<int>& difference_parameters() const { return difference_; }
  // The Lua source of those loops, for inspection; empty without derivatives.
  const std::string& jacobian_source() const { return jacobian_source_; }

 private:
  FormulaModel() = default;
  lua_State* lua_ = nullptr;
  // Registry references of the trusted wrappers around the compiled loop, one per precision.
  int loop_ref_double_ = 0;
  int loop_ref_float_ = 0;
  int loop_ref_jacobian_ = 0;
  bool has_jacobian_ = false;
  std::string jacobian_error_;
  std::string jacobian_source_;
  std::vector<int> difference_;
  std::vector<std::string> names_;
  bool uses_x_ = false;
  std::string text_;
  std::vector<std::string> warnings_;
  std::vector<PeakCall> peaks_;
};

}  // namespace pfit
