// The parameter save file: written by command S (and a Y answer at exit), read back at start-up.
#pragma once

#include <string_view>

namespace fitpkg {

// Writes the save file `file_name` on `channel`: header, substep and accuracy, the three fitting
// ranges, the plot limits and one line per parameter. The file is written under a temporary name
// in the same directory and renamed over the old one, so a failed save never destroys the previous
// one; a failure gets a one-line message.
void ftsave(
    int npar, const float par[], const float step[], int channel, std::string_view file_name);

// Reads the save file back into the shared state (start-up): creates an empty file when none
// exists and stops quietly at the end of the file or at the first line that cannot be read.
// A substep of 1.0 or more becomes 0.05 and an accuracy of 0 becomes 0.01.
void read_save_file(int channel, std::string_view file_name);

}  // namespace fitpkg
