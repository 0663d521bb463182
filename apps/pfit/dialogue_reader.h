// The reader of the dialogue's command R over the column reader.
#pragma once

#include "apps/pfit/column_reader.h"
#include "fitpkg/velmor.h"

namespace pfit {

// The columns and the binning the reader below uses (set once from the command line).
void set_reader_options(const Columns& columns, int bin);

// The reader handed to the package (command R): the file named after R, or asked for at the
// prompt when none is named. A file that cannot be used leaves the data read before in place.
// The points are stored in single precision; one beyond its range counts as not finite.
void read_data(int& n, float x[], float y[], float e[], fitpkg::Text<50>& title);

}  // namespace pfit
