// The double-precision fit for programs that call the engine directly: scaling, the restart
// rule, and the covariance from the minimiser's inverse.
#include "fitpkg/least_squares.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "fitpkg/engine/error_estimates.h"
#include "fitpkg/engine/minimiser.h"

namespace fitpkg {

namespace {

// The minimiser writes no report here; the unit is never opened.
constexpr int kNoReport = 0;

// x = scale * v; a parameter of value 0 is scaled by 1.
void set_scale(std::vector<double>& scale, std::span<const double> x) {
  for (std::size_t i = 0; i < scale.size(); ++i) scale[i] = x[i] != 0.0 ? x[i] : 1.0;
}

}  // namespace

LeastSquaresWorkspace::LeastSquaresWorkspace(int m, int n)
    : m_(m),
      n_(n),
      w_(static_cast<std::size_t>(va05_work_size(m, n))),
      f_(static_cast<std::size_t>(m)),
      v_(static_cast<std::size_t>(n)),
      scale_(static_cast<std::size_t>(n)),
      point_(static_cast<std::size_t>(n)),
      ones_(static_cast<std::size_t>(n), 1.0),
      covm_(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)),
      verr_(static_cast<std::size_t>(n)),
      covariance_(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)),
      standard_errors_(static_cast<std::size_t>(n)) {
  assert(m > n && n >= 1);
}

// Evaluates the start (its sum of squares sets the accuracy), runs the minimiser, and restarts
// it from its best point while a run keeps reducing the sum of squares; then forms the
// covariance from the inverse of the last run.
LeastSquaresResult least_squares_fit(LeastSquaresWorkspace& ws,
                                     LeastSquaresResidual fn,
                                     void* context,
                                     std::span<double> x,
                                     const LeastSquaresControls& controls) {
  const int m = ws.m_;
  const int n = ws.n_;
  assert(static_cast<int>(x.size()) == n);
  LeastSquaresResult result;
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

  bool inverse_formed = false;
  double sbest = s0;
  for (;;) {
    const int left = controls.max_evaluations - result.evaluations;
    set_scale(ws.scale_, x);
    for (double& v : ws.v_) v = 1.0;
    int prlev = 0;
    // Each run's accuracy is relative to the sum of squares at its own start, as in the fit
    // driver: a restart near the solution asks for correspondingly smaller reductions.
    const double acc = sbest * controls.accuracy;
    const BasicVa05Result<double> run = ftva05(m,
                                               n,
                                               ws.f_.data(),
                                               ws.v_.data(),
                                               controls.relative_step,
                                               controls.max_step,
                                               acc,
                                               left,
                                               prlev,
                                               ws.w_,
                                               residuals,
                                               kNoReport);
    ++result.runs;
    result.evaluations += run.ncall;
    inverse_formed = run.inverse_formed;
    const bool improved = run.have_best && run.sbest < sbest;
    if (run.have_best) {
      // v is the run's best point (its start when nothing better was found).
      for (int i = 0; i < n; ++i) x[i] = ws.scale_[i] * ws.v_[i];
      sbest = std::min(sbest, run.sbest);
    }
    const bool restart = run.end == Va05End::kDone || run.end == Va05End::kNoDecrease;
    if (!restart || (result.runs > 1 && !improved)) {
      switch (run.end) {
        case Va05End::kDone:
          result.end = LeastSquaresEnd::kConverged;
          break;
        case Va05End::kNoDecrease:
          // A restart that cannot improve on its start confirms the point.
          result.end = result.runs > 1 ? LeastSquaresEnd::kConverged : LeastSquaresEnd::kNoDecrease;
          break;
        case Va05End::kLimit:
        case Va05End::kStopped:
          result.end = LeastSquaresEnd::kEvaluationLimit;
          break;
        case Va05End::kNonFinite:
          result.end = LeastSquaresEnd::kNonFinite;
          break;
      }
      break;
    }
    const int remaining = controls.max_evaluations - result.evaluations;
    if (result.runs > controls.max_restarts || remaining < n + 2) {
      result.end =
          run.end == Va05End::kDone ? LeastSquaresEnd::kConverged : LeastSquaresEnd::kNoDecrease;
      break;
    }
  }
  result.sum_of_squares = sbest;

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
    result.have_covariance = true;
  }
  return result;
}

}  // namespace fitpkg
