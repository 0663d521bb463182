// The fit core's Levenberg-Marquardt fit: MINPACK's lmder iteration on the exact Jacobian of the
// problem's residuals (R from the normal equations where they are well conditioned, else from
// cminpack's QR), run under the restart-until-stable rule of engine/restart_rule.h.
#pragma once

#include <span>

#include "engine/restart_rule.h"
#include "fitcore/problem.h"

namespace fitcore::internal {

struct LmControls {
  int max_evaluations = 2000;  // model and Jacobian evaluations, all runs together
  int max_restarts = 10;
  double accuracy = 1e-16;  // a restart lowered the sum of squares s: by more than s * accuracy
  double ftol = 1e-16;      // lmder's relative reduction of the sum of squares
  double xtol = 1e-16;      // lmder's relative step
  fitpkg::StopCheck stop = nullptr;
};

struct LmResult {
  fitpkg::FitEnd end = fitpkg::FitEnd::kConverged;
  int evaluations = 0;           // the start's (given) included
  int jacobian_evaluations = 0;  // of them
  int runs = 0;
  double sum_of_squares = 0.0;  // of the residuals the minimiser sees, at the returned point
};

// Fits the variables u (start in, best point out) of pr, whose model has a Jacobian; s0 is the
// sum of squares of the residuals at the start, evaluated by the caller and counted here.
LmResult levenberg_marquardt(Problem& pr, std::span<double> u, double s0, const LmControls& c);

}  // namespace fitcore::internal
