// Values of command-line options shared by pfit's fits and its dialogue.
#include "apps/pfit/option_values.h"

#include <charconv>

namespace pfit {

// Turns option text into checked numbers, where the whole text must be used up. A number outside
// low to high still lands in v, so callers must test the result first.
bool parse_int(std::string_view s, int low, int high, int& v) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v >= low && v <= high;
}

bool parse_columns(std::string_view s, Columns& c, std::string& error) {
  int v[3] = {0, 0, 0};
  int count = 0;
  bool ok = true;
  while (ok) {
    const std::size_t comma = s.find(',');
    // Testing count first keeps v[3] untouched: in "1,2,3,4" the fourth item fails unparsed.
    ok = count < 3 && parse_int(s.substr(0, comma), 1, kMaxColumn, v[count]);
    ++count;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (!ok || count < 2) {
    error = "-c wants X,Y or X,Y,E: column numbers from 1 to " + std::to_string(kMaxColumn);
    return false;
  }
  c.x = v[0];
  c.y = v[1];
  c.e = v[2];
  c.e_fixed = true;
  return true;
}

}  // namespace pfit
