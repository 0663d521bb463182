// The fit core's fit: points in use, the residuals of the model, Levenberg-Marquardt or the
// derivative-free minimiser restarted until stable, errors from the Jacobian at the end, and the
// verdict's warnings.
#include "fitcore/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>

#include "engine/least_squares.h"
#include "engine/verdict_rules.h"
#include "fitcore/kernels.h"
#include "fitcore/levenberg_marquardt.h"
#include "fitcore/problem.h"

namespace fitcore {

namespace {

using internal::Bound;
using internal::Problem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Columns of the Jacobian (scaled to unit length) whose part independent of the columns before
// them is below this fraction of the largest are taken as dependent. It lies well above the
// rounding noise of a central difference (about eps^(2/3) of a column) and well below the
// weakest pivot of the reference problems at their solutions (about 5e-5).
constexpr double kRankTolerance = 1e-9;

// A free parameter within this fraction of the larger of its bound's magnitude and its scale
// (|start|, or 1 for a start of 0) of the bound ends at it. The maps of the bounds approach a
// bound exponentially in the variable, so a fit that the bound stops ends far closer than this.
constexpr double kBoundTolerance = 1e-8;

// lmder's tolerances: the relative reduction of the sum of squares (ftol) and the relative
// step (xtol) at which a run ends, near the rounding level. Looser ones (1e-10, 1e-12) end runs
// a few evaluations earlier, but the restarts that confirm those ends go on finding falls of
// the sum of squares (ENSO, MGH09 and Thurber then use up all 10 restarts), and the reference
// problems lose digits (lm_bench: 41 of 52 fits at 8 digits at 1e-15, 39 at 1e-10).
constexpr double kLmFtol = 1e-15;
constexpr double kLmXtol = 1e-15;

// The derivative-free minimiser's variable of a free parameter is its variable u (the
// parameter itself without bounds) plus a shift: 1 for a u of 0 at the start, else 0. The engine
// starts every variable at scale * 1, its scale being the start value, or 1 for a start of 0;
// the shift makes that 1 the start value 0 itself, with an absolute step.
struct Va05Context {
  Problem* pr = nullptr;
  std::vector<double> shift;
  std::vector<double> u;
};

void free_residuals(void* context, int, int n, const double v[], double f[]) {
  Va05Context& c = *static_cast<Va05Context*>(context);
  for (int k = 0; k < n; ++k) c.u[static_cast<std::size_t>(k)] = v[k] - c.shift[k];
  c.pr->objective_residuals(c.u.data(), f);
}

double sum_of_squares(std::span<const double> f) {
  double s = 0.0;
  for (const double v : f) s += v * v;
  return s;
}

// The Jacobian of the plain residuals in the free parameters used[0..] (indices into pr.free)
// at pr.p, column c at j + c*m, from the model's Jacobian when it has one (then f receives the
// plain residuals at pr.p, from the same evaluation), else by central differences. The step of
// a parameter is relative to the larger of its value and its start (a start of 0 counting as 1,
// the unscaled parameter). A step relative to the value alone fails a parameter that ends near
// 0, as a slope or a background often does: its residuals cannot resolve the step, and the
// column is rounding noise (a wrong error, or a dependence missed). The price of the larger
// step, where a value ends far below its start, is a truncation error of the square of the
// step relative to the value, far below the statistical uncertainty of an error. A step that
// would leave the parameter's interval is taken on the other side alone. False when a value is
// not finite.
bool plain_jacobian(Problem& pr,
                    std::span<const double> start,
                    std::span<const int> used,
                    std::vector<double>& jac,
                    std::vector<double>& f,
                    bool& residuals_formed) {
  const int m = pr.m();
  const auto nu = static_cast<int>(used.size());
  const auto mm = static_cast<std::size_t>(m);
  jac.assign(mm * static_cast<std::size_t>(nu), 0.0);
  residuals_formed = false;
  if (pr.model->jacobian != nullptr) {
    // With every parameter used, the model writes its Jacobian in place.
    const bool in_place = nu == pr.npar();
    if (!in_place && pr.jac.empty()) pr.jac.resize(mm * static_cast<std::size_t>(pr.npar()));
    pr.model->jacobian(pr.model->context,
                       pr.npar(),
                       pr.p.data(),
                       m,
                       pr.x.data(),
                       pr.yc.data(),
                       in_place ? jac.data() : pr.jac.data());
    for (int j = 0; j < m; ++j) {
      f[j] = pr.e.empty() ? pr.yc[j] - pr.y[j] : (pr.yc[j] - pr.y[j]) / pr.e[j];
    }
    residuals_formed = true;
    for (int c = 0; c < nu; ++c) {
      const auto i = static_cast<std::size_t>(pr.free[static_cast<std::size_t>(used[c])]);
      double* col = jac.data() + static_cast<std::size_t>(c) * mm;
      const double* src = in_place ? col : pr.jac.data() + i * mm;
      for (int j = 0; j < m; ++j) {
        col[j] = pr.e.empty() ? src[j] : src[j] / pr.e[j];
        if (!std::isfinite(col[j])) return false;
      }
    }
    return true;
  }
  const double rel = std::cbrt(std::numeric_limits<double>::epsilon());
  std::vector<double> fp(mm), fm(mm);
  std::vector<double> p = pr.p;
  for (int c = 0; c < nu; ++c) {
    const auto k = static_cast<std::size_t>(used[c]);
    const int i = pr.free[k];
    const Bound& b = pr.bounds[k];
    const double scale = std::max(std::fabs(p[i]), start[i] != 0.0 ? std::fabs(start[i]) : 1.0);
    const double h = rel * scale;
    const double keep = p[i];
    double up = keep + h;
    double down = keep - h;
    if (up > b.upper && down >= b.lower) up = keep;
    if (down < b.lower && up <= b.upper && up != keep) down = keep;
    p[i] = up;
    up = p[i];  // the step as represented
    pr.plain_residuals(p.data(), fp.data());
    p[i] = down;
    down = p[i];
    pr.plain_residuals(p.data(), fm.data());
    p[i] = keep;
    const double width = up - down;
    double* col = jac.data() + static_cast<std::size_t>(c) * mm;
    for (int j = 0; j < m; ++j) {
      col[j] = (fp[j] - fm[j]) / width;
      if (!std::isfinite(col[j])) return false;
    }
  }
  return true;
}

// R of the columns of J (m x n by columns, m >= n) scaled to unit length, from the Cholesky
// factorisation of the normal matrix, into the upper triangle of a, the columns' norms into
// cscale and the pivots into perm; false (a untouched) when the scaled matrix is too near
// singular for that, as the Levenberg-Marquardt steps judge it. The errors of a well-determined
// fit then cost a fraction of the QR's work.
bool cholesky_triangle(int m, int n, std::vector<double>& a, std::vector<double>& cscale,
                       std::vector<int>& perm) {
  std::vector<double> normal(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  std::vector<double> unused(static_cast<std::size_t>(n));
  internal::normal_equations(m, n, a.data(), a.data(), normal.data(), unused.data());
  if (!internal::normal_cholesky(
          n, normal.data(), cscale.data(), perm.data(), internal::kCholeskyPivot)) {
    std::iota(perm.begin(), perm.end(), 0);
    std::fill(cscale.begin(), cscale.end(), 1.0);
    return false;
  }
  for (int c = 0; c < n; ++c) {
    for (int r = 0; r <= c; ++r) {
      a[static_cast<std::size_t>(c) * static_cast<std::size_t>(m) + static_cast<std::size_t>(r)] =
          normal[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * n];
    }
  }
  return true;
}

// (J^T J)^-1 for J m x n by columns (destroyed): from R of the Cholesky factorisation where the
// normal matrix is well conditioned, else from a Householder QR factorisation with column
// pivoting. Columns beyond the numerical rank get infinite variance and NaN covariance.
void inverse_normal_matrix(int m, int n, std::vector<double>& a, std::vector<double>& inv) {
  auto at = [&a, m](int r, int c) -> double& {
    return a[static_cast<std::size_t>(c) * static_cast<std::size_t>(m) +
             static_cast<std::size_t>(r)];
  };
  std::vector<double> cscale(static_cast<std::size_t>(n), 1.0);
  std::vector<int> perm(static_cast<std::size_t>(n));
  std::iota(perm.begin(), perm.end(), 0);
  int rank = 0;
  if (cholesky_triangle(m, n, a, cscale, perm)) {
    rank = n;
  } else {
    // Columns scaled to unit length first, so that the rank test does not depend on units.
    const auto col = [&a, m](int c) { return a.data() + static_cast<std::size_t>(c) * m; };
    for (int c = 0; c < n; ++c) {
      const double s = std::sqrt(internal::dot(col(c), col(c), m));
      cscale[c] = s > 0.0 ? s : 1.0;
      for (int r = 0; r < m; ++r) at(r, c) /= cscale[c];
    }
    std::vector<double> norm2(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) norm2[c] = internal::dot(col(c), col(c), m);
    double r00 = 0.0;
    for (int k = 0; k < n; ++k) {
      // The remaining column of largest norm comes next.
      int best = k;
      for (int c = k + 1; c < n; ++c) {
        if (norm2[c] > norm2[best]) best = c;
      }
      if (best != k) {
        for (int r = 0; r < m; ++r) std::swap(at(r, k), at(r, best));
        std::swap(norm2[k], norm2[best]);
        std::swap(perm[k], perm[best]);
      }
      double alpha = std::sqrt(internal::dot(col(k) + k, col(k) + k, m - k));
      if (k == 0) r00 = alpha;
      if (!(alpha > kRankTolerance * r00) || alpha == 0.0) break;
      if (at(k, k) > 0.0) alpha = -alpha;
      // Householder vector v = x - alpha e1, stored in place of the column below the diagonal.
      at(k, k) -= alpha;
      const double vnorm2 = internal::dot(col(k) + k, col(k) + k, m - k);
      for (int c = k + 1; c < n; ++c) {
        const double f = 2.0 * internal::dot(col(k) + k, col(c) + k, m - k) / vnorm2;
        internal::subtract_multiple(col(c) + k, col(k) + k, f, m - k);
        norm2[c] -= at(k, c) * at(k, c);
        if (norm2[c] < 0.0) norm2[c] = 0.0;
      }
      at(k, k) = alpha;  // R(k, k); R(k, c > k) stays in row k
      ++rank;
    }
  }
  // Rinv (upper triangular, rank x rank): R Rinv = I.
  std::vector<double> rinv(static_cast<std::size_t>(rank) * static_cast<std::size_t>(rank), 0.0);
  auto ri = [&rinv, rank](int r, int c) -> double& {
    return rinv[static_cast<std::size_t>(r) * static_cast<std::size_t>(rank) +
                static_cast<std::size_t>(c)];
  };
  for (int c = 0; c < rank; ++c) {
    ri(c, c) = 1.0 / at(c, c);
    for (int r = c - 1; r >= 0; --r) {
      double s = 0.0;
      for (int t = r + 1; t <= c; ++t) s += at(r, t) * ri(t, c);
      ri(r, c) = -s / at(r, r);
    }
  }
  // (J^T J)^-1 = P D^-1 Rinv Rinv^T D^-1 P^T.
  inv.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), kNaN);
  for (int a1 = 0; a1 < n; ++a1) {
    for (int b1 = 0; b1 < n; ++b1) {
      double v = kNaN;
      if (a1 < rank && b1 < rank) {
        v = 0.0;
        for (int t = std::max(a1, b1); t < rank; ++t) v += ri(a1, t) * ri(b1, t);
        v /= cscale[perm[a1]] * cscale[perm[b1]];
      } else if (a1 == b1) {
        v = kInf;
      }
      inv[static_cast<std::size_t>(perm[a1]) * static_cast<std::size_t>(n) +
          static_cast<std::size_t>(perm[b1])] = v;
    }
  }
}

// log Gamma(a) for a > 0 without the sign that std::lgamma stores in a process-wide variable
// (glibc's signgam), so that fits on two threads do not write one variable.
double log_gamma(double a) {
#if defined(__GLIBC__)
  int sign = 0;
  return lgamma_r(a, &sign);
#else
  return std::lgamma(a);
#endif
}

// The series of P(a, x) for x < a + 1 and the continued fraction of Q(a, x) otherwise.
double gamma_q(double a, double x) {
  if (!(x > 0.0)) return 1.0;
  const double lg = log_gamma(a);
  if (x < a + 1.0) {
    double ap = a, sum = 1.0 / a, del = sum;
    for (int n = 0; n < 100000; ++n) {
      ap += 1.0;
      del *= x / ap;
      sum += del;
      if (std::fabs(del) < std::fabs(sum) * 1e-16) break;
    }
    return std::max(0.0, 1.0 - sum * std::exp(-x + a * std::log(x) - lg));
  }
  const double tiny = 1e-300;
  double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
  for (int i = 1; i < 100000; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < 1e-16) break;
  }
  return std::exp(-x + a * std::log(x) - lg) * h;
}

