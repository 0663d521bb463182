// The console at a terminal: command lines read through a line editor with a history kept across
// runs, Ctrl-C that stops a fit or drops the line being typed; and, wherever the console is, the
// signals that end the program leaving no half-written file behind.
#pragma once

#include <string_view>

namespace fitpkg {

// Readies the console for the dialogue of `program` (its name as given to velmor), once per
// process; later calls do nothing.
//
// When console input and output (units 5 and 6) are both terminals, every line read from the
// console goes through the line editor: arrow keys, Home/End, word deletion, Ctrl-R history
// search, and the text the dialogue left open on the screen (the prompt) as the editor's prompt.
// The history is read from ~/.<program>_history and written back atomically at exit, at most
// 1000 lines; a history file that cannot be read or written costs one warning line on the error
// stream at most. Ctrl-C (SIGINT) asks a running fit to stop at its best point; at a read it drops
// the line being typed, and the read gives an empty line.
//
// Anywhere else the console is read as it always was. SIGTERM, SIGHUP and (away from a
// terminal) SIGINT end the program as they would without this, after removing the files held
// while they are written (runtime::hold_file) and putting the terminal back as it was. Signals
// ignored when the program started stay ignored.
void open_console(std::string_view program);

}  // namespace fitpkg
