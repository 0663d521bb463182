// The window program: one long-lived process per user and display that owns one plot window and
// draws in it what the plotting programs send (plot/window_protocol.h). The picture stays when a
// plotting program ends; the next one draws into the same window.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace drawwin {

// Runs the window program until it is asked to close (drawwin --close, a signal) or its display
// goes. ready_fd >= 0: the program was started by a plotting program, which waits on that
// descriptor for one byte ("R" listening, "J" another window program already runs, nothing on
// failure); its error stream then goes to the log file beside the socket. Returns the exit
// status: 0 after a normal end or when another window program already runs, 1 on failure.
// A connection that has not greeted within greeting_timeout_ms of being taken is closed, so
// that idle connections never keep the plotting programs out.
inline constexpr int kGreetingTimeoutMs = 5000;
int serve(int ready_fd, int greeting_timeout_ms = kGreetingTimeoutMs);

// Carries out the messages framed in `bytes` as the window program does for one plotting
// program that has greeted it, on the null device: no display, no socket (the way in for tests
// and the fuzz target). Stops at the first frame that is not whole or not well formed, or when
// the client is dropped. The window program's answers are appended to `answers` when given.
// Returns the number of messages handled.
int handle_frames_on_null_device(std::span<const std::uint8_t> bytes,
                                 std::vector<std::uint8_t>* answers = nullptr);

// Asks the running window program of this display to close its window and end. Returns the exit
// status: 0 when it was asked, 1 when none runs.
int close_running();

}  // namespace drawwin
