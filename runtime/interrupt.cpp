// The interrupt request (one flag of the type a signal handler may write) and the table of files
// held while they are written.
#include "runtime/interrupt.h"

#include <unistd.h>

#include <array>
#include <csignal>

namespace runtime {

namespace {
volatile std::sig_atomic_t g_pending = 0;

// A held name. `used` is set only once the name is complete and cleared before it changes, so
// that a signal arriving meanwhile never sees half a name.
struct HeldFile {
  volatile std::sig_atomic_t used = 0;
  std::array<char, 4096> path{};
};
std::array<HeldFile, 8> g_held;
}  // namespace

void request_interrupt() { g_pending = 1; }
bool interrupt_pending() { return g_pending != 0; }
void clear_interrupt() { g_pending = 0; }

int hold_file(std::string_view path) {
  if (path.empty() || path.size() >= g_held[0].path.size()) return -1;
  if (path.find('\0') != std::string_view::npos) return -1;
  for (std::size_t slot = 0; slot < g_held.size(); ++slot) {
    HeldFile& h = g_held[slot];
    if (h.used != 0) continue;
    path.copy(h.path.data(), path.size());
    h.path[path.size()] = '\0';
    h.used = 1;
    return static_cast<int>(slot);
  }
  return -1;
}

void release_file(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= g_held.size()) return;
  g_held[static_cast<std::size_t>(slot)].used = 0;
}

void remove_held_files() {
  for (HeldFile& h : g_held) {
    if (h.used != 0) ::unlink(h.path.data());
  }
}

}  // namespace runtime
