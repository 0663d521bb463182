// The tokens of a checked formula, shared by the compiler of its values and of its derivatives.
#pragma once

#include <cstddef>
#include <string>

namespace pfit {

enum class TokenKind { kNumber, kName, kOperator, kOpen, kClose, kComma };

struct FormulaToken {
  TokenKind kind;
  std::string text;    // as written, but "**" becomes "^"
  std::size_t pos;     // 1-based character of the formula where it starts
  int parameter = -1;  // a name that is a parameter: its index (set by the check)
};

}  // namespace pfit
