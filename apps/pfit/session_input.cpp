// The session's line reader: the runtime's line editor at a terminal, with pfit's prompt, its
// messages and its own Ctrl-C flag, or plain lines from a pipe or a file.
#include "apps/pfit/session_input.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "runtime/line_editor.h"

namespace pfit {

namespace {

// Ctrl-C came since the last clear: the flag a fit's stop test reads. pfit keeps its own rather
// than the runtime's request, which also ends a wait for the plot window (the window is then
// lost).
volatile std::sig_atomic_t g_interrupt = 0;

void raise_interrupt() { g_interrupt = 1; }

constexpr runtime::InterruptRequest kSessionInterrupt{
    raise_interrupt, SessionInput::interrupted, SessionInput::clear_interrupt};

}  // namespace

SessionInput::SessionInput() {
  terminal_ = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  if (terminal_) {
    const std::string path = runtime::history_file("pfit");
    // A failure costs one line: the session's work is not at stake.
    auto warn = [path](runtime::HistoryTrouble trouble) {
      std::fprintf(stderr,
                   "pfit: cannot %s the history file %s\n",
                   trouble == runtime::HistoryTrouble::kCannotRead ? "read" : "write",
                   path.c_str());
    };
    terminal_ = editor_.start("pfit", path, kSessionInterrupt, warn);
  }
  if (terminal_) runtime::catch_signals(&kSessionInterrupt);
}

SessionInput::~SessionInput() {
  if (!terminal_) return;
  editor_.save_history();
  editor_.stop();
}

bool SessionInput::interrupted() { return g_interrupt != 0; }

void SessionInput::clear_interrupt() { g_interrupt = 0; }

LineRead SessionInput::read(const std::string& prompt, std::string& line) {
  line.clear();
  if (!terminal_) {
    char* buf = nullptr;
    std::size_t size = 0;
    const ssize_t n = ::getline(&buf, &size, stdin);
    const bool failed = n < 0 && std::ferror(stdin);
    if (n >= 0) line.assign(buf, static_cast<std::size_t>(n));
    std::free(buf);
    if (n < 0) return failed ? LineRead::kError : LineRead::kEnd;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return LineRead::kLine;
  }
  std::fflush(stdout);
  switch (editor_.read(prompt, line)) {
    case runtime::EditRead::kLine:
      return LineRead::kLine;
    case runtime::EditRead::kInterrupted:
      // Ctrl-C: the line typed so far is dropped.
      std::fputc('\n', stdout);
      std::fflush(stdout);
      return LineRead::kLine;
    case runtime::EditRead::kEnd:
      return LineRead::kEnd;
    case runtime::EditRead::kFailed:
      break;
  }
  return LineRead::kError;
}

}  // namespace pfit
