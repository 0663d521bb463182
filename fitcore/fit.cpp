// The fit core's fit: points in use, the residuals of the model, the minimiser restarted until
// stable, errors from a central-difference Jacobian at the end, and the verdict's warnings.
#include "fitcore/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>

#include "engine/least_squares.h"
#include "engine/verdict_rules.h"

namespace fitcore {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Columns of the Jacobian (scaled to unit length) whose part independent of the columns before
// them is below this fraction of the largest are taken as dependent. It lies well above the
// rounding noise of a central difference (about eps^(2/3) of a column) and well below the
// weakest pivot of the reference problems at their solutions (about 5e-5).
constexpr double kRankTolerance = 1e-9;

// The points in use and the model's work arrays; the minimiser sees only the free parameters.
// The minimiser's variable of a free parameter is the parameter plus its shift: 1 for a start of
// 0, else 0. The engine starts every variable at scale * 1, its scale being the start value, or 1
// for a start of 0; the shift makes that 1 the start value 0 itself, with an absolute step.
struct Problem {
  const Model* model = nullptr;
  std::vector<double> x, y, e;  // points in use (e empty: no errors)
  std::vector<double> p;        // every parameter; the free ones are written from v
  std::vector<int> free;        // index of each free parameter in p
  std::vector<double> shift;    // of each free parameter's variable
  std::vector<double> yc;       // model values at x
};

// r = (yc - y)/e, or yc - y, at the parameters p.
void residuals_at(Problem& pr, const double p[], double f[]) {
  const int m = static_cast<int>(pr.x.size());
  pr.model->fn(pr.model->context, static_cast<int>(pr.p.size()), p, m, pr.x.data(), pr.yc.data());
  if (pr.e.empty()) {
    for (int j = 0; j < m; ++j) f[j] = pr.yc[j] - pr.y[j];
  } else {
    for (int j = 0; j < m; ++j) f[j] = (pr.yc[j] - pr.y[j]) / pr.e[j];
  }
}

void free_residuals(void* context, int, int n, const double v[], double f[]) {
  Problem& pr = *static_cast<Problem*>(context);
  for (int k = 0; k < n; ++k) pr.p[pr.free[k]] = v[k] - pr.shift[k];
  residuals_at(pr, pr.p.data(), f);
}

double sum_of_squares(std::span<const double> f) {
  double s = 0.0;
  for (const double v : f) s += v * v;
  return s;
}

// The Jacobian of the residuals in the free parameters at p by central differences, column k
// at j + k*m. The step of a parameter is relative to the larger of its value and its start (a
// start of 0 counting as 1, the unscaled parameter). A step relative to the value alone fails a
// parameter that ends near 0, as a slope or a background often does: its residuals cannot
// resolve the step, and the column is rounding noise (a wrong error, or a dependence missed).
// The price of the larger step, where a value ends far below its start, is a truncation error
// of the square of the step relative to the value, far below the statistical uncertainty of an
// error. False when a value is not finite.
bool jacobian(Problem& pr, std::span<const double> start, std::vector<double>& jac) {
  const int m = static_cast<int>(pr.x.size());
  const int n = static_cast<int>(pr.free.size());
  const double rel = std::cbrt(std::numeric_limits<double>::epsilon());
  jac.assign(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), 0.0);
  std::vector<double> fp(static_cast<std::size_t>(m)), fm(static_cast<std::size_t>(m));
  std::vector<double> p = pr.p;
  for (int k = 0; k < n; ++k) {
    const int i = pr.free[k];
    const double scale = std::max(std::fabs(p[i]), start[i] != 0.0 ? std::fabs(start[i]) : 1.0);
    const double h = rel * scale;
    const double keep = p[i];
    p[i] = keep + h;
    const double up = p[i];
    residuals_at(pr, p.data(), fp.data());
    p[i] = keep - h;
    const double down = p[i];
    residuals_at(pr, p.data(), fm.data());
    p[i] = keep;
    const double width = up - down;  // the step as represented
    double* col = jac.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(m);
    for (int j = 0; j < m; ++j) {
      col[j] = (fp[j] - fm[j]) / width;
      if (!std::isfinite(col[j])) return false;
    }
  }
  return true;
}

// (J^T J)^-1 from a Householder QR factorisation of J (m x n, column-major, destroyed) with
// column pivoting. Columns beyond the numerical rank get infinite variance and NaN covariance.
void inverse_normal_matrix(int m, int n, std::vector<double>& a, std::vector<double>& inv) {
  auto at = [&a, m](int r, int c) -> double& {
    return a[static_cast<std::size_t>(c) * static_cast<std::size_t>(m) +
             static_cast<std::size_t>(r)];
  };
  // Columns scaled to unit length first, so that the rank test does not depend on units.
  std::vector<double> cscale(static_cast<std::size_t>(n), 1.0);
  for (int c = 0; c < n; ++c) {
    double s = 0.0;
    for (int r = 0; r < m; ++r) s += at(r, c) * at(r, c);
    s = std::sqrt(s);
    cscale[c] = s > 0.0 ? s : 1.0;
    for (int r = 0; r < m; ++r) at(r, c) /= cscale[c];
  }
  std::vector<int> perm(static_cast<std::size_t>(n));
  std::iota(perm.begin(), perm.end(), 0);
  std::vector<double> norm2(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    double s = 0.0;
    for (int r = 0; r < m; ++r) s += at(r, c) * at(r, c);
    norm2[c] = s;
  }
  int rank = 0;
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
    double alpha = 0.0;
    for (int r = k; r < m; ++r) alpha += at(r, k) * at(r, k);
    alpha = std::sqrt(alpha);
    if (k == 0) r00 = alpha;
    if (!(alpha > kRankTolerance * r00) || alpha == 0.0) break;
    if (at(k, k) > 0.0) alpha = -alpha;
    // Householder vector v = x - alpha e1, stored in place of the column below the diagonal.
    at(k, k) -= alpha;
    double vnorm2 = 0.0;
    for (int r = k; r < m; ++r) vnorm2 += at(r, k) * at(r, k);
    for (int c = k + 1; c < n; ++c) {
      double dot = 0.0;
      for (int r = k; r < m; ++r) dot += at(r, k) * at(r, c);
      const double f = 2.0 * dot / vnorm2;
      for (int r = k; r < m; ++r) at(r, c) -= f * at(r, k);
      norm2[c] -= at(k, c) * at(k, c);
      if (norm2[c] < 0.0) norm2[c] = 0.0;
    }
    at(k, k) = alpha;  // R(k, k); R(k, c > k) stays in row k
    ++rank;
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
  }
  return FitEnd::kConverged;
}

