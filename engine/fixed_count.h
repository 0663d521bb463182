// Instances of the engine's kernels for small counts known at compile time.
#pragma once

#include <type_traits>

namespace fitpkg {

// The largest variable count with an iteration of its own.
inline constexpr int kLargestFixedCount = 8;

// Calls fn(std::integral_constant<int, n>) when 1 <= n <= kMax, else
// fn(std::integral_constant<int, 0>), the instance for a count known only at run time, and
// returns what fn returns. Inlined, so the choice costs a few compares at the call.
template <int kMax, int N = 1, class Fn>
[[gnu::always_inline]] inline decltype(auto) with_fixed_count(int n, Fn&& fn) {
  if constexpr (N > kMax) {
    return fn(std::integral_constant<int, 0>{});
  } else {
    if (n == N) return fn(std::integral_constant<int, N>{});
    return with_fixed_count<kMax, N + 1>(n, fn);
  }
}

}  // namespace fitpkg