// Why the options cannot make a fit, or nullptr when they can (checked in every build).
const char* bad_options(const FitOptions& o) {
  if (o.max_evaluations < 1) return "an evaluation count below 1";
  if (o.max_restarts < 0) return "a restart count below 0";
  if (!(o.relative_step > 0.0) || !std::isfinite(o.relative_step)) {
    return "a difference step that is not positive and finite";
  }
  if (!(o.max_step > 0.0) || !std::isfinite(o.max_step)) {
    return "a longest step that is not positive and finite";
  }
  if (!(o.accuracy >= 0.0) || !std::isfinite(o.accuracy)) {
    return "an accuracy that is negative or not finite";
  }
  if (o.method != Method::kLevenbergMarquardt && o.method != Method::kVa05) {
    return "a method that is not known";
  }
  if (o.loss != Loss::kLinear && o.loss != Loss::kSoftL1 && o.loss != Loss::kCauchy) {
    return "a loss that is not known";
  }
  return nullptr;
}

FitEnd end_of(fitpkg::LeastSquaresEnd end) {
  using fitpkg::LeastSquaresEnd;
  switch (end) {
    case LeastSquaresEnd::kConverged:
      return FitEnd::kConverged;
    case LeastSquaresEnd::kNoDecrease:
      return FitEnd::kNoDecrease;
    case LeastSquaresEnd::kEvaluationLimit:
      return FitEnd::kLimit;
    case LeastSquaresEnd::kNonFinite:
      return FitEnd::kNonFinite;
    case LeastSquaresEnd::kInterrupted:
      return FitEnd::kInterrupted;
    case LeastSquaresEnd::kStillImproving:
      return FitEnd::kStillImproving;
    case LeastSquaresEnd::kBadCall:
      break;  // fit() checks its arguments first and never makes one
  }
  return FitEnd::kConverged;
}

