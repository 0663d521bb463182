// The fit core's problem: bounds as smooth maps of unbounded variables, the loss as a rescaling
// of the residuals and of their Jacobian, and the residuals the minimisers see.
#include "fitcore/problem.h"

#include <algorithm>
#include <cmath>

#include "fitcore/kernels.h"

namespace fitcore::internal {

namespace {

// A start closer to a bound than this fraction of the scale (or of the half width of an
// interval) is moved to that distance: the maps reach a bound only in the limit.
constexpr double kInside = 1e-6;

// log(1 + e^t) and its inverse, without overflow or cancellation at either end.
double softplus(double t) { return std::max(t, 0.0) + std::log1p(std::exp(-std::fabs(t))); }
double softplus_inverse(double v) {
  return v > 1.0 ? v + std::log1p(-std::exp(-v)) : std::log(std::expm1(v));
}

// 1/(1 + e^-t).
double logistic(double t) { return 1.0 / (1.0 + std::exp(-t)); }

}  // namespace

Bound Bound::of(double lower, double upper, double start) {
  Bound b;
  b.lower = lower;
  b.upper = upper;
  b.scale = start != 0.0 ? std::fabs(start) : 1.0;
  const bool lo = std::isfinite(lower);
  const bool hi = std::isfinite(upper);
  b.kind = lo && hi ? Kind::kBoth : lo ? Kind::kLower : hi ? Kind::kUpper : Kind::kNone;
  return b;
}

// Both: p = mid + half tanh(u), formed from the nearer bound (lower + 2 half / (1 + e^-2u) for
// u <= 0) so that a value near a bound keeps its distance from it; the half width, not the
// width, so that no difference of the bounds can overflow.
double Bound::value(double u) const {
  switch (kind) {
    case Kind::kNone:
      return u;
    case Kind::kLower:
      return lower + scale * softplus(u / scale);
    case Kind::kUpper:
      return upper - scale * softplus(u / scale);
    case Kind::kBoth: {
      const double half = 0.5 * upper - 0.5 * lower;
      const double p = u <= 0.0 ? lower + half * (2.0 * logistic(2.0 * u))
                                : upper - half * (2.0 * logistic(-2.0 * u));
      return std::clamp(p, lower, upper);
    }
  }
  return u;
}

double Bound::derivative(double u) const {
  switch (kind) {
    case Kind::kNone:
      return 1.0;
    case Kind::kLower:
      return logistic(u / scale);
    case Kind::kUpper:
      return -logistic(u / scale);
    case Kind::kBoth: {
      // half sech^2 u = half 4 e^-2|u| / (1 + e^-2|u|)^2
      const double e = std::exp(-2.0 * std::fabs(u));
      const double half = 0.5 * upper - 0.5 * lower;
      return half * (4.0 * e / ((1.0 + e) * (1.0 + e)));
    }
  }
  return 1.0;
}

double Bound::variable(double p) const {
  switch (kind) {
    case Kind::kNone:
      return p;
    case Kind::kLower:
    case Kind::kUpper: {
      const double d = kind == Kind::kLower ? p - lower : upper - p;
      return scale * softplus_inverse(std::max(d / scale, kInside));
    }
    case Kind::kBoth: {
      const double half = 0.5 * upper - 0.5 * lower;
      if (!(half > 0.0)) return 0.0;  // lower == upper: the value is the bound whatever u is
      const double mid = 0.5 * lower + 0.5 * upper;
      // q = 2 / (1 + e^(-+2u)), the distance from the nearer bound in half widths.
      const double q = std::clamp((p <= mid ? p - lower : upper - p) / half, kInside, 1.0);
      const double u = 0.5 * std::log(2.0 / q - 1.0);
      return p <= mid ? -u : u;
    }
  }
  return p;
}

LossTerms loss_terms(Loss loss, double z) {
  switch (loss) {
    case Loss::kLinear:
      return {z, 1.0, 0.0};
    case Loss::kSoftL1: {
      const double s = std::sqrt(1.0 + z);
      return {2.0 * z / (s + 1.0), 1.0 / s, -0.5 / (s * s * s)};  // 2 (s - 1) without cancelling
    }
    case Loss::kCauchy: {
      const double d1 = 1.0 / (1.0 + z);
      return {std::log1p(z), d1, -d1 * d1};
    }
  }
  return {z, 1.0, 0.0};
}

LossScaling loss_scaling(Loss loss, double z) {
  if (loss == Loss::kLinear || z == 0.0) return {1.0, 1.0};
  const LossTerms t = loss_terms(loss, z);
  const double w = std::sqrt(t.rho / z);
  return {w, t.d1 / w};
}

void Problem::set_variables(const double u[]) {
  const int n = this->n();
  for (int k = 0; k < n; ++k) p[static_cast<std::size_t>(free[k])] = bounds[k].value(u[k]);
}

void Problem::plain_residuals(const double q[], double f[]) {
  const int m = this->m();
  model->fn(model->context, npar(), q, m, x.data(), yc.data());
  if (e.empty()) {
    for (int j = 0; j < m; ++j) f[j] = yc[j] - y[j];
  } else {
    for (int j = 0; j < m; ++j) f[j] = (yc[j] - y[j]) / e[j];
  }
}

void Problem::objective_residuals(const double u[], double f[]) {
  set_variables(u);
  plain_residuals(p.data(), f);
  if (!robust()) return;
  const int m = this->m();
  const double c = loss_scale;
  for (int j = 0; j < m; ++j) {
    const double t = f[j] / c;
    f[j] *= loss_scaling(loss, t * t).residual;
  }
}

bool Problem::objective_jacobian(const double u[], double f[], double fjac[], int ld) {
  set_variables(u);
  const int m = this->m();
  const int n = this->n();
  const bool errors = !e.empty();
  // With every parameter free, the model writes its Jacobian in place (the layouts agree), and
  // the columns are scaled where they stand; else the free columns are taken from its own.
  const bool in_place = n == npar() && ld == m;
  if (!in_place && jac.empty()) {
    jac.resize(static_cast<std::size_t>(m) * static_cast<std::size_t>(npar()));
  }
  model->jacobian(
      model->context, npar(), p.data(), m, x.data(), yc.data(), in_place ? fjac : jac.data());
  for (int j = 0; j < m; ++j) f[j] = errors ? (yc[j] - y[j]) / e[j] : yc[j] - y[j];
  // A robust loss scales row j by the loss's derivative factor; yc, used up, holds them.
  if (robust()) {
    const double c = loss_scale;
    for (int j = 0; j < m; ++j) {
      const double t = f[j] / c;
      const LossScaling s = loss_scaling(loss, t * t);
      f[j] *= s.residual;
      yc[j] = s.derivative;
    }
  }
  // Every value times 0 sums to 0 unless one is infinite or NaN.
  double probe = 0.0;
  for (int k = 0; k < n; ++k) {
    const double dp = bounds[k].derivative(u[k]);
    double* col = fjac + static_cast<std::size_t>(k) * static_cast<std::size_t>(ld);
    const double* src =
        in_place ? col
                 : jac.data() + static_cast<std::size_t>(free[k]) * static_cast<std::size_t>(m);
    if (robust()) {
      scale_column(col, src, dp, errors ? e.data() : nullptr, m);
      for (int j = 0; j < m; ++j) col[j] *= yc[j];
      probe += finite_probe(col, m);
    } else {
      probe += scale_column(col, src, dp, errors ? e.data() : nullptr, m);
    }
  }
  probe += finite_probe(f, m);
  return probe == 0.0;
}

double Problem::objective_of(std::span<const double> f) const {
  double s = 0.0;
  if (!robust()) {
    for (const double v : f) s += v * v;
    return s;
  }
  const double c2 = loss_scale * loss_scale;
  for (const double v : f) {
    const double t = v / loss_scale;
    s += c2 * loss_terms(loss, t * t).rho;
  }
  return s;
}

}  // namespace fitcore::internal
