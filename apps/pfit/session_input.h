// The input of pfit's session: lines from a terminal through the line editor (history in
// ~/.pfit_history, Ctrl-C drops the line typed) or as they stand from a pipe or a file, and the
// Ctrl-C that ends a fit at its best point.
#pragma once

#include <string>

#include "runtime/line_editor.h"

namespace pfit {

enum class LineRead { kLine, kEnd, kError };

class SessionInput {
 public:
  // At a terminal (standard input and output both are one) the line editor starts and Ctrl-C
  // becomes a request that interrupted() reports; otherwise lines are read plainly and the
  // signals keep their usual effect.
  SessionInput();
  ~SessionInput();  // saves the history
  SessionInput(const SessionInput&) = delete;
  SessionInput& operator=(const SessionInput&) = delete;

  bool at_terminal() const { return terminal_; }
  // One line without its line end. At a terminal the prompt is shown and the line enters the
  // history; a Ctrl-C while typing gives an empty line.
  LineRead read(const std::string& prompt, std::string& line);

  // Ctrl-C since the last clear_interrupt (a terminal session only).
  static bool interrupted();
  static void clear_interrupt();

 private:
  bool terminal_ = false;
  runtime::LineEditor editor_;  // running while terminal_
};

}  // namespace pfit
