// The operator pause: message, prompt, and one answer line that resumes or ends the job.
#include "runtime/pause.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace runtime {

namespace {

// Longest answer looked at. Anything longer is not "go", so the rest of the line never matters.
constexpr std::size_t kMaxAnswer = 256;

Channel* injected_answers = nullptr;

void to_error_stream(std::string_view text) {
  Channel& err = unit(kErrorUnit);
  err.put(text);
  err.flush();
}

// One answer line from the console device itself, read at most kMaxAnswer characters deep.
// False when the device cannot be opened or gives end of input at once.
bool read_console_device(std::string& line) {
  line.clear();
  std::FILE* tty = std::fopen("/dev/tty", "r");
  if (tty == nullptr) return false;
  bool got = false;
  for (int ch = std::fgetc(tty); ch != EOF; ch = std::fgetc(tty)) {
    got = true;
    if (ch == '\n') break;
    if (line.size() == kMaxAnswer) break;
    line.push_back(static_cast<char>(ch));
  }
  std::fclose(tty);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return got;
}

bool read_answer(std::string& line) {
  if (injected_answers != nullptr) return injected_answers->get_line(line);
  // A terminal delivers at most one canonical-mode line buffer, so this read is bounded too.
  Channel& console = unit(kConsoleIn);
  if (console.at_terminal()) return console.get_line(line);
  // Console input is a file or a pipe: the operator answers on the terminal, not from the data.
  return read_console_device(line);
}

}  // namespace

void set_pause_input(Channel* answers) { injected_answers = answers; }

void pause(std::string_view message) {
  flush_all();
  std::string line = "PAUSE  ";
  line.append(message);
  line.append(" statement executed\n");
  to_error_stream(line);
  to_error_stream("To resume execution, type go.  Other input will terminate the job.\n");

  std::string answer;
  if (read_answer(answer) && answer == "go") {
    to_error_stream("Execution resumes after PAUSE.\n");
    return;
  }
  to_error_stream("STOP\n");
  flush_all();
  std::exit(1);
}

}  // namespace runtime
