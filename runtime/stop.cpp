// Ending the program with a STOP message.
#include "runtime/stop.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/channel.h"
#include "runtime/layout.h"

namespace runtime {

// Drains the channels first, then writes the stop line straight to stderr, so that output still
// buffered goes out before it.
void stop(std::string_view text, int status, std::string_view note) {
  flush_all();
  std::string line = "STOP ";
  line.append(text);
  line.append(" statement executed\n");
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (!note.empty()) {
    // Passed as a value, the note may hold quotes or parentheses without being parsed as layout.
    write_layout(kErrorUnit, "(A)", note);
    flush_all();
  }
  std::exit(status);
}

}  // namespace runtime
