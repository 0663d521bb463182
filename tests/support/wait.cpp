// Waiting on a condition with a deadline.
#include "tests/support/wait.h"

#include <chrono>
#include <thread>

namespace testing_support {

bool wait_until(const std::function<bool()>& ready, int timeout_ms, int every_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The condition is tested before the deadline, so it runs at least once even with timeout_ms
    // 0, and once more after a sleep that overshoots.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
}

}  // namespace testing_support
