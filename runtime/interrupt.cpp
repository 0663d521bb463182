// The interrupt request: one flag of the type a signal handler may write.
#include "runtime/interrupt.h"

#include <csignal>

namespace runtime {

namespace {
volatile std::sig_atomic_t g_pending = 0;
}  // namespace

void request_interrupt() { g_pending = 1; }
bool interrupt_pending() { return g_pending != 0; }
void clear_interrupt() { g_pending = 0; }

}  // namespace runtime
