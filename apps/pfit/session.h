// pfit's interactive session on the fit core: one state (formula, data, ranges, parameters,
// options and the last fit), changed by command words, with undo and redo of every change.
//
// Input. At a terminal the lines come through the line editor with a prompt; from a pipe or a
// file they are read as they stand, with no prompt and nothing echoed. A line is a command word
// (or an unambiguous prefix of one) and its arguments; blank lines and lines starting with '#'
// are skipped. A bad command or argument gets one line on the error stream ("pfit: line N: ..."
// from a pipe or a file) and changes nothing.
//
// The end. quit, or the end of the input, ends the session. Status: 1 when the last fit did not
// converge or, from a pipe or a file, when some command failed; 0 otherwise (no fit made counts
// as converged). quit with changes not saved asks once at a terminal.
#pragma once

#include "apps/pfit/command_line.h"

namespace pfit {

// Runs the session with the command line as its starting state: its formula (may be empty), its
// one data file (none: no data yet), starts, columns, bin, ranges, bounds, evaluations, method,
// loss and starts count. --results FILE gets each fit's record ('-': after its report);
// --plot FILE gets the picture after each fit. Returns the exit status.
int run_session(const CommandLine& c);

}  // namespace pfit
