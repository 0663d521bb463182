// The fit core: least-squares fits of a model to measured points (x, y and optionally the error
// of y) in double precision, with no fixed capacity and no process-wide state.
//
// Contract.
//  - Data: any number of points. Where errors are given, every given value is used: a point
//    whose error is not positive and finite is not a point (make_data skips and counts it).
//  - Ranges: any number of x intervals [low, high] (either order); a point is in use when it
//    lies in one of them, or always when there are none. Points outside are kept, not fitted.
//  - Model: fn(context, npar, p, n, x, yc) writes the model values yc[0..n-1] at the points
//    x[0..n-1] for the npar parameters p; context is handed through untouched. The optional
//    jacobian(context, npar, p, n, x, yc, jac) writes the same values and the derivatives
//    jac[k*n + j] = d yc_j / d p_k of every parameter k (the columns of fixed parameters are
//    ignored). Both are called from the thread that runs the fit, and only from there.
//  - Parameters: a name (any length), a start value, free or fixed, and bounds lower <= upper
//    (-inf and +inf: none; equal bounds hold a free parameter at that value). Any number of
//    them. Not fitted, with a problem text naming the parameter: a start outside its bounds, a
//    lower bound above the upper, a bound that is NaN (fixed parameters are checked too).
//  - The residuals r = (yc - y)/e (r = yc - y without errors). fit() minimises the objective
//    sum over the points in use of c^2 rho(z), z = (r/c)^2, c = loss_scale, over the free
//    parameters: rho(z) = z (kLinear: the sum of squares), 2 (sqrt(1 + z) - 1) (kSoftL1) or
//    ln(1 + z) (kCauchy). A robust loss is minimised as least squares of the rescaled residuals
//    r' = r sqrt(rho(z)/z), whose squares are the terms c^2 rho(z) exactly; their Jacobian is
//    the residuals' rows times rho'(z)/sqrt(rho(z)/z) (both factors 1 at z = 0). Either method
//    thus minimises sum rho itself, and its steps see the exact objective.
//  - Method: with a model Jacobian and kLevenbergMarquardt (the default), MINPACK's lmder
//    iteration on the exact Jacobian (its trust region, scaling and tests; cminpack's lmpar for
//    the step), each run to relative tolerances of 1e-15 in the sum of squares and the step. Its
//    triangular factor R comes from a pivoted Cholesky factorisation of the normal matrix scaled
//    to a unit diagonal where that matrix is well conditioned, else from cminpack's Householder
//    QR; otherwise (no Jacobian, or kVa05 asked for) the engine's
//    derivative-free minimiser ftva05, whose variables scale each start value, so that its
//    difference step is relative to the parameter (a start of 0 is taken unscaled);
//    relative_step and max_step apply to it alone. The result names the method used. Both are
//    restarted until stable by the one rule of engine/restart_rule.h: a run that ends with a
//    claim of convergence (or of no further decrease) is followed by a fresh run from its best
//    point, while runs lower the objective by more than accuracy times it and move a variable.
//    A trial point where the model is not finite counts as a step that failed (lmder shrinks
//    its trust region); a Jacobian that is not finite ends the fit as not finite.
//  - Bounds: each bounded free parameter is a smooth map of an unbounded variable (a softplus
//    above or below a one-sided bound, a tanh between two; fitcore/problem.h), fitted in that
//    variable with the chain rule for the Jacobian, so the model never sees a value outside the
//    bounds. A start at a bound is moved 1e-6 of its scale inside. A parameter that ends within
//    1e-8 of the larger of its bound's magnitude and its scale (|start|, or 1) of a bound is at
//    that bound: at_bound is -1 or +1, an AT_BOUND warning names it and the bound, and it
//    counts as fixed for the errors and the degrees of freedom (its error and its row of the
//    covariance are NaN).
//  - Evaluations count the model's: one evaluation of values and one of the Jacobian each count
//    as one, and jacobian_evaluations tells how many were Jacobians. The start's evaluation is
//    counted; the one at the end for the errors is not. max_evaluations bounds them all.
//  - Errors of the parameters come from the Jacobian of the residuals r at the end point: the
//    model's own when it has one, else central differences (one-sided where a step would cross a
//    bound); by the same factorisation of J (Cholesky where well conditioned, else a pivoted
//    QR that also finds the numerical rank), the covariance C = F/(m - n) (J^T W J)^-1 with
//    F the objective at the end, m the points in use and n the free parameters not at a bound,
//    and, with errors given, the unscaled (J^T W J)^-1. W is 1 for the linear loss, where this
//    is the usual covariance scaled by the reduced chi-squared. For a robust loss W weights row j
//    by rho'(z) + 2 z rho''(z), not below 0 (the Gauss-Newton curvature of the objective, the
//    modified Jacobian scipy's least_squares documents for its losses, and the covariance its
//    curve_fit forms from it: outliers beyond the loss's scale weigh little or nothing). A
//    parameter the data cannot determine (a Jacobian column dependent on the others, or zero)
//    gets an infinite error.
//  - sum_of_squares, chi-squared and its reduced value and probability are always of the plain
//    residuals r; objective is the sum of c^2 rho (the sum of squares for the linear loss).
//  - The result is a value; the report, the verdict and the JSON record are views of it.
//  - Two fits may run at once on two threads, each with its own model context.
//  - Memory: the work space of a fit is allocated once when it starts, never per evaluation.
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
// Writes yc and the Jacobian of yc: jac[k*n + j] = d yc_j / d p_k for every parameter k (columns
// of fixed parameters are written too and ignored).
using JacobianFn = void (*)(
    void* context, int npar, const double p[], int n, const double x[], double yc[], double jac[]);
