// The fit core: least-squares fits of a model to measured points (x, y and optionally the error
// of y) in double precision, with no fixed capacity and no process-wide state.
//
// Contract.
//  - Data: any number of points. Where errors are given, every given value is used: a point
//    whose error is not positive and finite is not a point (make_data skips and counts it).
//  - Ranges: any number of x intervals [low, high] (either order); a point is in use when it
//    lies in one of them, or always when there are none. Points outside are kept, not fitted.
//  - Model: fn(context, npar, p, n, x, yc) writes the model values yc[0..n-1] at the points
//    x[0..n-1] for the npar parameters p; context is handed through untouched. It is called
//    from the thread that runs the fit, and only from there.
//  - Parameters: a name (any length), a start value and free or fixed; any number.
//  - fit() minimises the sum of squared residuals r = (yc - y)/e (r = yc - y without errors)
//    over the free parameters with the engine's derivative-free minimiser in double precision,
//    restarted until stable (engine/restart_rule.h). Its variables scale each start value, so
//    the difference step is relative to the parameter; a start of 0 is taken unscaled.
//  - Errors of the parameters come from a central-difference Jacobian at the end point, by a
//    pivoted QR factorisation: the covariance C = s/(m - n) (J^T J)^-1 (scaled by the reduced
//    chi-squared, the usual convention) and, with errors given, the unscaled (J^T J)^-1. A
//    parameter the data cannot determine (a Jacobian column dependent on the others, or zero)
//    gets an infinite error.
//  - The result is a value; the report, the verdict and the JSON record are views of it.
//  - Two fits may run at once on two threads, each with its own model context.
#pragma once

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/minimiser.h"
#include "engine/restart_rule.h"

namespace fitcore {

using fitpkg::FitEnd;

// Measured points. e is empty when no errors were given.
struct Data {
  std::vector<double> x, y, e;
  int bad_errors = 0;  // points dropped because their error was not positive and finite
  std::size_t size() const { return x.size(); }
  bool has_errors() const { return !e.empty(); }
};

// The points x, y (and e, when not empty), without those whose error is not positive and finite.
Data make_data(std::span<const double> x, std::span<const double> y, std::span<const double> e);

// An interval of x; low and high may come in either order.
struct Range {
  double low = 0.0;
  double high = 0.0;
};

// True when x lies in one of the ranges, or when there are none.
bool in_ranges(double x, std::span<const Range> ranges);

using ModelFn =
    void (*)(void* context, int npar, const double p[], int n, const double x[], double yc[]);
struct Model {
  ModelFn fn = nullptr;
  void* context = nullptr;
};

struct Parameter {
  std::string name;
  double start = 0.0;
  bool free = true;
};

struct FitOptions {
  int max_evaluations = 2000;        // model evaluations of the minimiser, all runs together
  int max_restarts = 10;             // restarts after the first run
  double relative_step = 1.5e-8;     // difference step, relative to each parameter's scale
  double max_step = 100.0;           // longest step, relative to each parameter's scale
  double accuracy = 1e-16;           // relative to the sum of squares at each run's start
  fitpkg::StopCheck stop = nullptr;  // asked before evaluations: true interrupts the fit
};

struct ParameterResult {
  std::string name;
  double start = 0.0;
  double value = 0.0;
  double error = 0.0;           // standard error, covariance scaled by the reduced chi-squared
  double error_unscaled = 0.0;  // from (J^T J)^-1 alone; NaN without errors of the points
  bool free = true;
};

struct Warning {
  std::string code;  // UNDETERMINED, CORRELATED, CHI2_LOW, CHI2_HIGH, or a program's own
  std::string text;  // one line for people
};

struct FitResult {
  bool fitted = false;  // false: nothing was fitted (see problem), the rest is not meaningful
  std::string problem;  // why nothing was fitted
  FitEnd end = FitEnd::kConverged;
  std::vector<ParameterResult> parameters;  // every parameter, in the order given
  std::vector<int> free_parameters;         // indices of the free ones, the order of the matrices
  std::vector<double> covariance;           // nfree x nfree, row-major, scaled like error
  std::vector<double> correlation;          // nfree x nfree, row-major, -1..1 (NaN: undetermined)
  int points_total = 0;                     // points of the data
  int points_in_use = 0;                    // in the ranges
  double x_low = 0.0, x_high = 0.0;         // x range of the points in use
  bool have_errors = false;
  double start_sum_of_squares = 0.0;  // of the residuals at the start
  double sum_of_squares = 0.0;        // at the end (the chi-squared, with errors)
  int degrees_of_freedom = 0;         // points in use minus free parameters
  double reduced_chi_squared = std::numeric_limits<double>::quiet_NaN();  // with errors
  double probability = std::numeric_limits<double>::quiet_NaN();          // of a larger chi-squared
  int evaluations = 0;       // of the minimiser, the start's included
  int evaluation_limit = 0;  // the count it was given
  int restarts = 0;
  std::vector<Warning> warnings;

  bool converged() const { return fitted && end == FitEnd::kConverged; }
};

// Fits the free parameters to the points in use; see above.
FitResult fit(const Data& data,
              std::span<const Range> ranges,
              const Model& model,
              std::span<const Parameter> parameters,
              const FitOptions& options = {});

// The probability that a chi-squared of dof degrees of freedom exceeds chi2: Q(dof/2, chi2/2).
double chi_squared_probability(double chi2, int dof);

// The code of an end as records give it: converged, evaluation_limit, no_decrease,
// interrupted, not_finite, still_improving.
const char* end_code(FitEnd end);

// The verdict: one line on how the fit ended, then one line per warning (" WARNING: text").
std::vector<std::string> verdict_lines(const FitResult& r);

// A number with the given significant digits, as %.*g writes it.
std::string format_number(double v, int digits);

}  // namespace fitcore
