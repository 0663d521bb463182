// The parameter save file: written by command S (and a Y answer at exit), read back at start-up.
#pragma once

#include <string_view>

namespace fitpkg {

// Writes the save file `file_name` on `channel`: header, substep and accuracy, the three fitting
// ranges, the plot limits and one line per parameter. The file is written under a new unique
// name in the same directory and renamed over the old one, so a failed save never destroys the
// previous one and two programs saving at once leave one complete file. When the read-back of
// this run stopped part-way, the first save keeps the old file as file_name + "~" (one line says
// so). A failure gets a one-line message and gives false.
bool ftsave(
    int npar, const float par[], const float step[], int channel, std::string_view file_name);

// Reads the save file back into the shared state (start-up): creates an empty file when none
// exists and stops at the end of the file or at the first line that cannot be read; fields read
// before stay in force. A line that cannot be read is reported with one line naming the file and
// the line. Anything but a plain file (a FIFO, a device) is not read at all. A substep of 1.0 or
// more becomes 0.05 and an accuracy of 0 becomes 0.01.
void read_save_file(int channel, std::string_view file_name);

// Forgets that the last read-back stopped part-way (tests).
void reset_save_file();

}  // namespace fitpkg