struct Model {
  ModelFn fn = nullptr;
  void* context = nullptr;
  JacobianFn jacobian = nullptr;  // optional; with it the fit can use Levenberg-Marquardt
};

enum class Method { kLevenbergMarquardt, kVa05 };
enum class Loss { kLinear, kSoftL1, kCauchy };

struct Parameter {
  std::string name;
  double start = 0.0;
  bool free = true;
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
};

struct FitOptions {
  int max_evaluations = 2000;        // model and Jacobian evaluations, all runs together
  int max_restarts = 10;             // restarts after the first run
  double relative_step = 1.5e-8;     // va05: difference step, relative to each parameter's scale
  double max_step = 100.0;           // va05: longest step, relative to each parameter's scale
  double accuracy = 1e-16;           // relative to the objective at each run's start
  fitpkg::StopCheck stop = nullptr;  // asked before evaluations: true interrupts the fit
  Method method = Method::kLevenbergMarquardt;  // used when the model has a Jacobian
  Loss loss = Loss::kLinear;
  double loss_scale = 1.0;  // residuals are divided by it inside the loss
};

struct ParameterResult {
  std::string name;
  double start = 0.0;
  double value = 0.0;
  double error = 0.0;           // standard error, covariance scaled by objective per dof
  double error_unscaled = 0.0;  // from (J^T W J)^-1 alone; NaN without errors of the points
  bool free = true;
  int at_bound = 0;  // -1 at its lower bound, +1 at its upper (then error is NaN)
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
};

struct Warning {
  std::string code;  // AT_BOUND, UNDETERMINED, CORRELATED, CHI2_LOW, CHI2_HIGH, or a program's own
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
  int degrees_of_freedom = 0;         // points in use minus free parameters not at a bound
  double reduced_chi_squared = std::numeric_limits<double>::quiet_NaN();  // with errors
  double probability = std::numeric_limits<double>::quiet_NaN();          // of a larger chi-squared
  Method method = Method::kVa05;  // the method actually used
  Loss loss = Loss::kLinear;
  double loss_scale = 1.0;
  double start_objective = 0.0;  // the minimised objective at the start: sum of rho
  double objective = 0.0;        // and at the end (the sum of squares for the linear loss)
  int evaluations = 0;           // model and Jacobian evaluations, the start's included
  int jacobian_evaluations = 0;  // of them, Jacobian evaluations
  int evaluation_limit = 0;      // the count it was given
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

// The codes of a method and a loss as records give them: "lm", "va05"; "linear", "soft_l1",
// "cauchy".
const char* method_code(Method method);
const char* loss_code(Loss loss);

// The verdict: one line on how the fit ended, then one line per warning (" WARNING: text").
std::vector<std::string> verdict_lines(const FitResult& r);

// A number with the given significant digits, as %.*g writes it.
std::string format_number(double v, int digits);

}  // namespace fitcore
