// The console reader at a terminal (the runtime's line editor with the package's prompt and
// messages) and the handlers of the signals that end the program.
#include "fitpkg/dialogue/console_reader.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/channel.h"
#include "runtime/exit_status.h"
#include "runtime/layout.h"
#include "runtime/line_editor.h"

namespace fitpkg {

namespace {

// The console's editor and the warnings about its history file.
struct Console {
  runtime::LineEditor editor;
  // The warning lines, formatted when the file is named: the history is saved at exit, when the
  // layout writer's own state may be gone already.
  std::string cannot_read;
  std::string cannot_write;
};

Console& console() {
  static Console c;
  return c;
}

// The one warning about the history file, on the error stream.
void warn(runtime::HistoryTrouble trouble) {
  const Console& c = console();
  runtime::Channel& err = runtime::unit(runtime::kErrorUnit);
  err.put(trouble == runtime::HistoryTrouble::kCannotRead ? c.cannot_read : c.cannot_write);
  err.flush();
}

// At exit: the history file gets the lines of this run and the editor ends.
void save_history() {
  Console& c = console();
  c.editor.save_history();
  c.editor.stop();
}

// The console's line reader at a terminal.
runtime::LineStatus read_edited(std::string& line) {
  runtime::Channel& out = runtime::unit(runtime::kConsoleOut);
  const std::string prompt = out.open_line();
  out.flush();
  // The prompt is on the screen already; the editor draws it again over itself, from the start
  // of the line, so that it knows where the text typed begins.
  if (!prompt.empty()) {
    std::fputc('\r', stdout);
    std::fflush(stdout);
  }
  switch (console().editor.read(prompt, line)) {
    case runtime::EditRead::kLine:
      out.line_ended();  // the Enter ended the line on the screen
      return runtime::LineStatus::kOk;
    case runtime::EditRead::kInterrupted:
      // Ctrl-C: the line typed so far is dropped and the reader gets an empty one.
      out.put("\n");
      out.flush();
      return runtime::LineStatus::kOk;
    case runtime::EditRead::kEnd:
      return runtime::LineStatus::kEnd;
    case runtime::EditRead::kFailed:
      break;
  }
  return runtime::LineStatus::kError;
}

// The editor for `program`, its history in ~/.<program>_history.
bool start_editor(std::string_view program) {
  Console& c = console();
  const std::string path = runtime::history_file(program);
  if (!path.empty()) {
    c.cannot_read = runtime::format_layout_args("(' CANNOT READ HISTORY FILE ',A)", path);
    c.cannot_write = runtime::format_layout_args("(' CANNOT WRITE HISTORY FILE ',A)", path);
  }
  if (!c.editor.start(program, path, runtime::kInterruptRequest, warn)) return false;
  std::atexit(save_history);
  return true;
}

}  // namespace

void open_console(std::string_view program) {
  static bool opened = false;
  if (opened) return;
  opened = true;
  runtime::Channel& in = runtime::unit(runtime::kConsoleIn);
  const bool terminal = in.at_terminal() && runtime::unit(runtime::kConsoleOut).at_terminal() &&
                        start_editor(program);
  if (terminal) in.set_line_reader(read_edited);
  runtime::catch_signals(terminal ? &runtime::kInterruptRequest : nullptr);
  runtime::ignore_file_size_signal();
}

}  // namespace fitpkg
