// The single instance of the shared fit state and the accessors of velmor.h.
#include "fitpkg/state/fit_state.h"

#include <memory>
#include <type_traits>

namespace fitpkg {

namespace {
// Static storage for the life of the process: nothing allocated, nothing freed.
FitState& instance() {
  static FitState state;
  return state;
}
static_assert(std::is_trivially_destructible_v<FitState>);
}  // namespace

FitState& fit_state() { return instance(); }

void reset_fit_state() {
  // Rebuilt in place: a temporary of this size would not belong on the stack.
  FitState& s = instance();
  std::destroy_at(&s);
  std::construct_at(&s);
}

UserBlocks& user_blocks() { return fit_state().titles; }
UserSettings& user_settings() { return fit_state().settings; }
Spltc& plot_settings() { return fit_state().spltc; }
Cursorc& cursor_marks() { return fit_state().cursorc; }
const Text<80>& reader_text() { return fit_state().redinc.rdtext; }

}  // namespace fitpkg
