// The verdict's rules over a finished fit: which warnings cast doubt on its result. One set of
// rules for the package's fits (in float) and for the fit core's (in double); each caller words
// the findings in its own report.
//
// Rules, in the order the findings come:
//  - kZeroStart: a free parameter that started at exactly 0 (steps relative to the value cannot
//    move it). Only where zero_start_applies.
//  - kUndetermined: a judged parameter (free, or tied to a free one) whose standard error exceeds
//    the magnitude of its value (an infinite error always does; a NaN error, no estimate at all,
//    as of a parameter held at a bound, never does); value holds the error in per cent of the
//    value (infinity for a value of 0). Where zero_start_applies, a parameter that started at 0
//    is not judged here.
//  - kCorrelated: two free parameters whose correlation exceeds kCorrelationLimit in magnitude;
//    value holds the correlation, i and j the two (i < j, in the order of the free ones).
//  - kChi2Low / kChi2High: with errors given and degrees of freedom left, a chi-squared
//    probability below 0.001 or above 0.999; value holds it.
#pragma once

#include <limits>
#include <span>
#include <vector>

namespace fitpkg {

enum class VerdictRule { kZeroStart, kUndetermined, kCorrelated, kChi2Low, kChi2High };

template <class Real>
inline constexpr Real kCorrelationLimit = Real(0.98);
template <class Real>
inline constexpr Real kProbabilityLow = Real(0.001);
template <class Real>
inline constexpr Real kProbabilityHigh = Real(0.999);

template <class Real>
struct VerdictFinding {
  VerdictRule rule;
  int i = -1;  // the parameter (kZeroStart, kUndetermined) or the first of two (kCorrelated)
  int j = -1;  // the second of two
  Real value = 0;
};

// What the rules look at. Per parameter (all of the same length): whether it is free and whether
// it is judged, its start, and its value and standard error after the fit. correlation(r, c) is the
// correlation of free parameters r and c (0-based in the order of the free ones, nfree of them).
// probability_applies: errors were given and degrees of freedom remain.
template <class Real, class Correlation>
std::vector<VerdictFinding<Real>> verdict_findings(std::span<const bool> free,
                                                   std::span<const bool> judged,
                                                   std::span<const Real> start,
                                                   std::span<const Real> value,
                                                   std::span<const Real> error,
                                                   bool zero_start_applies,
                                                   int nfree,
                                                   Correlation&& correlation,
                                                   bool probability_applies,
                                                   Real probability) {
  std::vector<VerdictFinding<Real>> found;
  const auto npar = static_cast<int>(free.size());
  if (zero_start_applies) {
    for (int i = 0; i < npar; ++i) {
      if (free[i] && start[i] == Real(0)) found.push_back({VerdictRule::kZeroStart, i, -1, 0});
    }
  }
  for (int i = 0; i < npar; ++i) {
    if (!judged[i] || (zero_start_applies && start[i] == Real(0))) continue;
    const Real v = value[i] < Real(0) ? -value[i] : value[i];
    const Real e = error[i];
    if (!(e > v)) continue;
    const Real percent = v > Real(0) ? Real(100) * e / v : std::numeric_limits<Real>::infinity();
    found.push_back({VerdictRule::kUndetermined, i, -1, percent});
  }
  for (int r = 0; r < nfree; ++r) {
    for (int c = r + 1; c < nfree; ++c) {
      const Real corr = correlation(r, c);
      const Real magnitude = corr < Real(0) ? -corr : corr;
      if (magnitude > kCorrelationLimit<Real>) {
        found.push_back({VerdictRule::kCorrelated, r, c, corr});
      }
    }
  }
  if (probability_applies) {
    if (probability < kProbabilityLow<Real>) {
      found.push_back({VerdictRule::kChi2Low, -1, -1, probability});
    } else if (probability > kProbabilityHigh<Real>) {
      found.push_back({VerdictRule::kChi2High, -1, -1, probability});
    }
  }
  return found;
}

}  // namespace fitpkg
