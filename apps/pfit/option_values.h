// Values of command-line options shared by pfit's fits and its dialogue: whole numbers and the
// columns of -c.
#pragma once

#include <string>
#include <string_view>

#include "apps/pfit/column_reader.h"

namespace pfit {

inline constexpr int kMaxColumn = 1000;  // the largest column number of -c

// s as a whole number from low to high; false when it is anything else.
bool parse_int(std::string_view s, int low, int high, int& v);

// "X,Y" or "X,Y,E" (1-based column numbers) into c; false with one line in error.
bool parse_columns(std::string_view s, Columns& c, std::string& error);

}  // namespace pfit
