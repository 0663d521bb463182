// Ending the program from deep inside: the STOP message on the error stream and an exit status.
#pragma once

#include <string_view>

namespace runtime {

// Flushes every channel, writes "STOP <text> statement executed" on the error stream and ends the
// process with `status` (0 for a normal end, 1 for a stop that reports a failure). A non-empty
// `note` follows the stop line as a line of its own on the error stream: advice on the cure.
[[noreturn]] void stop(std::string_view text, int status, std::string_view note = {});

}  // namespace runtime
