// The line editor of a program's console at a terminal (libedit): lines read with a prompt and a
// history kept across runs in a file, Ctrl-C that ends a read; and the handlers of the signals
// that end a program with the terminal in the editor's mode or files half written.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/interrupt.h"

struct editline;  // libedit's EditLine
struct history;   // libedit's History

namespace runtime {

// ~/.<program>_history, the name's blanks and slashes written as '_' and a link followed to
// where it points (the new file replaces what the link names, not the link); empty without a
// home directory or a program name.
std::string history_file(std::string_view program);

// A program's interrupt request as a console at a terminal sees it: Ctrl-C raises it, a read
// looks at it and takes it back.
struct InterruptRequest {
  void (*raise)();    // called from the SIGINT handler: async-signal-safe
  bool (*pending)();  // a request is there
  void (*clear)();    // takes the request back
};
// The request of runtime/interrupt.h, which the package's fits and waits honour.
inline constexpr InterruptRequest kInterruptRequest{
    request_interrupt, interrupt_pending, clear_interrupt};

// Installs the handlers of SIGTERM, SIGHUP and SIGINT. With `at_terminal` (a console whose line
// editor runs) SIGINT raises that request and ends a read waiting for a key; without it SIGINT
// is one more signal that ends the program. A signal that ends the program puts the terminal
// back in the mode it had before the editor changed it, removes the files held while they are
// written (hold_file), then runs the plain handler that was there before this one (a program's
// own clean-up) or, where there was none, ends the program as the signal would have. Signals
// ignored when this is called stay ignored.
void catch_signals(const InterruptRequest* at_terminal);

// What one read gave.
enum class EditRead {
  kLine,         // a line, without its line end
  kEnd,          // the end of input (Ctrl-D on an empty line)
  kInterrupted,  // Ctrl-C: the line typed so far is dropped and the request taken back
  kFailed,       // the terminal could not be read
};

// What went wrong with the history file; the editor reports it once at most.
enum class HistoryTrouble { kCannotRead, kCannotWrite };

// One editor over standard input and output, which are a terminal; one runs at a time in a
// process (the SIGINT handler wakes the one read that can wait). The history holds at most
// kHistoryLines lines, in the editor and in its file, and never the same line twice in a row
// nor a blank one. Emacs keys, with Ctrl-R searching the history backwards, Ctrl-W deleting the
// word before the cursor, and Home, End, Delete and Ctrl-arrows as common terminals send them;
// then the user's own ~/.editrc.
class LineEditor {
 public:
  static constexpr std::size_t kHistoryLines = 1000;  // lines kept in the history and its file
  using Warning = std::function<void(HistoryTrouble)>;

  LineEditor() = default;
  ~LineEditor() { stop(); }
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Starts the editor for `program` (its name for ~/.editrc), with the history read from
  // history_path (empty: no history file), Ctrl-C seen through `interrupt` and a trouble with
  // the file given to `warn`. False when the editor cannot start: nothing is left running.
  bool start(std::string_view program,
             std::string history_path,
             const InterruptRequest& interrupt,
             Warning warn);
  // Shows `prompt` and reads one line, which enters the history. A Ctrl-C that came before the
  // read is spent; one during it ends the read.
  EditRead read(const std::string& prompt, std::string& line);
  // Enters a line into the history and, for the file, the lines of this run.
  void remember(const std::string& line);
  // Joins the lines of this run to the history file as it is now (another run may have written
  // it meanwhile) and writes the last kHistoryLines of them to a new file that then replaces it.
  // A file that exists but cannot be read is left alone.
  void save_history();
  // Ends the editor; a later read must not come. Nothing happens when it is not running.
  void stop();

 private:
  // libedit's callbacks: the prompt, and one character read (the editor from its client data).
  static char* prompt_of(editline* el);
  static int read_key(editline* el, wchar_t* ch);
  void enter(const std::string& line);
  void warn_once(HistoryTrouble trouble);

  editline* el_ = nullptr;
  history* hist_ = nullptr;
  InterruptRequest interrupt_ = kInterruptRequest;
  Warning warn_;
  std::string prompt_;             // shown in front of the text typed
  std::string history_path_;       // empty: no history file
  std::deque<std::string> added_;  // lines entered in this run, for the file
  std::string newest_;             // the newest history line, never entered twice in a row
  bool warned_ = false;            // the one report about the history file has been given
};

}  // namespace runtime
