// The fit core's problem as its minimisers see it: the points in use, the model, the free
// parameters mapped to unbounded variables, and the loss; residuals and Jacobians in those terms.
#pragma once

#include <span>
#include <vector>

#include "fitcore/fit.h"

namespace fitcore::internal {

// The map of a free parameter's unbounded variable u to its value p in [lower, upper]:
//  - no finite bound: p = u;
//  - lower only: p = lower + s log(1 + e^(u/s)); upper only: p = upper - s log(1 + e^(u/s));
//  - both: p = (lower + upper)/2 + (upper - lower)/2 tanh(u).
// s is the parameter's scale (|start|, or 1 for a start of 0), so that u has the parameter's
// units and the map does not depend on them. The one-sided map is p = lower + u far above the
// bound; every map is smooth and p never leaves the interval (it is clamped against rounding).
// A bound is reached only as u goes to -+infinity, where dp/du falls exponentially: the
// Gauss-Newton curvature of the objective along u falls with dp/du^2 while the fall of the
// objective towards the bound falls with dp/du, so the minimisers keep taking long steps
// towards a bound that holds. The maps that reach a bound at a finite u (lower - s + sqrt(u^2 +
// s^2), lower + (upper - lower)(1 + sin u)/2) have dp/du = 0 there and a curvature that stays:
// there the fits that end at a bound took 73 to 107 Levenberg-Marquardt evaluations and 500 to
// more than 20000 derivative-free ones, against 23 to 27 and 130 to 480 with these maps (the
// peak of tests/fitcore/lm_test.cpp, 5 parameters, one of them at a bound).
struct Bound {
  enum class Kind { kNone, kLower, kUpper, kBoth };
  Kind kind = Kind::kNone;
  double lower = 0.0;
  double upper = 0.0;
  double scale = 1.0;

  static Bound of(double lower, double upper, double start);
  double value(double u) const;
  double derivative(double u) const;  // dp/du
  // The variable of a value in the interval. A value at a bound, which no finite u reaches, is
  // moved inside by 1e-6 of the scale (of the half width of an interval).
  double variable(double p) const;
};

// rho(z), rho'(z) and rho''(z) of a loss at z = (r/c)^2.
struct LossTerms {
  double rho, d1, d2;
};
LossTerms loss_terms(Loss loss, double z);

// The weight sqrt(rho(z)/z) that turns a residual r into one whose square is c^2 rho(z), and
// the factor rho'(z)/sqrt(rho(z)/z) of its derivative (both 1 at z = 0 and for the linear loss).
struct LossScaling {
  double residual, derivative;
};
LossScaling loss_scaling(Loss loss, double z);

struct Problem {
  const Model* model = nullptr;
  std::vector<double> x, y, e;  // points in use (e empty: no errors)
  std::vector<double> p;        // every parameter; the free ones are written from the variables
  std::vector<int> free;        // index of each free parameter in p
  std::vector<Bound> bounds;    // of each free parameter
  Loss loss = Loss::kLinear;
  double loss_scale = 1.0;
  std::vector<double> yc;   // model values at x
  std::vector<double> jac;  // the model's Jacobian, npar x m, made when first needed

  int m() const { return static_cast<int>(x.size()); }
  int n() const { return static_cast<int>(free.size()); }
  int npar() const { return static_cast<int>(p.size()); }
  bool robust() const { return loss != Loss::kLinear; }

  // Writes the free parameters of p from the variables u.
  void set_variables(const double u[]);
  // The plain residuals r = (yc - y)/e, or yc - y, at the parameters q (all npar of them).
  void plain_residuals(const double q[], double f[]);
  // The residuals the minimisers see at the variables u: the plain ones rescaled by the loss,
  // so that their sum of squares is the objective sum c^2 rho((r/c)^2).
  void objective_residuals(const double u[], double f[]);
  // The residuals the minimisers see and their Jacobian in u at u, column k at fjac[k*ld], from
  // the model's Jacobian. False when a value is not finite.
  bool objective_jacobian(const double u[], double f[], double fjac[], int ld);
  // The sum of c^2 rho((r/c)^2) over the plain residuals f.
  double objective_of(std::span<const double> f) const;
};

}  // namespace fitcore::internal
