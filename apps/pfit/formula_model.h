// The formula model: a formula typed by the user, checked and compiled by LuaJIT into one loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct lua_State;

namespace pfit {

inline constexpr std::size_t kMaxNameLength = 8;  // characters of a parameter name
inline constexpr std::size_t kMaxParameters = 40;

// A formula of x and parameters compiled once into a loop over the points, run in an environment
// that holds only the math names and the built-in peaks. The formula language is Lua's expression
// syntax without strings, tables, functions, comparisons or keywords; "**" is read as "^".
// Every identifier that is neither x nor a function is a parameter, numbered in order of first
// appearance. Arithmetic runs in double precision; the values are stored as single precision.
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

  // yc[i] = formula(x[i]) for i < n with the parameters p[0..names-1]. A failure inside the
  // formula leaves NaN in yc, so the fit ends as for any model value that is not finite.
  void evaluate(const float p[], int n, const float x[], float yc[]) const;

 private:
  FormulaModel() = default;
  lua_State* lua_ = nullptr;
  int loop_ref_ = 0;  // registry reference of the trusted wrapper around the compiled loop
  std::vector<std::string> names_;
  bool uses_x_ = false;
  std::string text_;
};

}  // namespace pfit
