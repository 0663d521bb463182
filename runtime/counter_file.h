// Running numbers from a counter file shared by every program that runs in one directory.
#pragma once

#include <cstdint>
#include <string>

namespace runtime {

// The rule that makes the new number: `read` tells whether the file's first record held a number
// ("(1X,I5)"), `old` is that number (0 when not read).
using NextNumber = std::int32_t (*)(bool read, std::int32_t old);

// Takes the next running number from the counter file `path`: opens it (created when absent),
// holds an exclusive advisory lock on it while it reads the first record, computes `number` with
// `next` and writes the number back as the file's only record, then lets go. Programs started
// together therefore never take the same number. A file that is not a regular file (a FIFO, a
// device, a directory) or cannot be opened is neither read nor written: `number` is then
// next(false, 0). Returns false when the number could not be written back.
bool take_running_number(const std::string& path, NextNumber next, std::int32_t& number);

}  // namespace runtime
