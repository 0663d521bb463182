// The double-precision fit for programs that call the engine directly: scaling, the restart
// rule, and the covariance from the minimiser's inverse.
#include "engine/least_squares.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/error_estimates.h"
#include "engine/minimiser.h"
#include "engine/restart_rule.h"

namespace fitpkg {

namespace {

// The minimiser writes no report here; the unit is never opened.
constexpr int kNoReport = 0;

// x = scale * v; a parameter of value 0 is scaled by 1.
void set_scale(std::vector<double>& scale, std::span<const double> x) {
  for (std::size_t i = 0; i < scale.size(); ++i) scale[i] = x[i] != 0.0 ? x[i] : 1.0;
}

// The fit's end in the terms of this interface.
LeastSquaresEnd end_of(FitEnd end) {
  switch (end) {
    case FitEnd::kConverged:
      return LeastSquaresEnd::kConverged;
    case FitEnd::kNoDecrease:
      return LeastSquaresEnd::kNoDecrease;
    case FitEnd::kLimit:
      return LeastSquaresEnd::kEvaluationLimit;
    case FitEnd::kNonFinite:
      return LeastSquaresEnd::kNonFinite;
    case FitEnd::kInterrupted:
      return LeastSquaresEnd::kInterrupted;
    case FitEnd::kStillImproving:
      return LeastSquaresEnd::kStillImproving;
  }
  return LeastSquaresEnd::kConverged;
}

// An array of count values for a workspace of m residuals in n parameters, or none when those
// sizes cannot be fitted: a bad call never sizes arrays from them (a negative n would wrap).
std::size_t array_size(int m, int n, long long count) {
  return n >= 1 && m > n ? static_cast<std::size_t>(count) : 0;
}

}  // namespace

LeastSquaresWorkspace::LeastSquaresWorkspace(int m, int n)
    : m_(m),
      n_(n),
      w_(array_size(m, n, va05_work_size(m, n))),
      f_(array_size(m, n, m)),
      v_(array_size(m, n, n)),
      scale_(array_size(m, n, n)),
      point_(array_size(m, n, n)),
      ones_(array_size(m, n, n), 1.0),
      v_start_(array_size(m, n, n)),
      covm_(array_size(m, n, 1LL * n * n)),
      verr_(array_size(m, n, n)),
      covariance_(array_size(m, n, 1LL * n * n)),
      standard_errors_(array_size(m, n, n)) {}

namespace {

// Why a call cannot make a fit, or nullptr when it can.
const char* bad_call(const LeastSquaresWorkspace& ws,
                     LeastSquaresResidual fn,
                     std::span<const double> x,
                     const LeastSquaresControls& c) {
  if (ws.n() < 1) return "no parameters (n < 1)";
  if (ws.m() <= ws.n()) return "no more residuals than parameters (m <= n)";
  if (fn == nullptr) return "no residual function";
  if (static_cast<long long>(x.size()) != ws.n()) return "x does not hold n values";
  for (const double v : x) {
    if (!std::isfinite(v)) return "a start value that is not finite";
  }
  if (c.max_evaluations < 1) return "max_evaluations below 1";
  if (c.max_restarts < 0) return "max_restarts below 0";
  if (!(c.relative_step > 0.0) || !std::isfinite(c.relative_step)) {
    return "relative_step not positive and finite";
  }
  if (!(c.max_step > 0.0) || !std::isfinite(c.max_step)) return "max_step not positive and finite";
  if (!(c.accuracy >= 0.0) || !std::isfinite(c.accuracy)) {
    return "accuracy negative or not finite";
  }
  if (!(c.move_tolerance >= 0.0) || !std::isfinite(c.move_tolerance)) {
    return "move_tolerance negative or not finite";
  }
  return nullptr;
}

}  // namespace

// Evaluates the start (its sum of squares sets the accuracy), runs the minimiser, and restarts
// it from its best point while a run keeps reducing the sum of squares; then forms the
// covariance from the inverse of the last run.
LeastSquaresResult least_squares_fit(LeastSquaresWorkspace& ws,
                                     LeastSquaresResidual fn,
                                     void* context,
                                     std::span<double> x,
                                     const LeastSquaresControls& controls) {
  LeastSquaresResult result;
  if (const char* why = bad_call(ws, fn, x, controls)) {
    result.end = LeastSquaresEnd::kBadCall;
    result.problem = why;
    return result;
  }
  const int m = ws.m_;
  const int n = ws.n_;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double& c : ws.covariance_) c = nan;
  for (double& e : ws.standard_errors_) e = nan;
  result.covariance = ws.covariance_;
  result.standard_errors = ws.standard_errors_;

  // The minimiser's variables v map to the parameters the caller's function sees.
  auto residuals = [&ws, fn, context](int mm, int nn, double f[], const double v[]) {
    for (int i = 0; i < nn; ++i) ws.point_[i] = ws.scale_[i] * v[i];
    fn(context, mm, nn, ws.point_.data(), f);
  };

