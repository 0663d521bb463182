// The exit status of the programs: whether something the user asked for was lost on the way.
#pragma once

namespace runtime {

// Records that something the user asked for was lost (a save at the end of the dialogue, a
// hardcopy file, a print); the one-line message saying what has been written already. The
// program goes on; only its exit status changes.
void note_lost_work();
// True once note_lost_work was called (since the start or reset_lost_work).
bool lost_work();
// The status a program ends with: every channel is flushed first; 1 when work was lost or
// standard output could not be written (a full disk, a closed pipe), else 0.
int end_status();
// Forgets what was noted (tests).
void reset_lost_work();
// Makes a write beyond the file-size limit (ulimit -f) fail like a write to a full disk instead
// of ending the program, so that the file's writer sees the failure and says what was lost.
// Every program calls it at start-up.
void ignore_file_size_signal();

}  // namespace runtime
