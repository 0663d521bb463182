// The package entry's command loop: start-up, the dialogue and the exit path.
#pragma once

#include <span>

#include "fitpkg/velmor.h"

namespace fitpkg {

// Parameter values before the last fit (the "OLD VALUE" column of the listings).
std::span<float> old_values();

// Forgets the loop's own state (tests; the shared state is reset separately).
void reset_command_loop();

}  // namespace fitpkg
