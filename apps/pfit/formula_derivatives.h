// The formula's derivatives with respect to its parameters, formed with GiNaC from the checked
// tokens and printed with the model values as one LuaJIT loop that shares common subexpressions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "apps/pfit/formula_tokens.h"

namespace pfit {

// The loop over the points as statements, before its values get their places (Lua locals or
// slots of a scratch array). Statement i either defines value `defines` (>= 0) or writes the
// output `output` (-1 the model value, k >= 0 the derivative by parameter k); its text refers to
// value v as "@v@".
struct JacobianCode {
  struct Statement {
    int defines = -1;
    int output = -1;
    std::string text;
  };
  std::vector<Statement> statements;
  int values = 0;                       // shared subexpressions, each computed once per point
  std::vector<std::string> names;       // what the loop takes from the sandbox (exp, pi, ...)
  std::vector<int> difference;          // parameters whose columns are left to differences
};

// Forms the model value and the derivative by every parameter of the formula (tokens as the
// check leaves them, parameters numbered 0..parameters-1). A parameter inside an argument of a
// function with kinks (abs, min, max, floor, ceil) gets no derivative: it is listed in
// code.difference, its column left to central differences of the model. False with one line
// in error when the formula cannot be handled symbolically (a value outside double range, a
// complex constant such as log(-1), or work beyond a fixed bound for a huge formula).
bool form_derivatives(const std::vector<FormulaToken>& tokens,
                      std::size_t parameters,
                      JacobianCode& code,
                      std::string& error);

// The Lua chunk of code: it returns function(_p, _x, _yc, _j, _n, _m) that writes _yc[i] and
// _j[k*_n + i] for i < _n and every parameter k not in code.difference. At most `locals` shared
// values are held in Lua locals at once (a slot is reused once its value is no longer needed);
// the others go to the scratch array _m, of which *scratch doubles are used.
std::string jacobian_source(const JacobianCode& code, int locals, int* scratch);

}  // namespace pfit
