// Reading the data file of the data plotter and its command-line arguments.
#pragma once

#include <string>

#include "runtime/text.h"

namespace mirax {

// Outcome of reading the data file.
enum class ReadResult { kOk, kCannotOpen, kBadLine };

// Most points counted in a file: beyond this many, a file is only known to hold more.
inline constexpr int kMaxHeld = 100000;

// Reads up to nmax points of x, y and error from the file, one free-form read per point: a read
// starts on a new line and takes further lines when one holds fewer than three values; the rest
// of its last line is skipped. An incomplete last point is not counted. n gets the count;
// bad_line the number of a line holding something that is not a number (kBadLine). held gets
// the points the file holds: n, or when the arrays are full, n and the complete points after
// them up to a line that does not hold numbers, at most kMaxHeld in all.
ReadResult daread1(const std::string& file,
                   float x[],
                   float y[],
                   float e[],
                   int& n,
                   int nmax,
                   int& bad_line,
                   int& held);

// Command-line argument i (1 = the first after the program name), blank-padded; blank when absent.
void getargp(int i, int argc, const char* const argv[], runtime::Text<100>& text);

}  // namespace mirax