// The warnings of the verdict's rules, worded for this result.
void add_warnings(FitResult& r) {
  for (const ParameterResult& p : r.parameters) {
    if (p.at_bound == 0) continue;
    const bool lower = p.at_bound < 0;
    r.warnings.push_back({"AT_BOUND",
                          "PARAMETER " + p.name + " IS AT ITS " + (lower ? "LOWER" : "UPPER") +
                              " BOUND " + format_number(lower ? p.lower : p.upper, 7) +
                              ": ITS STANDARD ERROR IS NOT MEANINGFUL"});
  }
  const std::size_t npar = r.parameters.size();
  // std::vector<bool> holds no array of bool to view.
  const std::unique_ptr<bool[]> free(new bool[npar + 1]);
  std::vector<double> start(npar), value(npar), error(npar);
  for (std::size_t i = 0; i < npar; ++i) {
    free[i] = r.parameters[i].free;
    start[i] = r.parameters[i].start;
    value[i] = r.parameters[i].value;
    error[i] = r.parameters[i].error;
  }
  const auto nfree = static_cast<int>(r.free_parameters.size());
  auto correlation = [&r, nfree](int a, int b) {
    const double c = r.correlation[static_cast<std::size_t>(a * nfree + b)];
    return std::isnan(c) ? 0.0 : c;
  };
  const std::span<const bool> fs(free.get(), npar);
  const auto findings = fitpkg::verdict_findings<double>(fs,
                                                         fs,
                                                         start,
                                                         value,
                                                         error,
                                                         false,
                                                         nfree,
                                                         correlation,
                                                         r.have_errors && r.degrees_of_freedom > 0,
                                                         r.probability);
  for (const auto& f : findings) {
    switch (f.rule) {
      case fitpkg::VerdictRule::kZeroStart:
        break;  // the core's steps move a parameter that starts at 0
      case fitpkg::VerdictRule::kUndetermined: {
        const std::string& name = r.parameters[static_cast<std::size_t>(f.i)].name;
        const std::string why =
            std::isinf(r.parameters[static_cast<std::size_t>(f.i)].error)
                ? "IT HAS NO INDEPENDENT EFFECT ON THE MODEL"
            : std::isinf(f.value)
                ? "STANDARD ERROR " +
                      format_number(r.parameters[static_cast<std::size_t>(f.i)].error, 3) +
                      " AT A VALUE OF 0"
                : "STANDARD ERROR " + format_number(f.value, 3) + "% OF ITS VALUE";
        r.warnings.push_back(
            {"UNDETERMINED", "PARAMETER " + name + " IS NOT DETERMINED BY THE DATA: " + why});
        break;
      }
      case fitpkg::VerdictRule::kCorrelated: {
        const std::string& a =
            r.parameters[static_cast<std::size_t>(r.free_parameters[static_cast<std::size_t>(f.i)])]
                .name;
        const std::string& b =
            r.parameters[static_cast<std::size_t>(r.free_parameters[static_cast<std::size_t>(f.j)])]
                .name;
        char c[32];
        std::snprintf(c, sizeof c, "%.4f", f.value);
        r.warnings.push_back({"CORRELATED",
                              a + " AND " + b + " ARE CORRELATED (" + c +
                                  "): THE DATA CANNOT TELL THEM APART; FIX ONE OF THEM"});
        break;
      }
      case fitpkg::VerdictRule::kChi2Low:
        r.warnings.push_back({"CHI2_LOW",
                              "CHI-SQUARED PROBABILITY " + format_number(f.value, 3) +
                                  " IS BELOW 0.001: THE MODEL OR THE ERRORS DO NOT DESCRIBE THE "
                                  "DATA"});
        break;
      case fitpkg::VerdictRule::kChi2High:
        r.warnings.push_back({"CHI2_HIGH",
                              "CHI-SQUARED PROBABILITY " + format_number(f.value, 6) +
                                  " IS ABOVE 0.999: THE ERRORS ARE LARGER THAN THE SCATTER"});
        break;
    }
  }
}

}  // namespace

