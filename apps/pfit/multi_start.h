// Fits from several starts: the first as given, the others spread over the bounds or around the
// first on the scale of the data, each to convergence; the best is kept and the others judge it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fitcore/fit.h"

namespace pfit {

// What a parameter is to the data, which sets how far a further start moves it.
enum class ParameterRole { kOther, kHeight, kCentre, kWidth, kShape, kBackground };

struct StartsOutcome {
  fitcore::FitResult best;         // the fit with the lowest objective (the first on a tie)
  int count = 1;                   // starts made
  int winner = 0;                  // the start of best (0: the first)
  int reached_best = 1;            // starts whose objective came within noise of the best
  double first_objective = 0.0;    // where the first start ended
  std::vector<double> objectives;  // every start's end (NaN: not fitted)
};

// The noise of a fit's objective: the scatter of a chi-squared, sqrt(2 dof) times the reduced
// value, so that an unweighted sum of squares gets the same relative scatter.
double objective_noise(const fitcore::FitResult& r);

// Fits parameters (their starts are the first start) from count starts. Further starts draw
// each free parameter from a generator seeded with seed: uniformly between its bounds where
// both are finite; otherwise by role, over the x range of the points in use (centres), between
// twice the point spacing and half the range (widths, log-uniformly), up to twice the y span of
// the data with the sign of the first start (heights), 0..1 (shapes), around the first start on
// the scale of the y span (background), and by a factor of up to e around the first start
// (others). With count > 1, a first start that ended above the best by more than three times
// the noise gets a LOCAL_MINIMUM warning in the result naming both values.
StartsOutcome fit_from_starts(const fitcore::Data& data,
                              std::span<const fitcore::Range> ranges,
                              const fitcore::Model& model,
                              std::span<const fitcore::Parameter> parameters,
                              std::span<const ParameterRole> roles,
                              const fitcore::FitOptions& options,
                              int count,
                              std::uint64_t seed);

}  // namespace pfit
