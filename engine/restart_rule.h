// Fit until stable: the one rule by which a fit restarts the minimiser from its best point, for
// the package's fits in float and for the double-precision fits of the engine and the fit core.
//
// A normal end of ftva05 is only its claim, made on a Jacobian that rank-one corrections have
// aged. A restart starts it again from the best point, with the variables scaled afresh and a new
// difference Jacobian, exactly as typing the fit command again would. The rule:
//  1. Run once with the whole evaluation count. An end that is not a claim to check (the limit,
//     a non-finite model, an interrupt; and "no decrease" unless after_no_decrease) stands.
//  2. While the last run ended with a claim: stop as kStillImproving when max_restarts restarts
//     were made (as kConverged when the last of them lowered the sum of squares by no more than
//     its rounding noise), as kLimit when fewer than n + 2 evaluations are left (a restart needs a
//     difference Jacobian and one step); otherwise restart with the evaluations left and the
//     accuracy of a run that starts at the best sum of squares.
//  3. After a restart: "lowered" is a fall of the sum of squares by more than that accuracy.
//     A restart that finds no decrease without having lowered it confirms the end (kConverged).
//     An end that is not a claim stands. A restart that did not lower the sum of squares, or
//     moved no variable beyond the tolerance of the caller's moved(), confirms the end.
#pragma once

#include "engine/minimiser.h"

namespace fitpkg {

// How a fit ended, over all its runs.
enum class FitEnd {
  kConverged,       // the minimiser ended normally (and, restarting, a restart confirmed it)
  kLimit,           // the evaluation count ran out (or left no room for a confirming restart)
  kNoDecrease,      // the minimiser found no further decrease
  kInterrupted,     // the user interrupted the fit
  kNonFinite,       // the model gave values that are not finite
  kStillImproving,  // every restart allowed still lowered the sum of squares
};

// How a single run's end reads as the end of a fit.
constexpr FitEnd fit_end_of(Va05End end) {
  switch (end) {
    case Va05End::kDone:
      return FitEnd::kConverged;
    case Va05End::kNoDecrease:
      return FitEnd::kNoDecrease;
    case Va05End::kLimit:
      return FitEnd::kLimit;
    case Va05End::kNonFinite:
      return FitEnd::kNonFinite;
    case Va05End::kStopped:
      return FitEnd::kInterrupted;
  }
  return FitEnd::kConverged;
}

// The code of an end as records give it: converged, evaluation_limit, no_decrease,
// interrupted, not_finite, still_improving.
constexpr const char* fit_end_code(FitEnd end) {
  switch (end) {
    case FitEnd::kConverged:
      return "converged";
    case FitEnd::kLimit:
      return "evaluation_limit";
    case FitEnd::kNoDecrease:
      return "no_decrease";
    case FitEnd::kInterrupted:
      return "interrupted";
    case FitEnd::kNonFinite:
      return "not_finite";
    case FitEnd::kStillImproving:
      return "still_improving";
  }
  return "converged";
}

struct RestartControls {
  bool restart = true;             // false: the first run's end stands
  int n = 1;                       // variables (a restart needs n + 2 evaluations)
  int max_evaluations = 2000;      // all runs together
  int max_restarts = 10;           // restarts after the first run
  bool after_no_decrease = false;  // a "no decrease" end is also a claim to check
  // When the restarts run out: a last restart that lowered the sum of squares s by no more than
  // noise * s (its rounding level) confirms the end instead of leaving it open. 0: never.
  double noise = 0.0;
};

template <class Real>
struct StableFit {
  FitEnd end = FitEnd::kConverged;
  BasicVa05Result<Real> last;  // the last run
  int evaluations = 0;         // over all runs
  int restarts = 0;            // runs after the first
};

// run(maxcall, acc) runs the minimiser from the current variables and returns its result;
// acc_of(s) is the absolute accuracy of a run that starts at sum of squares s; prepare() sets the
// variables to a fresh scale at the best point before each restart; moved() tells, after a
// restart, whether it moved some variable beyond the caller's tolerance. s0 is the sum of
// squares at the start.
template <class Real, class Run, class AccOf, class Prepare, class Moved>
StableFit<Real> fit_until_stable(const RestartControls& c,
                                 Real s0,
                                 Run&& run,
                                 AccOf&& acc_of,
                                 Prepare&& prepare,
                                 Moved&& moved) {
  StableFit<Real> r;
  r.last = run(c.max_evaluations, acc_of(s0));
  r.evaluations = r.last.ncall;
  r.end = fit_end_of(r.last.end);
  auto claim = [&c](Va05End e) {
    return e == Va05End::kDone || (c.after_no_decrease && e == Va05End::kNoDecrease);
  };
  double last_fall = -1.0;  // relative fall of the sum of squares in the last restart
  while (c.restart && claim(r.last.end)) {
    if (r.restarts == c.max_restarts) {
      const bool noise_only = r.restarts > 0 && last_fall >= 0.0 && last_fall <= c.noise;
      r.end = noise_only ? FitEnd::kConverged : FitEnd::kStillImproving;
      break;
    }
    if (c.max_evaluations - r.evaluations < c.n + 2) {
      r.end = FitEnd::kLimit;
      break;
    }
    prepare();
    const Real s_before = r.last.sbest;
    const Real acc = acc_of(s_before);
    r.last = run(c.max_evaluations - r.evaluations, acc);
    r.evaluations += r.last.ncall;
    ++r.restarts;
    r.end = fit_end_of(r.last.end);
    const bool lowered = s_before - r.last.sbest > acc;
    last_fall = s_before > Real(0)
                    ? static_cast<double>(s_before - r.last.sbest) / static_cast<double>(s_before)
                    : 0.0;
    // No decrease found by a restart that first went on lowering the sum of squares means the
    // minimiser stalled on the way: the fit is still open.
    if (r.last.end == Va05End::kNoDecrease && !lowered) {
      r.end = FitEnd::kConverged;
      break;
    }
    if (!claim(r.last.end)) break;
    if (!lowered || !moved()) {
      r.end = FitEnd::kConverged;
      break;
    }
  }
  return r;
}

}  // namespace fitpkg