Data make_data(std::span<const double> x, std::span<const double> y, std::span<const double> e) {
  Data d;
  const std::size_t n = std::min(x.size(), y.size());
  d.x.reserve(n);
  d.y.reserve(n);
  if (!e.empty()) d.e.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!e.empty()) {
      const double ei = i < e.size() ? e[i] : 0.0;
      if (!(ei > 0.0) || !std::isfinite(ei)) {
        ++d.bad_errors;
        continue;
      }
      d.e.push_back(ei);
    }
    d.x.push_back(x[i]);
    d.y.push_back(y[i]);
  }
  return d;
}

bool in_ranges(double x, std::span<const Range> ranges) {
  if (ranges.empty()) return true;
  for (const Range& r : ranges) {
    if (x >= std::min(r.low, r.high) && x <= std::max(r.low, r.high)) return true;
  }
  return false;
}

double chi_squared_probability(double chi2, int dof) {
  if (dof <= 0 || !std::isfinite(chi2)) return kNaN;
  return gamma_q(0.5 * dof, 0.5 * chi2);
}

FitResult fit(const Data& data,
              std::span<const Range> ranges,
              const Model& model,
              std::span<const Parameter> parameters,
              const FitOptions& options) {
  FitResult r;
  r.have_errors = data.has_errors();
  r.evaluation_limit = options.max_evaluations;
  r.loss = options.loss;
  r.loss_scale = options.loss_scale;
  const bool lm = options.method == Method::kLevenbergMarquardt && model.jacobian != nullptr;
  r.method = lm ? Method::kLevenbergMarquardt : Method::kVa05;
  Problem pr;
  pr.model = &model;
  pr.loss = options.loss;
  pr.loss_scale = options.loss_scale;
  // Data filled by hand may have arrays of unequal length or errors make_data would skip: a
  // point is an x with its y and, where errors are given, a positive and finite error.
  const std::size_t count = std::min(data.x.size(), data.y.size());
  for (std::size_t j = 0; j < count; ++j) {
    if (r.have_errors && (j >= data.e.size() || !(data.e[j] > 0.0) || !std::isfinite(data.e[j]))) {
      continue;
    }
    ++r.points_total;
    if (!in_ranges(data.x[j], ranges)) continue;
    pr.x.push_back(data.x[j]);
    pr.y.push_back(data.y[j]);
    if (r.have_errors) pr.e.push_back(data.e[j]);
  }
  const auto m = static_cast<int>(pr.x.size());
  r.points_in_use = m;
  if (m > 0) {
    const auto [lo, hi] = std::minmax_element(pr.x.begin(), pr.x.end());
    r.x_low = *lo;
    r.x_high = *hi;
  }
  std::vector<double> start;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& p = parameters[i];
    r.parameters.push_back({p.name, p.start, p.start, 0.0, kNaN, p.free, 0, p.lower, p.upper});
    start.push_back(p.start);
    pr.p.push_back(p.start);
    if (p.free) {
      pr.free.push_back(static_cast<int>(i));
      pr.bounds.push_back(Bound::of(p.lower, p.upper, p.start));
    }
  }
  r.free_parameters = pr.free;
  const auto n = static_cast<int>(pr.free.size());
  if (model.fn == nullptr) {
    r.problem = "no model";
    return r;
  }
  if (m == 0) {
    r.problem = "no points in use";
    return r;
  }
  if (m <= n) {
    r.problem = std::to_string(m) + " points in use for " + std::to_string(n) +
                " free parameters: a fit needs more points than free parameters";
    return r;
  }
  for (const double v : start) {
    if (!std::isfinite(v)) {
      r.problem = "a start value that is not finite";
      return r;
    }
  }
  for (const Parameter& p : parameters) {
    if (std::isnan(p.lower) || std::isnan(p.upper)) {
      r.problem = "parameter " + p.name + ": a bound that is not a number";
      return r;
    }
    if (p.lower > p.upper) {
      r.problem = "parameter " + p.name + ": lower bound " + format_number(p.lower, 7) +
                  " above upper bound " + format_number(p.upper, 7);
      return r;
    }
    if (p.start < p.lower || p.start > p.upper) {
      r.problem = "parameter " + p.name + ": start " + format_number(p.start, 7) +
                  " outside its bounds [" + format_number(p.lower, 7) + ", " +
                  format_number(p.upper, 7) + "]";
      return r;
    }
  }
  if (!(options.loss_scale > 0.0) || !std::isfinite(options.loss_scale)) {
    r.problem = "a loss scale that is not positive and finite";
    return r;
  }
  if (const char* why = bad_options(options)) {
    r.problem = why;
    return r;
  }
  pr.yc.resize(static_cast<std::size_t>(m));
  std::vector<double> f(static_cast<std::size_t>(m));
  pr.plain_residuals(pr.p.data(), f.data());
  r.start_sum_of_squares = sum_of_squares(f);
  r.start_objective = pr.objective_of(f);
  r.degrees_of_freedom = m - n;
  r.evaluations = 1;
  if (!std::isfinite(r.start_sum_of_squares) || !std::isfinite(r.start_objective)) {
    r.end = FitEnd::kNonFinite;
    r.problem = "the sum of squares at the start is not finite (model values or residuals)";
    return r;
  }

  if (n > 0) {
    std::vector<double> u(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      u[static_cast<std::size_t>(k)] = pr.bounds[static_cast<std::size_t>(k)].variable(
          start[static_cast<std::size_t>(pr.free[k])]);
    }
    if (lm) {
      internal::LmControls c;
      c.max_evaluations = options.max_evaluations;
      c.max_restarts = options.max_restarts;
      c.accuracy = options.accuracy;
      c.ftol = kLmFtol;
      c.xtol = kLmXtol;
      c.stop = options.stop;
      const internal::LmResult lr = internal::levenberg_marquardt(pr, u, r.start_objective, c);
      r.end = lr.end;
      r.evaluations = lr.evaluations;
      r.jacobian_evaluations = lr.jacobian_evaluations;
      r.restarts = std::max(0, lr.runs - 1);
    } else {
      Va05Context vc{&pr, std::vector<double>(static_cast<std::size_t>(n)), u};
      std::vector<double> v(static_cast<std::size_t>(n));
      for (std::size_t k = 0; k < v.size(); ++k) {
        vc.shift[k] = u[k] == 0.0 ? 1.0 : 0.0;
        v[k] = u[k] + vc.shift[k];
      }
      fitpkg::LeastSquaresWorkspace ws(m, n);
      fitpkg::LeastSquaresControls c;
      c.relative_step = options.relative_step;
      c.max_step = options.max_step;
      c.accuracy = options.accuracy;
      c.max_evaluations = options.max_evaluations;
      c.max_restarts = options.max_restarts;
      c.stop = options.stop;
      const fitpkg::LeastSquaresResult lr =
          fitpkg::least_squares_fit(ws, free_residuals, &vc, v, c);
      if (lr.end == fitpkg::LeastSquaresEnd::kBadCall) {
        r.problem = lr.problem;  // a case the checks above missed: nothing was fitted
        return r;
      }
      r.end = end_of(lr.end);
      r.evaluations = lr.evaluations;
      r.restarts = std::max(0, lr.runs - 1);
      for (std::size_t k = 0; k < v.size(); ++k) u[k] = v[k] - vc.shift[k];
    }
    pr.set_variables(u.data());
  }
  for (std::size_t i = 0; i < r.parameters.size(); ++i) r.parameters[i].value = pr.p[i];
  r.fitted = true;

  // Which free parameters ended at a bound: they count as fixed for the errors and the degrees
  // of freedom; the others are used.
  std::vector<int> used;
  for (int k = 0; k < n; ++k) {
    const Bound& b = pr.bounds[static_cast<std::size_t>(k)];
    ParameterResult& q = r.parameters[static_cast<std::size_t>(pr.free[k])];
    auto near = [&b, &q](double bound) {
      return std::fabs(q.value - bound) <= kBoundTolerance * std::max(std::fabs(bound), b.scale);
    };
    if (std::isfinite(b.lower) && near(b.lower)) {
      q.at_bound = -1;
    } else if (std::isfinite(b.upper) && near(b.upper)) {
      q.at_bound = 1;
    } else {
      used.push_back(k);
    }
  }
  r.degrees_of_freedom = m - static_cast<int>(used.size());

  // Errors from the Jacobian at the end; with the model's Jacobian, the residuals at the end come
  // from the same evaluation.
  const auto nn = static_cast<std::size_t>(n);
  r.covariance.assign(nn * nn, kNaN);
  r.correlation.assign(nn * nn, kNaN);
  for (const int i : pr.free) r.parameters[static_cast<std::size_t>(i)].error = kNaN;
  std::vector<double> jac, inv;
  bool residuals_formed = false;
  const bool have_jacobian =
      !used.empty() && plain_jacobian(pr, start, used, jac, f, residuals_formed);
  if (!residuals_formed) pr.plain_residuals(pr.p.data(), f.data());
  r.sum_of_squares = sum_of_squares(f);
  r.objective = pr.objective_of(f);
  if (r.have_errors) {
    r.reduced_chi_squared = r.sum_of_squares / r.degrees_of_freedom;
    r.probability = chi_squared_probability(r.sum_of_squares, r.degrees_of_freedom);
  }
  if (have_jacobian) {
    const auto nu = static_cast<int>(used.size());
    if (pr.robust()) {
      // Each row weighted by the square root of rho' + 2 z rho'' (0 where that is negative, as
      // for a Cauchy loss beyond z = 1): J^T W J is the Gauss-Newton curvature of the objective.
      const double c = pr.loss_scale;
      for (int j = 0; j < m; ++j) {
        const double t = f[static_cast<std::size_t>(j)] / c;
        const internal::LossTerms lt = internal::loss_terms(pr.loss, t * t);
        const double w = std::sqrt(std::max(0.0, lt.d1 + 2.0 * t * t * lt.d2));
        for (int col = 0; col < nu; ++col) {
          jac[static_cast<std::size_t>(col) * static_cast<std::size_t>(m) +
              static_cast<std::size_t>(j)] *= w;
        }
      }
    }
    inverse_normal_matrix(m, nu, jac, inv);
    const double factor = r.objective / r.degrees_of_freedom;
    const auto nus = static_cast<std::size_t>(nu);
    for (std::size_t a = 0; a < nus; ++a) {
      const auto ka = static_cast<std::size_t>(used[a]);
      ParameterResult& p = r.parameters[static_cast<std::size_t>(pr.free[ka])];
      const double d = inv[a * nus + a];
      p.error = std::isinf(d) ? kInf : std::sqrt(d * factor);
      p.error_unscaled = r.have_errors ? (std::isinf(d) ? kInf : std::sqrt(d)) : kNaN;
      for (std::size_t b = 0; b < nus; ++b) {
        const auto kb = static_cast<std::size_t>(used[b]);
        r.covariance[ka * nn + kb] = inv[a * nus + b] * factor;
        const double db = inv[b * nus + b];
        const double cr = inv[a * nus + b] / std::sqrt(d * db);
        r.correlation[ka * nn + kb] = a == b && std::isfinite(d) ? 1.0
                                      : std::isfinite(cr)        ? cr
                                                                 : kNaN;
      }
    }
  }
  add_warnings(r);
  return r;
}

