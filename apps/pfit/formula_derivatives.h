// The formula's derivatives by its parameters (GiNaC), printed with its values as LuaJIT loops.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "apps/pfit/formula_tokens.h"

namespace pfit {

// The work per point as statements, before they are cut into loops and their values get their
// places (Lua locals, slots of a scratch array, columns per point). Statement i either defines
// value `defines` (>= 0) or writes the output `output` (-1 the model value, k >= 0 the derivative
// by parameter k); its text refers to value v as "@v@".
struct JacobianCode {
  struct Statement {
    int defines = -1;
    int output = -1;
    std::string text;
  };
  std::vector<Statement> statements;
  int values = 0;                  // shared subexpressions, each computed once per point
  std::vector<std::string> names;  // what the loops take from the sandbox (exp, pi, ...)
  std::vector<int> difference;     // parameters whose columns are left to differences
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

// How the loops of a Jacobian source use their arrays.
struct LoopLayout {
  int scratch = 0;  // doubles of _m for shared values beyond the locals of a loop
  int columns = 0;  // doubles per point of _w, for values that a later loop needs
  int loops = 0;
};

// The loops over the points are cut where the operations of one would pass this many: LuaJIT
// compiles a loop into one trace, which it gives up (leaving the loop to its interpreter) when
// the values of a long body need more than its spill slots.
inline constexpr int kLoopOperations = 160;
// LuaJIT's bound is 200 locals in a function; the loops' own take 11 of them.
inline constexpr int kJacobianLocals = 180;

// The Lua chunk of code: it returns function(_p, _x, _yc, _j, _n, _m, _w) that writes _yc[i] and
// _j[k*_n + i] for i < _n and every parameter k not in code.difference, in loops over the
// points of at most loop_cost operations each. It declares at most `locals` locals of its own:
// first in each loop the slots of its shared values (a slot is reused once its value is no
// longer needed; values beyond go to _m), then with the rest the parameters read most often,
// each read once before the loops. _m holds layout->scratch doubles, _w layout->columns * _n.
std::string jacobian_source(const JacobianCode& code,
                            int locals,
                            int loop_cost,
                            LoopLayout* layout);

}  // namespace pfit
