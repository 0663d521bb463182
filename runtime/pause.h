// The operator pause: a message on the error stream, then the job waits for "go" or ends.
#pragma once

#include <string_view>

#include "runtime/channel.h"

namespace runtime {

// Flushes every channel and writes, on the error stream, the line
//   "PAUSE " + " " + message + " statement executed"
// followed by "To resume execution, type go.  Other input will terminate the job.". The answer is
// one line from console input unit 5 when that is a terminal, otherwise from the console device
// (/dev/tty). Exactly "go" writes "Execution resumes after PAUSE." and returns. Anything else,
// end of input, or a console device that cannot be opened writes "STOP" and ends the process with
// status 1: an unattended run that reaches a pause has ended abnormally.
void pause(std::string_view message);

// Tests: the pause takes its answer from `answers` (a channel with a text source, say) instead of
// the console, so no test ever waits on the real terminal. nullptr restores the console.
void set_pause_input(Channel* answers);

}  // namespace runtime