const char* end_code(FitEnd end) { return fitpkg::fit_end_code(end); }

const char* method_code(Method method) {
  return method == Method::kLevenbergMarquardt ? "lm" : "va05";
}

const char* loss_code(Loss loss) {
  switch (loss) {
    case Loss::kLinear:
      return "linear";
    case Loss::kSoftL1:
      return "soft_l1";
    case Loss::kCauchy:
      return "cauchy";
  }
  return "linear";
}

std::string format_number(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*g", digits, v);
  return b;
}

std::vector<std::string> verdict_lines(const FitResult& r) {
  std::vector<std::string> lines;
  if (!r.fitted) {
    lines.push_back(" FIT NOT MADE: " + r.problem);
    return lines;
  }
  const std::string what = r.have_errors ? "CHI-SQUARED " : "SUM OF SQUARES ";
  switch (r.end) {
    case FitEnd::kConverged:
      lines.push_back(" FIT CONVERGED AFTER " + std::to_string(r.evaluations) + " EVALUATIONS (" +
                      std::to_string(r.restarts) + " RESTARTS): " + what +
                      format_number(r.start_sum_of_squares, 7) + " -> " +
                      format_number(r.sum_of_squares, 10));
      break;
    case FitEnd::kLimit:
      lines.push_back(" FIT NOT CONVERGED: LIMIT OF " + std::to_string(r.evaluation_limit) +
                      " EVALUATIONS REACHED");
      break;
    case FitEnd::kNoDecrease:
      lines.push_back(" FIT NOT CONVERGED: NO FURTHER DECREASE FOUND AFTER " +
                      std::to_string(r.evaluations) + " EVALUATIONS");
      break;
    case FitEnd::kInterrupted:
      lines.push_back(" FIT NOT CONVERGED: INTERRUPTED AFTER " + std::to_string(r.evaluations) +
                      " EVALUATIONS");
      break;
    case FitEnd::kNonFinite:
      lines.push_back(" FIT NOT CONVERGED: MODEL VALUES NOT FINITE AT EVALUATION " +
                      std::to_string(r.evaluations));
      break;
    case FitEnd::kStillImproving:
      lines.push_back(" FIT NOT CONVERGED: STILL IMPROVING AFTER " + std::to_string(r.restarts) +
                      " RESTARTS");
      break;
  }
  for (const Warning& w : r.warnings) lines.push_back(" WARNING: " + w.text);
  return lines;
}

}  // namespace fitcore
