// The reference problems for the tests: each read from the test data once for the whole run.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "tests/engine/nist_problems.h"

namespace fitpkg::nist {

// The reference problem of that name (tests/data/nist/NAME.dat); a file that cannot be read is
// a failure of the test that asked, and gives an empty problem.
inline const Problem& reference_problem(const std::string& name) {
  static std::map<std::string, Problem> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    Problem p;
    std::string error;
    if (!read_problem(std::string(VELMOR_TEST_DATA) + "/nist/" + name + ".dat", p, error)) {
      ADD_FAILURE() << error;
    }
    it = cache.emplace(name, std::move(p)).first;
  }
  return it->second;
}

}  // namespace fitpkg::nist
