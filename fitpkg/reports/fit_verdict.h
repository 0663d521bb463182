// The verdict after a fit: how it ended, and the warnings that cast doubt on its result.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "fitpkg/engine/fit_driver.h"

namespace fitpkg {

// One warning of a verdict: a short code for programs and the text for people.
struct VerdictLine {
  std::string code;  // ZERO_START, UNDETERMINED, CORRELATED, CHI2_LOW, CHI2_HIGH or a program's
  std::string text;  // what the console shows after " WARNING: "
};

// The warnings of the fit just finished (parameters, errors, correlations and goodness of fit
// already in the fit state): a free parameter that started at 0, a value whose standard error
// exceeds it, two variables correlated beyond 0.98, a chi-squared probability below 0.001 or
// above 0.999 when errors were given, then whatever the program's check_fit hook adds.
std::vector<VerdictLine> fit_warnings(const FitOutcome& outcome);

// Writes the verdict on the console: one line on how the fit ended, then one line per warning.
void write_verdict(const FitOutcome& outcome, std::span<const VerdictLine> warnings);

}  // namespace fitpkg
