// What the fit core's tests share: the reference problems, read once, and a small matrix inverse
// for closed-form covariances.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/engine/nist_problems.h"

namespace fitcore_test {

namespace nist = fitpkg::nist;

// The reference problem of that name, read from the test data once for the whole run.
inline const nist::Problem& problem(const std::string& name) {
  static std::map<std::string, nist::Problem> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    nist::Problem p;
    std::string error;
    if (!nist::read_problem(std::string(VELMOR_TEST_DATA) + "/nist/" + name + ".dat", p, error)) {
      ADD_FAILURE() << error;
    }
    it = cache.emplace(name, std::move(p)).first;
  }
  return it->second;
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
