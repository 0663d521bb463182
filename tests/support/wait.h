// Waiting on a condition in tests: never for a fixed time, always for the condition itself with
// a deadline generous enough for a machine busy with other work.
#pragma once

#include <functional>

namespace testing_support {

// The longest any test waits for something that should happen (a window mapped, a file written,
// a socket answering).
inline constexpr int kPatienceMs = 60000;

// Waits until `ready` holds, looking every every_ms; false when it still does not after
// timeout_ms of real time.
bool wait_until(const std::function<bool()>& ready,
                int timeout_ms = kPatienceMs,
                int every_ms = 50);

}  // namespace testing_support
