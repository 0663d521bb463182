// The column reader: points as x, y and error columns of a plain text file.
#pragma once

#include <string>
#include <vector>

#include "fitpkg/velmor.h"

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
  std::vector<float> x, y, e;  // e is 0 where no error was given
  int nonfinite = 0;           // number lines with a value in use that is not finite
  int short_lines = 0;         // number lines without the columns asked for
  bool have_errors = false;    // some point carries an error
};

// Reads path: a line of numbers only (blanks, tabs or commas between them; anything from '#'
// on is a comment) is a point; any other line is skipped. False when the file cannot be opened.
bool read_columns(const std::string& path, const Columns& columns, ColumnData& data);

// Averages groups of k neighbouring points (a last, shorter group over its own count): x and y
// are averaged and the errors combined as sqrt(sum e^2)/k.
void bin_points(ColumnData& data, int k);

// The columns and the binning the reader below uses (set once from the command line).
void set_reader_options(const Columns& columns, int bin);

// The reader handed to the package (command R): the file named after R, or asked for at the
// prompt when none is named. A file that cannot be used leaves the data read before in place.
void read_data(int& n, float x[], float y[], float e[], fitpkg::Text<50>& title);

}  // namespace pfit
