// The exit status of the programs: lost work noted on the way, and the console output's fate.
#include "runtime/exit_status.h"

#include <csignal>
#include <cstdio>

#include "runtime/channel.h"

namespace runtime {

namespace {
bool lost = false;  // something the user asked for was lost
}  // namespace

void note_lost_work() { lost = true; }

bool lost_work() { return lost; }

int end_status() {
  flush_all();
  // Output that never reached its destination is lost work too; the stream itself also counts
  // what the plotting library may have written past the channel.
  const bool console_failed =
      unit(kConsoleOut).failed() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  return lost || console_failed ? 1 : 0;
}

void reset_lost_work() { lost = false; }

void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace runtime
