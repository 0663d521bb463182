// The column reader: points as x, y and error columns of a plain text file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>


namespace pfit {

// Which columns (1-based) hold x, y and the error of y. e = 0: the third column where a line has
// one, no error otherwise; with e_fixed the columns are exactly those given (e = 0: no errors).
struct Columns {
  int x = 1;
  int y = 2;
  int e = 0;
  bool e_fixed = false;
};

// The points of one file and what was skipped on the way.
struct ColumnData {
  std::vector<double> x, y, e;   // e is 0 where no error was given
  std::int64_t nonfinite = 0;    // lines with a value that is not finite in any column
  std::int64_t short_lines = 0;  // lines without the columns asked for
  std::int64_t bad_lines = 0;    // lines of numbers with an empty field ("1,,3", "1,2,")
  bool have_errors = false;      // some point carries an error
  // The names of the x and y columns when a header line names every column of the first line
  // of numbers; empty otherwise.
  std::string x_name, y_name;
};

// The longest line the reader takes, in bytes without its line end: a longer one (or a file
// such as /dev/zero that never ends its line) refuses the file instead of filling memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Reads path: a line of numbers only (blanks, tabs or commas between them; anything from '#'
// on is a comment) is a point; any other line is skipped as a header. A byte-order mark at the
// start is skipped. The header that names the columns is the last line before the first line of
// numbers whose fields (after a leading '#', between blanks, tabs or commas) are all words, as
// many as that line has numbers; a line that is not a comment is taken before comment lines.
// Numbers are read in double precision: one too small for a double is 0, one too large is not
// finite. False with one line in error naming the file when it cannot be opened or read, is a
// directory, has a line longer than kMaxLineBytes or writes its numbers with decimal commas
// ("1,5 2,25"). A FIFO without a writer reads as an empty file.
bool read_columns(const std::string& path,
                  const Columns& columns,
                  ColumnData& data,
                  std::string& error);

// Why a file was refused: the kind, the line it concerns and the system's reason or the line.
enum class Failure { kOpen, kRead, kDirectory, kLongLine, kDecimalCommas };
struct ReadFailure {
  Failure kind = Failure::kOpen;
  std::int64_t line = 0;
  std::string detail;
};

// read_columns with the reason of a refusal as a value, for readers that word it themselves.
bool read_points(const std::string& path,
                 const Columns& columns,
                 ColumnData& data,
                 ReadFailure& failure);

// Averages groups of k neighbouring points (a last, shorter group over its own count): x and y
// are averaged and the errors combined as sqrt(sum e^2)/k.
void bin_points(ColumnData& data, int k);

}  // namespace pfit