// The warnings of the verdict's rules, worded for this result.
void add_warnings(FitResult& r) {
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
  Problem pr;
  pr.model = &model;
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
    r.parameters.push_back({p.name, p.start, p.start, 0.0, kNaN, p.free});
    start.push_back(p.start);
    pr.p.push_back(p.start);
    if (p.free) {
      pr.free.push_back(static_cast<int>(i));
      pr.shift.push_back(p.start == 0.0 ? 1.0 : 0.0);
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
  pr.yc.resize(static_cast<std::size_t>(m));
  std::vector<double> f(static_cast<std::size_t>(m));
  residuals_at(pr, pr.p.data(), f.data());
  r.start_sum_of_squares = sum_of_squares(f);
  r.degrees_of_freedom = m - n;
  r.evaluations = 1;
  if (!std::isfinite(r.start_sum_of_squares)) {
    r.end = FitEnd::kNonFinite;
    r.problem = "the sum of squares at the start is not finite (model values or residuals)";
    return r;
  }

  if (n == 0) {
    // Nothing is free: the result is the model at the values given.
    r.sum_of_squares = r.start_sum_of_squares;
  } else {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      v[static_cast<std::size_t>(k)] =
          start[static_cast<std::size_t>(pr.free[k])] + pr.shift[static_cast<std::size_t>(k)];
    }
    fitpkg::LeastSquaresWorkspace ws(m, n);
    fitpkg::LeastSquaresControls c;
    c.relative_step = options.relative_step;
    c.max_step = options.max_step;
    c.accuracy = options.accuracy;
    c.max_evaluations = options.max_evaluations;
    c.max_restarts = options.max_restarts;
    c.stop = options.stop;
    const fitpkg::LeastSquaresResult lr = fitpkg::least_squares_fit(ws, free_residuals, &pr, v, c);
    r.end = end_of(lr.end);
    r.evaluations = lr.evaluations;
    r.restarts = std::max(0, lr.runs - 1);
    for (int k = 0; k < n; ++k) {
      pr.p[static_cast<std::size_t>(pr.free[k])] =
          v[static_cast<std::size_t>(k)] - pr.shift[static_cast<std::size_t>(k)];
    }
    residuals_at(pr, pr.p.data(), f.data());
    r.sum_of_squares = sum_of_squares(f);
  }
  for (std::size_t i = 0; i < r.parameters.size(); ++i) r.parameters[i].value = pr.p[i];
  r.fitted = true;

  if (r.have_errors) {
    r.reduced_chi_squared = r.sum_of_squares / r.degrees_of_freedom;
    r.probability = chi_squared_probability(r.sum_of_squares, r.degrees_of_freedom);
  }
  // Errors from the Jacobian at the end.
  const auto nn = static_cast<std::size_t>(n);
  r.covariance.assign(nn * nn, kNaN);
  r.correlation.assign(nn * nn, kNaN);
  std::vector<double> jac, inv;
  if (n > 0 && jacobian(pr, start, jac)) {
    inverse_normal_matrix(m, n, jac, inv);
    const double factor = r.sum_of_squares / r.degrees_of_freedom;
    for (std::size_t a = 0; a < nn; ++a) {
      for (std::size_t b = 0; b < nn; ++b) r.covariance[a * nn + b] = inv[a * nn + b] * factor;
    }
    for (std::size_t a = 0; a < nn; ++a) {
      ParameterResult& p = r.parameters[static_cast<std::size_t>(pr.free[a])];
      const double d = inv[a * nn + a];
      p.error = std::isinf(d) ? kInf : std::sqrt(d * factor);
      p.error_unscaled = r.have_errors ? (std::isinf(d) ? kInf : std::sqrt(d)) : kNaN;
      for (std::size_t b = 0; b < nn; ++b) {
        const double db = inv[b * nn + b];
        const double c = inv[a * nn + b] / std::sqrt(d * db);
        r.correlation[a * nn + b] = a == b && std::isfinite(d) ? 1.0 : std::isfinite(c) ? c : kNaN;
      }
    }
  } else {
    for (const int i : pr.free) r.parameters[static_cast<std::size_t>(i)].error = kNaN;
  }
  add_warnings(r);
  return r;
}

const char* end_code(FitEnd end) {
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
