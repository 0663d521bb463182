// The reader of the dialogue's command R: the columns of a file in single precision for the
// package, with its console messages.
#include "apps/pfit/dialogue_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>

#include "runtime/layout.h"

namespace pfit {

namespace {

// Loads one data file into the package's single-precision arrays. read_data takes the name from
// the command text or from a prompt, reads the points in double precision, drops those a float
// cannot hold, averages neighbours and checks the count. It writes to the caller's arrays, count
// and title only after the last check, so an early return leaves the earlier data as they were.
// The columns and the bin size reach it through the two variables here, because its parameter list
// has no place for them; set_reader_options must therefore run before the first read.
Columns reader_columns;
int reader_bin = 1;

std::string uppercase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The points beyond the single-precision range leave the data, counted as not finite.
void keep_single_range(ColumnData& data) {
  constexpr auto kLargest = static_cast<double>(std::numeric_limits<float>::max());
  std::size_t out = 0;
  for (std::size_t i = 0; i < data.x.size(); ++i) {
    // Converting a double beyond the float range is undefined in C++, so 1e39 in x, y or e removes
    // the whole point. The three vectors must have equal length.
    if (std::fabs(data.x[i]) > kLargest || std::fabs(data.y[i]) > kLargest ||
        std::fabs(data.e[i]) > kLargest) {
      ++data.nonfinite;
      continue;
    }
    // The kept points move down in place and in order; out never passes i, so no unread value is
    // overwritten.
    data.x[out] = data.x[i];
    data.y[out] = data.y[i];
    data.e[out] = data.e[i];
    ++out;
  }
  data.x.resize(out);
  data.y.resize(out);
  data.e.resize(out);
}

// A count for an I item (a double keeps every count a file can give exactly).
double count_value(std::int64_t n) { return static_cast<double>(n); }

}  // namespace

void set_reader_options(const Columns& columns, int bin) {
  reader_columns = columns;
  reader_bin = bin;
}

void read_data(int& n, float x[], float y[], float e[], fitpkg::Text<50>& title) {
  constexpr int out = runtime::kConsoleOut;
  std::string path(fitpkg::reader_text().trimmed());
  if (path.empty()) {
    runtime::write_layout(out, "(' Give input filename : ',$)");
    // The $ in the layout keeps the cursor on the prompt's line, so the text must be flushed to
    // show before the read waits.
    runtime::unit(out).flush();
    std::string typed;
    if (runtime::unit(runtime::kConsoleIn).read_line(typed) != runtime::LineStatus::kOk) {
      runtime::write_layout(out, "(/,' NO FILE NAME GIVEN')");
      return;
    }
    path = std::string(runtime::trim_right(typed));
    // A reply of blanks only becomes an empty path, which is reported below as a file that cannot
    // be opened.
    const std::size_t lead = path.find_first_not_of(' ');
    path = lead == std::string::npos ? std::string() : path.substr(lead);
  }
  ColumnData data;
  ReadFailure f;
  if (path.empty() || !read_points(path, reader_columns, data, f)) {
    // With an empty path read_points was not called and f holds no failure, so the kind is chosen
    // here.
    switch (path.empty() ? Failure::kOpen : f.kind) {
      case Failure::kOpen:
        runtime::write_layout(out, "(' CANNOT OPEN FILE ',A,' - DATA UNCHANGED')", path);
        break;
      case Failure::kRead:
        runtime::write_layout(
            out, "(' CANNOT READ FILE ',A,': ',A,' - DATA UNCHANGED')", path, uppercase(f.detail));
        break;
      case Failure::kDirectory:
        runtime::write_layout(out, "(' FILE ',A,' IS A DIRECTORY - DATA UNCHANGED')", path);
        break;
      case Failure::kLongLine:
        runtime::write_layout(out,
                              "(' FILE ',A,': LINE ',I0,' IS LONGER THAN ',I0,' BYTES - DATA "
                              "UNCHANGED')",
                              path,
                              count_value(f.line),
                              count_value(static_cast<std::int64_t>(kMaxLineBytes)));
        break;
      case Failure::kDecimalCommas:
        runtime::write_layout(out,
                              "(' FILE ',A,' USES DECIMAL COMMAS (LINE ',I0,': ',A,') - WRITE "
                              "DECIMAL POINTS - DATA UNCHANGED')",
                              path,
                              count_value(f.line),
                              f.detail);
        break;
    }
    return;
  }
  // This runs before the averaging, so that one huge value cannot spoil a whole group, and before
  // the message that reports the count.
  keep_single_range(data);
  if (data.nonfinite > 0) {
    runtime::write_layout(out,
                          "(1X,I0,' LINES WITH A VALUE THAT IS NOT FINITE SKIPPED')",
                          count_value(data.nonfinite));
  }
  if (data.short_lines > 0) {
    runtime::write_layout(out,
                          "(1X,I0,' LINES WITHOUT THE COLUMNS ASKED FOR SKIPPED')",
                          count_value(data.short_lines));
  }
  if (data.bad_lines > 0) {
    runtime::write_layout(
        out, "(1X,I0,' LINES WITH AN EMPTY FIELD SKIPPED')", count_value(data.bad_lines));
  }
  const std::size_t read = data.x.size();
  bin_points(data, reader_bin);
  const std::size_t count = data.x.size();
  constexpr auto kCapacity = static_cast<std::size_t>(fitpkg::kMaxPoints);
  if (count > kCapacity) {
    // Rounded up from the points before averaging, so the bin suggested replaces the present one.
    // With room for 1000, 2500 points give (2500 + 999) / 1000 = 3.
    const std::size_t k = (read + kCapacity - 1) / kCapacity;
    runtime::write_layout(out,
                          "(' FILE ',A,' HAS ',I0,' POINTS, MORE THAN THE ',I0,' THE PACKAGE "
                          "HOLDS - USE --bin ',I0,' TO AVERAGE ',I0,' NEIGHBOURING POINTS')",
                          path,
                          count_value(static_cast<std::int64_t>(count)),
                          fitpkg::kMaxPoints,
                          count_value(static_cast<std::int64_t>(k)),
                          count_value(static_cast<std::int64_t>(k)));
    runtime::write_layout(out, "(' DATA UNCHANGED')");
    return;
  }
  // A file whose lines were all skipped ends here too.
  if (count == 0) {
    runtime::write_layout(out, "(' NO POINTS IN FILE ',A,' - DATA UNCHANGED')", path);
    return;
  }
  // From here on nothing fails. The capacity check above bounds i, and keep_single_range has
  // prepared the values for the casts.
  for (std::size_t i = 0; i < count; ++i) {
    x[i] = static_cast<float>(data.x[i]);
    y[i] = static_cast<float>(data.y[i]);
    e[i] = static_cast<float>(data.e[i]);
  }
  n = static_cast<int>(count);
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The title is the name after the last slash, cut to what it can hold: runs/a.dat gives a.dat.
  title.assign(std::string_view(base).substr(0, std::min(base.size(), title.size())));
  if (reader_bin > 1) {
    runtime::write_layout(out,
                          "(1X,I0,' POINTS AVERAGED IN GROUPS OF ',I0)",
                          count_value(static_cast<std::int64_t>(read)),
                          reader_bin);
  }
  runtime::write_layout(out, "(1X,I0,' POINTS READ FROM ',A)", n, path);
  if (!data.have_errors) {
    runtime::write_layout(out, "(' NO ERRORS GIVEN: THE FIT IS UNWEIGHTED')");
  }
}

}  // namespace pfit
