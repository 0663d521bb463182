// The single instance of the shared fit state and the accessors of velmor.h.
#include "fitpkg/state/fit_state.h"

#include <memory>

namespace fitpkg {

namespace {
// Held on the heap once: the state is large (the minimiser's work area alone is 400 kB).
std::unique_ptr<FitState>& instance() {
  static std::unique_ptr<FitState> state = std::make_unique<FitState>();
  return state;
}
}  // namespace

FitState& fit_state() { return *instance(); }

void reset_fit_state() { *instance() = FitState{}; }

UserBlocks& user_blocks() { return fit_state().titles; }
UserSettings& user_settings() { return fit_state().settings; }
Spltc& plot_settings() { return fit_state().spltc; }
Cursorc& cursor_marks() { return fit_state().cursorc; }
const Text<80>& reader_text() { return fit_state().redinc.rdtext; }

}  // namespace fitpkg
