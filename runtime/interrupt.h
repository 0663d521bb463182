// A request to interrupt long work (a fit), raised from a signal handler and taken by the work
// at its next safe point; and the files being written that a signal ending the program must not
// leave behind.
#pragma once

#include <string_view>

namespace runtime {

// Raises the request; safe to call from a signal handler.
void request_interrupt();
// True while a request is pending.
bool interrupt_pending();
// Takes the request back (the work that honoured it, or a new prompt).
void clear_interrupt();

// A file that exists only while it is being written (a temporary before it is put into place, a
// plot file the library completes only when it is closed): hold_file names it from before its
// first byte until release_file, and remove_held_files removes every file still named. Returns
// the slot to release, or -1 when the name cannot be held (too long, or every slot taken); a
// slot of -1 may be released.
int hold_file(std::string_view path);
void release_file(int slot);
// Removes the files held; safe to call from a signal handler (the signal that ends the program).
void remove_held_files();

}  // namespace runtime
