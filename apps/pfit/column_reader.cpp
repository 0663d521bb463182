// The column reader: x, y and error columns of a plain text file, and the reader of command R.
#include "apps/pfit/column_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <string_view>

#include "runtime/layout.h"

namespace pfit {

namespace {

// Turns a text file of number columns into the points the fit works on. read_data gets a path from
// the reader text or the console, has read_columns parse the file line by line through parse_line,
// averages neighbours with bin_points, and copies the result to the caller's arrays only after
// every check has passed. The column choice and group size reach it through these two variables,
// so set_reader_options must run before a read that is to use them.
Columns reader_columns;
int reader_bin = 1;

// The numbers of a line; false when a field is not a number (a text line).
bool parse_line(std::string_view line, std::vector<float>& fields) {
  // Separators collapse, so ",," yields no empty field and later columns move left. A blank or
  // comment-only line ends with no fields and returns false, just like a line of text.
  fields.clear();
  const std::size_t comment = line.find('#');
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  constexpr std::string_view kSeparators = " \t,\r";
  std::size_t i = 0;
  while (true) {
    i = line.find_first_not_of(kSeparators, i);
    if (i == std::string_view::npos) break;
    std::size_t j = line.find_first_of(kSeparators, i);
    if (j == std::string_view::npos) j = line.size();
    std::string_view field = line.substr(i, j - i);
    // from_chars does not accept a leading plus sign, so it is dropped; a lone "+" stays and fails
    // as text.
    if (field.size() > 1 && field[0] == '+') field.remove_prefix(1);
    float v = 0.0f;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    // Checked before ec because from_chars also moves end past a number that is out of range;
    // "1.5abc" stops at the "a" and makes the whole line text.
    if (end != field.data() + field.size()) return false;
    // A number beyond the single-precision range is read as one that is not finite.
    if (ec == std::errc::result_out_of_range)
      v = std::numeric_limits<float>::infinity();
    else if (ec != std::errc())
      return false;
    fields.push_back(v);
    i = j;
  }
  return !fields.empty();
}

}  // namespace

// Returns false only when the file cannot be opened; a file without usable lines gives true and
// empty data. Column numbers count from 1, and columns.x and columns.y must be at least 1, as they
// are not checked here.
bool read_columns(const std::string& path, const Columns& columns, ColumnData& data) {
  data = ColumnData{};
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::vector<float> f;
  while (std::getline(in, line)) {
    if (!parse_line(line, f)) continue;
    const auto count = static_cast<int>(f.size());
    // 0 means no error column. Without a fixed choice this is decided per line: "1 2 0.5" gets
    // error 0.5, while "1 2" gets 0.
    const int ecol = columns.e_fixed ? columns.e : (count >= 3 ? 3 : 0);
    if (columns.x > count || columns.y > count || ecol > count) {
      ++data.short_lines;
      continue;
    }
    const float x = f[static_cast<std::size_t>(columns.x - 1)];
    const float y = f[static_cast<std::size_t>(columns.y - 1)];
    const float e = ecol > 0 ? f[static_cast<std::size_t>(ecol - 1)] : 0.0f;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(e)) {
      ++data.nonfinite;
      continue;
    }
    data.x.push_back(x);
    data.y.push_back(y);
    data.e.push_back(e);
    if (e != 0.0f) data.have_errors = true;
  }
  return true;
}

// Averages in place, which works because out never passes first. Five points with k = 2 become
// three, the last being a single point divided by its own count of 1.
void bin_points(ColumnData& data, int k) {
  if (k <= 1) return;
  const std::size_t n = data.x.size();
  const auto step = static_cast<std::size_t>(k);
  std::size_t out = 0;
  for (std::size_t first = 0; first < n; first += step) {
    const std::size_t last = std::min(n, first + step);
    float sx = 0.0f, sy = 0.0f, se = 0.0f;
    for (std::size_t i = first; i < last; ++i) {
      sx += data.x[i];
      sy += data.y[i];
      se += data.e[i] * data.e[i];
    }
    const auto m = static_cast<float>(last - first);
    data.x[out] = sx / m;
    data.y[out] = sy / m;
    // Error of a mean of independent values: errors 3 and 4 give sqrt(25) / 2 = 2.5.
    data.e[out] = std::sqrt(se) / m;
    ++out;
  }
  data.x.resize(out);
  data.y.resize(out);
  data.e.resize(out);
}

