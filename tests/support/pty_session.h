// A program run on a pseudo-terminal, as a user at a terminal runs it: the test types keys and
// reads the screen's byte stream back.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class PtySession {
 public:
  // Starts `program` with `args` on a new pseudo-terminal of 24 rows and 80 columns, in
  // `workdir`, with `env` as its whole environment (PATH is added when missing). The terminal is
  // the program's controlling terminal, so Ctrl-C typed on it is a signal to the program. With
  // stdin_from_pipe the program's standard input is a pipe from the test instead (the terminal
  // keeps its standard output and error stream).
  PtySession(const std::string& program,
             const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env,
             const std::filesystem::path& workdir,
             bool stdin_from_pipe = false);
  ~PtySession();  // a program still running is killed
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends bytes as typed keys (or, with stdin_from_pipe, into the pipe).
  void type(std::string_view keys);
  // Ends the input pipe (stdin_from_pipe only).
  void close_input();

  // Reads the terminal until `text` appears after the end of the last match, or until
  // timeout_ms have passed (generous by default: the machine may be busy); true when it
  // appeared.
  bool wait_for(std::string_view text, int timeout_ms = 60000);
  // Everything the terminal showed so far, and what came after the last match.
  const std::string& transcript() const { return transcript_; }
  std::string since_last_match() const { return transcript_.substr(mark_); }

  // The terminal's mode as the program left it or last set it; false when it cannot be read.
  bool terminal_mode(termios& mode) const;

  // Waits for the program to end, reading the terminal meanwhile. Returns its exit status
  // (128 + the signal number when a signal ended it), or -1 when it still runs after timeout_ms.
  int wait_exit(int timeout_ms = 60000);

 private:
  // Reads what the terminal has within timeout_ms; false once the terminal is closed.
  bool pump(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  int input_ = -1;  // write end of the input pipe, with stdin_from_pipe
  int status_ = -1;
  std::string transcript_;
  std::size_t mark_ = 0;
};

// The terminal's byte stream as a pipe would have carried it: the line discipline's CR LF back
// to LF.
std::string without_carriage_returns(std::string_view screen);

}  // namespace testing_support