  fn(context, m, n, x.data(), ws.f_.data());
  result.evaluations = 1;
  double s0 = 0.0;
  for (int j = 0; j < m; ++j) s0 += ws.f_[j] * ws.f_[j];
  result.sum_of_squares = s0;
  if (!std::isfinite(s0)) {
    result.end = LeastSquaresEnd::kNonFinite;
    return result;
  }

  // Each run's accuracy is relative to the sum of squares at its own start, as in the package's
  // fit driver: a restart near the solution asks for correspondingly smaller reductions.
  bool last_inverse = false;  // the last run left an inverse in the work space
  auto run = [&](int maxcall, double acc) {
    // x = scale * v: the variables start at 1, or at 0 for a parameter at 0 (scale 1).
    for (int i = 0; i < n; ++i) ws.v_[i] = x[i] != 0.0 ? 1.0 : 0.0;
    std::copy(ws.v_.begin(), ws.v_.end(), ws.v_start_.begin());
    int prlev = 0;
    const BasicVa05Result<double> r = ftva05(m,
                                             n,
                                             ws.f_.data(),
                                             ws.v_.data(),
                                             controls.relative_step,
                                             controls.max_step,
                                             acc,
                                             maxcall,
                                             prlev,
                                             ws.w_,
                                             residuals,
                                             kNoReport,
                                             controls.stop);
    last_inverse = r.inverse_formed;
    // v is the run's best point (its start when nothing better was found).
    if (r.have_best) {
      for (int i = 0; i < n; ++i) x[i] = ws.scale_[i] * ws.v_[i];
    }
    return r;
  };
  auto accuracy_of = [&controls](double s) { return s * controls.accuracy; };
  // Before a restart: the relative standard errors at the best point, then the scale set to it.
  auto prepare = [&] {
    double ss = 0.0;
    if (last_inverse) {
      ftserr(
          m, n, ws.f_.data(), ws.ones_.data(), ws.w_.data(), ss, ws.covm_.data(), ws.verr_.data());
    } else {
      for (double& e : ws.verr_) e = 0.0;  // no estimate: any move counts
    }
    set_scale(ws.scale_, x);
  };
  // The variables start at 1 in every run; a restart moved when some variable left 1 by more than
  // move_tolerance of its relative standard error.
  auto moved = [&] {
    for (int i = 0; i < n; ++i) {
      if (std::fabs(ws.v_[i] - ws.v_start_[i]) > controls.move_tolerance * ws.verr_[i]) return true;
    }
    return false;
  };
  RestartControls rc;
  rc.restart = controls.max_restarts > 0;
  rc.n = n;
  rc.max_evaluations = controls.max_evaluations - 1;  // the start's evaluation is made
  rc.max_restarts = controls.max_restarts;
  rc.after_no_decrease = true;
  // A sum of m squares carries a rounding error of about sqrt(m) units in its last place: when
  // the restarts run out on falls below that, the end is as good as double precision tells.
  rc.noise = 4.0 * std::numeric_limits<double>::epsilon() * std::sqrt(static_cast<double>(m));
  set_scale(ws.scale_, x);
  const StableFit<double> stable = fit_until_stable(rc, s0, run, accuracy_of, prepare, moved);
  result.evaluations += stable.evaluations;
  result.runs = stable.restarts + 1;
  result.end = end_of(stable.end);
  result.sum_of_squares = stable.last.have_best ? std::min(s0, stable.last.sbest) : s0;
  const bool inverse_formed = stable.last.inverse_formed;

  // The inverse belongs to the last run, in its variables v = x / scale: the covariance of x is
  // scale(i) scale(l) G G^T s/(m - n). Unit variables make ftserr return G G^T itself.
  if (inverse_formed) {
    double ss = 0.0;
    ftserr(m, n, ws.f_.data(), ws.ones_.data(), ws.w_.data(), ss, ws.covm_.data(), ws.verr_.data());
    const double factor = ss / static_cast<double>(m - n);
    for (int i = 0; i < n; ++i) {
      for (int l = 0; l < n; ++l) {
        ws.covariance_[i * n + l] = ws.scale_[i] * ws.scale_[l] * ws.covm_[l * n + i] * factor;
      }
      ws.standard_errors_[i] = std::fabs(ws.scale_[i]) * ws.verr_[i];
    }
    // A parameter whose column of the last Jacobian is zero throughout has no influence on the
    // residuals: the generalised inverse gives it a variance of 0, but the data do not determine
    // it at all. Its error is infinite and its covariances are not numbers. (Rank-one updates
    // keep such a column zero: the steps never move a variable without influence.)
    const double inf = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) {
      bool influence = false;
      for (int j = 0; j < m && !influence; ++j) influence = ws.w_[j * n + i] != 0.0;
      if (influence) continue;
      ws.standard_errors_[i] = inf;
      for (int l = 0; l < n; ++l) {
        ws.covariance_[i * n + l] = nan;
        ws.covariance_[l * n + i] = nan;
      }
    }
    result.have_covariance = true;
  }
  return result;
}

}  // namespace fitpkg
