// The reference problems' models with exact Jacobians, by forward-mode dual numbers: the formulas
// of tests/engine/nist_problems.cpp written once more over a value type that carries the
// derivatives in every parameter, for the fit core's tests and the Levenberg-Marquardt bench.
#pragma once

#include <cmath>

#include "tests/engine/nist_problems.h"

namespace fitpkg::nist {

// A value and its derivatives in up to kDualSize parameters (the reference problems have at most
// 9). Each operation forms its value as the plain double formula does, so the values of the
// models below are those of model_values<double> to the last bit or so (a compiler may form a
// constant power such as y^-1 as 1/y in one of them and not in the other).
constexpr int kDualSize = 9;

struct Dual {
  double v = 0.0;
  double d[kDualSize] = {};
};

inline Dual constant(double v) { return Dual{v, {}}; }

inline Dual variable(double v, int k) {
  Dual r{v, {}};
  r.d[k] = 1.0;
  return r;
}

// r = a + b with derivatives ga da + gb db.
inline Dual chain(double v, const Dual& a, double ga) {
  Dual r{v, {}};
  for (int k = 0; k < kDualSize; ++k) r.d[k] = ga * a.d[k];
  return r;
}

inline Dual chain(double v, const Dual& a, double ga, const Dual& b, double gb) {
  Dual r{v, {}};
  for (int k = 0; k < kDualSize; ++k) r.d[k] = ga * a.d[k] + gb * b.d[k];
  return r;
}

inline Dual operator-(const Dual& a) { return chain(-a.v, a, -1.0); }
inline Dual operator+(const Dual& a, const Dual& b) { return chain(a.v + b.v, a, 1.0, b, 1.0); }
inline Dual operator-(const Dual& a, const Dual& b) { return chain(a.v - b.v, a, 1.0, b, -1.0); }
inline Dual operator*(const Dual& a, const Dual& b) { return chain(a.v * b.v, a, b.v, b, a.v); }
inline Dual operator/(const Dual& a, const Dual& b) {
  const double q = a.v / b.v;
  return chain(q, a, 1.0 / b.v, b, -q / b.v);
}
inline Dual operator+(const Dual& a, double b) { return chain(a.v + b, a, 1.0); }
inline Dual operator+(double a, const Dual& b) { return chain(a + b.v, b, 1.0); }
inline Dual operator-(const Dual& a, double b) { return chain(a.v - b, a, 1.0); }
inline Dual operator-(double a, const Dual& b) { return chain(a - b.v, b, -1.0); }
inline Dual operator*(const Dual& a, double b) { return chain(a.v * b, a, b); }
inline Dual operator*(double a, const Dual& b) { return chain(a * b.v, b, a); }
inline Dual operator/(const Dual& a, double b) { return chain(a.v / b, a, 1.0 / b); }
inline Dual operator/(double a, const Dual& b) {
  const double q = a / b.v;
  return chain(q, b, -q / b.v);
}

inline Dual exp(const Dual& a) {
  const double e = std::exp(a.v);
  return chain(e, a, e);
}
inline Dual sin(const Dual& a) { return chain(std::sin(a.v), a, std::cos(a.v)); }
inline Dual cos(const Dual& a) { return chain(std::cos(a.v), a, -std::sin(a.v)); }
inline Dual atan(const Dual& a) { return chain(std::atan(a.v), a, 1.0 / (1.0 + a.v * a.v)); }
inline Dual pow(const Dual& a, double e) {
  const double p = std::pow(a.v, e);
  return chain(p, a, e * std::pow(a.v, e - 1.0));
}
inline Dual pow(double a, const Dual& e) {
  const double p = std::pow(a, e.v);
  return chain(p, e, p * std::log(a));
}
inline Dual pow(const Dual& a, const Dual& e) {
  const double p = std::pow(a.v, e.v);
  return chain(p, a, e.v * std::pow(a.v, e.v - 1.0), e, p * std::log(a.v));
}

// The model value of `model` at x for the parameters b, in T (double or Dual), by the formulas
// and in the order of operations of model_values.
template <class T>
T model_value(Model model, const T b[], double x) {
  using std::atan;
  using std::cos;
  using std::exp;
  using std::pow;
  using std::sin;
  const double pi = 3.14159265358979323846;
  switch (model) {
    case Model::kMisra1a:
      return b[0] * (1.0 - exp(-b[1] * x));
    case Model::kMisra1b:
      return b[0] * (1.0 - pow(1.0 + b[1] * x / 2.0, -2.0));
    case Model::kMisra1c:
      return b[0] * (1.0 - pow(1.0 + 2.0 * b[1] * x, -0.5));
    case Model::kMisra1d:
      return b[0] * b[1] * x * pow(1.0 + b[1] * x, -1.0);
    case Model::kChwirut:
      return exp(-b[0] * x) / (b[1] + b[2] * x);
    case Model::kDanWood:
      return b[0] * pow(x, b[1]);
    case Model::kGauss: {
      const T u = x - b[3];
      const T v = x - b[6];
      return b[0] * exp(-b[1] * x) + b[2] * exp(-(u * u) / (b[4] * b[4])) +
             b[5] * exp(-(v * v) / (b[7] * b[7]));
    }
    case Model::kEckerle4: {
      const T t = (x - b[2]) / b[1];
      return (b[0] / b[1]) * exp(-0.5 * (t * t));
    }
    case Model::kRat42:
      return b[0] / (1.0 + exp(b[1] - b[2] * x));
    case Model::kRat43:
      return b[0] / pow(1.0 + exp(b[1] - b[2] * x), 1.0 / b[3]);
    case Model::kMGH09: {
      const double xx = x * x;
      return b[0] * (xx + x * b[1]) / (xx + x * b[2] + b[3]);
    }
    case Model::kMGH10:
      return b[0] * exp(b[1] / (x + b[2]));
    case Model::kMGH17:
      return b[0] + b[1] * exp(-x * b[3]) + b[2] * exp(-x * b[4]);
    case Model::kThurber:
      return (b[0] + b[1] * x + b[2] * (x * x) + b[3] * (x * x * x)) /
             (1.0 + b[4] * x + b[5] * (x * x) + b[6] * (x * x * x));
    case Model::kKirby2:
      return (b[0] + b[1] * x + b[2] * (x * x)) / (1.0 + b[3] * x + b[4] * (x * x));
    case Model::kLanczos:
      return b[0] * exp(-b[1] * x) + b[2] * exp(-b[3] * x) + b[4] * exp(-b[5] * x);
    case Model::kBennett5:
      return b[0] * pow(b[1] + x, -1.0 / b[2]);
    case Model::kRoszman1:
      return b[0] - b[1] * x - atan(b[2] / (x - b[3])) / pi;
    case Model::kENSO: {
      const double a = 2.0 * pi * x;
      return b[0] + b[1] * cos(a / 12.0) + b[2] * sin(a / 12.0) + b[4] * cos(a / b[3]) +
             b[5] * sin(a / b[3]) + b[7] * cos(a / b[6]) + b[8] * sin(a / b[6]);
    }
    case Model::kPeakOnSlope: {
      const T t = (x - b[0]) / b[1];
      return b[4] * exp(-0.5 * t * t) + b[2] + b[3] * x;
    }
  }
  return b[0];
}

// Values yc[0..m-1] at x[0..m-1] and, when jac is not null, the Jacobian jac[k*m + j] = d yc_j /
// d b_k for the n parameters b of `model`.
inline void model_values_and_jacobian(
    Model model, int n, const double b[], int m, const double x[], double yc[], double jac[]) {
  if (jac == nullptr) {
    for (int j = 0; j < m; ++j) yc[j] = model_value<double>(model, b, x[j]);
    return;
  }
  Dual db[kDualSize];
  for (int k = 0; k < n; ++k) db[k] = variable(b[k], k);
  for (int j = 0; j < m; ++j) {
    const Dual v = model_value<Dual>(model, db, x[j]);
    yc[j] = v.v;
    for (int k = 0; k < n; ++k) jac[static_cast<long>(k) * m + j] = v.d[k];
  }
}

}  // namespace fitpkg::nist
