// What the fit core's tests share: the reference problems, read once, deterministic noise and a
// small matrix inverse for closed-form covariances.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/nist_problems.h"
#include "tests/engine/reference_problem.h"

namespace fitcore_test {

namespace nist = fitpkg::nist;

// The reference problem of that name, read from the test data once for the whole run.
inline const nist::Problem& problem(const std::string& name) {
  return nist::reference_problem(name);
}

// Deterministic noise of mean 0 and variance 1 (uniform on +-sqrt 3), a hash of the index.
inline double noise(int j) {
  std::uint64_t s = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(j + 1);
  s ^= s >> 31;
  s *= 0xBF58476D1CE4E5B9ull;
  s ^= s >> 29;
  const double u = static_cast<double>(s >> 11) / 9007199254740992.0;  // [0, 1)
  return (2.0 * u - 1.0) * std::sqrt(3.0);
}

// The diagonal of the inverse of a symmetric positive definite n x n matrix (Gauss-Jordan).
inline std::vector<double> inverse_diagonal(std::vector<double> a, int n) {
  std::vector<double> inv(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i) inv[static_cast<std::size_t>(i * n + i)] = 1.0;
  for (int c = 0; c < n; ++c) {
    const double pivot = a[static_cast<std::size_t>(c * n + c)];
    for (int k = 0; k < n; ++k) {
      a[static_cast<std::size_t>(c * n + k)] /= pivot;
      inv[static_cast<std::size_t>(c * n + k)] /= pivot;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[static_cast<std::size_t>(r * n + c)];
      for (int k = 0; k < n; ++k) {
        a[static_cast<std::size_t>(r * n + k)] -= f * a[static_cast<std::size_t>(c * n + k)];
        inv[static_cast<std::size_t>(r * n + k)] -= f * inv[static_cast<std::size_t>(c * n + k)];
      }
    }
  }
  std::vector<double> d(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    d[static_cast<std::size_t>(i)] = inv[static_cast<std::size_t>(i * n + i)];
  return d;
}

}  // namespace fitcore_test
