// The fit of command F and P over the shared fit state: the residual evaluation that the
// minimiser calls for every trial point, and the fit driver around the minimiser.
#pragma once

#include <array>

#include "engine/restart_rule.h"
#include "fitpkg/velmor.h"

namespace fitpkg {

// One finished fit, handed by the fit driver to the verdict and the results file.
struct FitOutcome {
  FitEnd end = FitEnd::kConverged;
  int evaluations = 0;                 // minimiser evaluations over every start and restart
  int restarts = 0;                    // restarts made after the first start
  int maxcall = 0;                     // the evaluation count given to F or P
  float s0 = 0;                        // sum of squares at the start
  float s = 0;                         // sum of squares at the end
  bool fitted = false;                 // false: no finite point was found, nothing was kept
  std::array<float, kMaxPar> start{};  // parameter values before the fit
  std::array<float, kMaxPar> error{};  // standard error of each value after it (0: none)
};

// Residual evaluation at the minimiser's variables x: maps them to trial parameter values
// (p = par * x * step for a free parameter, and the same factor as its driver for an effective
// tie), calls the model over the points in use (it writes ycalcd and the residuals, which are
// f = fmin), counts the evaluation in ncalf and, unless plotting is off, writes the residual
// figure beside the plot and draws the trial curve. m and n are not consulted.
void ftcalf(int m, int n, float f[], const float x[], Model model);

// The fit driver. With an iteration count (the first command number truncated) of 0 or less it
// evaluates the model at the current parameters and draws its curve with the residual figure;
// otherwise it fits the free parameters with the minimiser, unpacks the result into par, pdev,
// verr and covm, re-evaluates the model at the solution and updates the goodness of fit. The
// print level is the third command number; a non-zero one sends the minimiser's report to the
// listing channel, which the caller has opened. With the convergence switch on, the minimiser is
// restarted from its best point after each normal end while a restart still improves the fit;
// with the verdict or the results file on, the finished fit goes to them.
void ftffff(Model model);

// The minimiser variable that drives parameter i tied by step_i < 0 to parameter j = |step_i|
// (fraction dropped), or 0 when the tie has no effect: j must come before i and be free, that
// is 1 <= varidx(j) <= free_before, the number of free parameters before i. A step between -1
// and 0 or beyond the parameter count names no parameter and is no tie either.
struct FitState;
int tie_variable(const FitState& st, float step_i, int free_before);

// The residual figure beside the plot: the label at the top of the right edge, and a figure
// r (as G11.4, at 0.8 of the character height) at `coord` of the viewport's height.
void show_residual_label();
void show_residual_figure(float r, float coord);

// The message and end-state handling of the driver write to the console channel; the report
// goes here.
inline constexpr int kListingUnit = 16;

}  // namespace fitpkg
