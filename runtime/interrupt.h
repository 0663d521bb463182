// A request to interrupt long work (a fit), raised from a signal handler and taken by the work
// at its next safe point.
#pragma once

namespace runtime {

// Raises the request; safe to call from a signal handler.
void request_interrupt();
// True while a request is pending.
bool interrupt_pending();
// Takes the request back (the work that honoured it, or a new prompt).
void clear_interrupt();

}  // namespace runtime