void set_reader_options(const Columns& columns, int bin) {
  reader_columns = columns;
  reader_bin = bin;
}

// Each early return leaves n, the arrays and the title as they were, so the previous data stay
// usable.
void read_data(int& n, float x[], float y[], float e[], fitpkg::Text<50>& title) {
  constexpr int out = runtime::kConsoleOut;
  std::string path(fitpkg::reader_text().trimmed());
  if (path.empty()) {
    runtime::write_layout(out, "(' Give input filename : ',$)");
    runtime::unit(out).flush();
    std::string typed;
    if (runtime::unit(runtime::kConsoleIn).read_line(typed) != runtime::LineStatus::kOk) {
      runtime::write_layout(out, "(/,' NO FILE NAME GIVEN')");
      return;
    }
    path = std::string(runtime::trim_right(typed));
    const std::size_t lead = path.find_first_not_of(' ');
    path = lead == std::string::npos ? std::string() : path.substr(lead);
  }
  ColumnData data;
  if (path.empty() || !read_columns(path, reader_columns, data)) {
    runtime::write_layout(out, "(' CANNOT OPEN FILE ',A,' - DATA UNCHANGED')", path);
    return;
  }
  if (data.nonfinite > 0) {
    runtime::write_layout(
        out, "(1X,I0,' LINES WITH A VALUE THAT IS NOT FINITE SKIPPED')", data.nonfinite);
  }
  if (data.short_lines > 0) {
    runtime::write_layout(
        out, "(1X,I0,' LINES WITHOUT THE COLUMNS ASKED FOR SKIPPED')", data.short_lines);
  }
  // Taken before binning shrinks the data; both the suggested group size and the final message
  // need the original count.
  const auto read = static_cast<int>(data.x.size());
  bin_points(data, reader_bin);
  const auto count = static_cast<int>(data.x.size());
  if (count > fitpkg::kMaxPoints) {
    // Rounded up, and based on the unbinned count because a new --bin replaces the current one:
    // with a limit of 1000, 2500 points read would give 3.
    const int k = (read + fitpkg::kMaxPoints - 1) / fitpkg::kMaxPoints;
    runtime::write_layout(out,
                          "(' FILE ',A,' HAS ',I0,' POINTS, MORE THAN THE ',I0,' THE PACKAGE "
                          "HOLDS - USE --bin ',I0,' TO AVERAGE ',I0,' NEIGHBOURING POINTS')",
                          path,
                          count,
                          fitpkg::kMaxPoints,
                          k,
                          k);
    runtime::write_layout(out, "(' DATA UNCHANGED')");
    return;
  }
  if (count == 0) {
    runtime::write_layout(out, "(' NO POINTS IN FILE ',A,' - DATA UNCHANGED')", path);
    return;
  }
  for (std::size_t i = 0; i < data.x.size(); ++i) {
    x[i] = data.x[i];
    y[i] = data.y[i];
    e[i] = data.e[i];
  }
  n = count;
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The title is the file name without its directories, cut to the title's length.
  title.assign(std::string_view(base).substr(0, std::min(base.size(), title.size())));
  if (reader_bin > 1) {
    runtime::write_layout(out, "(1X,I0,' POINTS AVERAGED IN GROUPS OF ',I0)", read, reader_bin);
  }
  runtime::write_layout(out, "(1X,I0,' POINTS READ FROM ',A)", n, path);
  if (!data.have_errors) {
    runtime::write_layout(out, "(' NO ERRORS GIVEN: THE FIT IS UNWEIGHTED')");
  }
}

}  // namespace pfit
