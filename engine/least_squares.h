// Least-squares fitting in double precision for programs that call the engine directly, without
// the dialogue: the package's derivative-free minimiser (ftva05) run in double, with controls
// scaled to that precision.
//
// Contract.
//  - The residual function fn(context, m, n, x, f) writes the m residuals f[0..m-1] at the n
//    parameters x[0..n-1] (m > n >= 1); context is handed through untouched. It should not
//    allocate either if the fit as a whole is to allocate nothing.
//  - A LeastSquaresWorkspace made once for (m, n) owns every array a fit needs; a fit allocates
//    nothing, and one workspace serves any number of fits of that size (one at a time). A
//    workspace for sizes that cannot be fitted (m <= n, n < 1) holds nothing, and every fit with
//    it is a bad call.
//  - Bad calls are checked in every build, before anything is evaluated: end kBadCall, with the
//    reason in problem, x untouched. They are: sizes as above, no residual function, x not of n
//    values or not finite, max_evaluations below 1, max_restarts below 0, relative_step or
//    max_step not positive and finite, accuracy or move_tolerance negative or not finite.
//  - least_squares_fit(ws, fn, context, x, controls): x holds the start on entry and the best
//    point on return. The minimiser works in variables that scale the start values (x = x0*v, v
//    starting at 1), so the difference step and the step bound are relative to each start
//    value; a start value of 0 is taken unscaled (its variable starts at 0, its step is
//    absolute).
//  - Controls, with defaults for double precision: relative_step 1.5e-8 (the difference step of
//    each parameter, relative to its value), max_step 100 (the longest step, relative),
//    accuracy 1e-16 (relative to the sum of squares s0 at the start of each run: a run ends
//    when the sum of squares is at most s0*accuracy or no step can reduce it by more),
//    max_evaluations 2000 (all runs together, the first evaluation of the start included),
//    max_restarts 10 (0: one run), move_tolerance 0 (see below), stop (asked before every
//    evaluation after a run's first; true ends the fit as interrupted, with the best point).
//  - Restart until stable (engine/restart_rule.h, the rule the package's fits follow too):
//    after a run that ended normally or found no decrease, the fit starts again from the best
//    point, with the scale set to that point and a fresh difference Jacobian, while the run
//    before lowered the sum of squares by more than its accuracy and moved some parameter by
//    more than move_tolerance of its standard error, restarts remain and at least n + 2
//    evaluations are left.
//  - The result: how the fit ended (converged: a restart confirmed the end; no decrease; the
//    evaluation limit; residuals that were not finite, where the best finite point is returned;
//    interrupted; still improving after max_restarts restarts), the sum of squares at x, the
//    residual evaluations and runs made, and, when the last run formed its inverse, the
//    covariance of the parameters, s/(m - n) (J^T J + lam^2 I)^-1 from the minimiser's
//    generalised inverse at the end (lam, the Marquardt parameter, is small at a solution), and
//    the standard errors, the square roots of its diagonal. A parameter without influence on
//    the residuals (its column of the last Jacobian is zero) is not determined: its standard
//    error is infinite and its row and column of the covariance are NaN. Both are views into
//    the workspace, valid until its next fit; without an inverse they hold NaN.
#pragma once

#include <span>
#include <vector>


namespace fitpkg {

// Asked before each evaluation: true stops the fit (an interrupt by the user). The same type as
// the minimiser's.
using StopCheck = bool (*)();

// Writes the m residuals f at the n parameters x.
using LeastSquaresResidual = void (*)(void* context, int m, int n, const double x[], double f[]);

// The controls of a fit; see above for their meaning.
struct LeastSquaresControls {
  double relative_step = 1.5e-8;  // difference step, relative to each parameter
  double max_step = 100.0;        // longest step, relative to each parameter
  double accuracy = 1e-16;        // relative to the sum of squares at each run's start
  int max_evaluations = 2000;     // all runs together
  int max_restarts = 10;          // runs after the first
  double move_tolerance = 0.0;    // a restart moved: some |dx| > move_tolerance * its error
  StopCheck stop = nullptr;       // asked before evaluations; true interrupts the fit
};

enum class LeastSquaresEnd {
  kConverged,
  kNoDecrease,
  kEvaluationLimit,
  kNonFinite,
  kInterrupted,
  kStillImproving,
  kBadCall  // the arguments cannot make a fit; nothing was evaluated (see problem)
};

struct LeastSquaresResult {
  LeastSquaresEnd end = LeastSquaresEnd::kConverged;
  double sum_of_squares = 0.0;  // at the returned point
  int evaluations = 0;          // residual evaluations, the start's included
  int runs = 0;                 // minimiser runs: the first and its restarts
  const char* problem = "";     // with kBadCall: what is wrong with the call
  bool have_covariance = false;
  std::span<const double> covariance;       // n x n, element (i, l) at i*n + l
  std::span<const double> standard_errors;  // n
};

// All memory of fits of m residuals in n parameters.
class LeastSquaresWorkspace {
 public:
  LeastSquaresWorkspace(int m, int n);
  int m() const { return m_; }
  int n() const { return n_; }

 private:
  friend LeastSquaresResult least_squares_fit(LeastSquaresWorkspace&,
                                              LeastSquaresResidual,
                                              void*,
                                              std::span<double>,
                                              const LeastSquaresControls&);
  int m_;
  int n_;
  std::vector<double> w_;        // the minimiser's work space
  std::vector<double> f_;        // residuals
  std::vector<double> v_;        // the minimiser's variables
  std::vector<double> scale_;    // x = scale * v
  std::vector<double> point_;    // the parameters handed to the residual function
  std::vector<double> ones_;     // unit variables for the error estimates
  std::vector<double> v_start_;  // the variables at the start of the current run
  std::vector<double> covm_;     // G G^T in the variables
  std::vector<double> verr_;     // and its scaled diagonal
  std::vector<double> covariance_;
  std::vector<double> standard_errors_;
};

// Fits x (start in, best point out, n values) to the residuals of fn; see above.
LeastSquaresResult least_squares_fit(LeastSquaresWorkspace& ws,
                                     LeastSquaresResidual fn,
                                     void* context,
                                     std::span<double> x,
                                     const LeastSquaresControls& controls = {});

}  // namespace fitpkg
