// The window program: one long-lived process per user and display that owns one plot window and
// draws in it what the plotting programs send (plot/window_protocol.h). The picture stays when a
// plotting program ends; the next one draws into the same window.
#pragma once

namespace drawwin {

// Runs the window program until it is asked to close (drawwin --close, a signal) or its display
// goes. ready_fd >= 0: the program was started by a plotting program, which waits on that
// descriptor for one byte ("R" listening, "J" another window program already runs, nothing on
// failure); its error stream then goes to the log file beside the socket. Returns the exit
// status: 0 after a normal end or when another window program already runs, 1 on failure.
int serve(int ready_fd);

// Asks the running window program of this display to close its window and end. Returns the exit
// status: 0 when it was asked, 1 when none runs.
int close_running();

}  // namespace drawwin
