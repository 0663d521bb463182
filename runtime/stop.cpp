// Ending the program with a STOP message.
#include "runtime/stop.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/channel.h"

namespace runtime {

void stop(std::string_view text, int status) {
  flush_all();
  std::string line = "STOP ";
  line.append(text);
  line.append(" statement executed\n");
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace runtime
