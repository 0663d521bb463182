// Levenberg-Marquardt runs of cminpack's lmder on the fit core's problem, restarted until stable
// by the rule every fit of the package follows.
#include "fitcore/levenberg_marquardt.h"

#include <cminpack.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

// cminpack's real type is double unless the includer asks for another.
static_assert(std::is_same_v<__cminpack_real__, double>);

namespace fitcore::internal {

namespace {

// What the minimiser sees in place of a residual that is not finite at a trial point: large
// enough that lmder rejects the step and shrinks its trust region, small enough that the norm
// of millions of them stays finite.
constexpr double kRejected = 1e150;

// lmder's initial step bound, factor times the scaled norm of the start (its documented
// default), and its scaling by the Jacobian's column norms (mode 1).
constexpr double kStepFactor = 100.0;
constexpr int kScaleByColumnNorms = 1;

// One fit's work space, made once, and the state of the run in progress.
struct Runner {
  Runner(Problem& problem, int m, int n)
      : pr(&problem),
        fvec(static_cast<std::size_t>(m)),
        fjac(static_cast<std::size_t>(m) * static_cast<std::size_t>(n)),
        fscratch(static_cast<std::size_t>(m)),
        diag(static_cast<std::size_t>(n)),
        qtf(static_cast<std::size_t>(n)),
        wa1(static_cast<std::size_t>(n)),
        wa2(static_cast<std::size_t>(n)),
        wa3(static_cast<std::size_t>(n)),
        wa4(static_cast<std::size_t>(m)),
        ipvt(static_cast<std::size_t>(n)),
        best(static_cast<std::size_t>(n)),
        start(static_cast<std::size_t>(n)) {}

  Problem* pr;
  std::vector<double> fvec, fjac, fscratch, diag, qtf, wa1, wa2, wa3, wa4;
  std::vector<int> ipvt;
  std::vector<double> best;   // the best point of the run
  std::vector<double> start;  // and its start
  double sbest = 0.0;
  int calls = 0;
  int jacobian_calls = 0;
  int maxcall = 0;
  bool limit = false;
  bool stopped = false;
  bool not_finite = false;
  fitpkg::StopCheck stop = nullptr;
};

// lmder's function: iflag 1 asks for the residuals, 2 for the Jacobian (fvec untouched); a
// negative return ends the run. Every call counts as an evaluation.
int lmder_function(
    void* data, int m, int n, const double* u, double* fvec, double* fjac, int ldfjac, int iflag) {
  Runner& r = *static_cast<Runner*>(data);
  if (iflag != 1 && iflag != 2) return 0;  // a print request; none is made (nprint 0)
  if (r.calls >= r.maxcall) {
    r.limit = true;
    return -1;
  }
  if (r.calls > 0 && r.stop != nullptr && r.stop()) {
    r.stopped = true;
    return -1;
  }
  ++r.calls;
  if (iflag == 1) {
    r.pr->objective_residuals(u, fvec);
    double s = 0.0;
    for (int j = 0; j < m; ++j) s += fvec[j] * fvec[j];
    if (!std::isfinite(s)) {
      std::fill(fvec, fvec + m, kRejected);
      return 0;
    }
    if (s < r.sbest) {
      r.sbest = s;
      std::copy(u, u + n, r.best.begin());
    }
    return 0;
  }
  ++r.jacobian_calls;
  if (!r.pr->objective_jacobian(u, r.fscratch.data(), fjac, ldfjac)) {
    r.not_finite = true;
    return -1;
  }
  return 0;
}

// A run's end in the terms of the restart rule. lmder's info: 1 to 4 its tolerances met (a
// claim); 5 its own count of evaluations; 6 to 8 no further reduction possible at the rounding
// level (no decrease, also a claim here); negative: ended by the function.
fitpkg::Va05End end_of(const Runner& r, int info) {
  using fitpkg::Va05End;
  if (info < 0) {
    if (r.stopped) return Va05End::kStopped;
    if (r.not_finite) return Va05End::kNonFinite;
    return Va05End::kLimit;
  }
  if (info >= 1 && info <= 4) return Va05End::kDone;
  if (info == 5) return Va05End::kLimit;
  return Va05End::kNoDecrease;
}

}  // namespace

LmResult levenberg_marquardt(Problem& pr, std::span<double> u, double s0, const LmControls& c) {
  const int m = pr.m();
  const int n = pr.n();
  Runner w(pr, m, n);
  w.stop = c.stop;
  LmResult result;
  result.evaluations = 1;  // the start's, made by the caller
  result.sum_of_squares = s0;
  int jacobian_calls = 0;

  // One run of lmder from u; u becomes its best point.
  auto run = [&](int maxcall, double) {
    std::copy(u.begin(), u.end(), w.start.begin());
    std::copy(u.begin(), u.end(), w.best.begin());
    w.sbest = std::numeric_limits<double>::infinity();
    w.calls = 0;
    w.jacobian_calls = 0;
    w.maxcall = maxcall;
    w.limit = w.stopped = w.not_finite = false;
    int nfev = 0;
    int njev = 0;
    const int info = lmder(lmder_function,
                           &w,
                           m,
                           n,
                           u.data(),
                           w.fvec.data(),
                           w.fjac.data(),
                           m,
                           c.ftol,
                           c.xtol,
                           0.0,
                           maxcall + 1,  // the function's own count ends the run first
                           w.diag.data(),
                           kScaleByColumnNorms,
                           kStepFactor,
                           0,
                           &nfev,
                           &njev,
                           w.ipvt.data(),
                           w.qtf.data(),
                           w.wa1.data(),
                           w.wa2.data(),
                           w.wa3.data(),
                           w.wa4.data());
    fitpkg::BasicVa05Result<double> r;
    r.end = end_of(w, info);
    r.ncall = w.calls;
    r.have_best = std::isfinite(w.sbest);
    r.sbest = r.have_best ? w.sbest : -1.0;
    r.inverse_formed = w.jacobian_calls > 0;
    std::copy(w.best.begin(), w.best.end(), u.begin());
    jacobian_calls += w.jacobian_calls;
    return r;
  };
  // A fresh run starts lmder anew: its scaling from the Jacobian at the best point, its trust
  // region from the start's norm. Nothing is carried over.
  auto prepare = [] {};
  // Any change of a variable counts as a move, as in the derivative-free fit (tolerance 0).
  auto moved = [&] {
    for (int k = 0; k < n; ++k) {
      if (u[k] != w.start[static_cast<std::size_t>(k)]) return true;
    }
    return false;
  };
  auto accuracy_of = [&c](double s) { return s * c.accuracy; };
  fitpkg::RestartControls rc;
  rc.restart = c.max_restarts > 0;
  rc.n = n;
  rc.max_evaluations = c.max_evaluations - 1;
  rc.max_restarts = c.max_restarts;
  rc.after_no_decrease = true;
  rc.noise = 4.0 * std::numeric_limits<double>::epsilon() * std::sqrt(static_cast<double>(m));
  const fitpkg::StableFit<double> stable =
      fitpkg::fit_until_stable(rc, s0, run, accuracy_of, prepare, moved);
  result.end = stable.end;
  result.evaluations += stable.evaluations;
  result.jacobian_evaluations = jacobian_calls;
  result.runs = stable.restarts + 1;
  result.sum_of_squares = stable.last.have_best ? std::min(s0, stable.last.sbest) : s0;
  return result;
}

}  // namespace fitcore::internal
