// Levenberg-Marquardt runs of MINPACK's lmder iteration on the fit core's problem, restarted until
// stable by the rule every fit of the package follows.
#include "fitcore/levenberg_marquardt.h"

#include <cminpack.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "fitcore/kernels.h"

// cminpack's real type is double unless the includer asks for another.
static_assert(std::is_same_v<__cminpack_real__, double>);

namespace fitcore::internal {

namespace {

// What the minimiser sees in place of a residual that is not finite at a trial point: large
// enough that lmder rejects the step and shrinks its trust region, small enough that the norm
// of millions of them stays finite.
constexpr double kRejected = 1e150;

// lmder's initial step bound, factor times the scaled norm of the start (its documented
// default).
constexpr double kStepFactor = 100.0;

struct Factor;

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
  Factor* factor = nullptr;  // the work of the factorisation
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

// The factor R of J P = Q R that the trust-region step needs, with the pivots and Q^T f.
// Formed from the normal matrix J^T J by a pivoted Cholesky factorisation when the scaled matrix
// is well conditioned (kCholeskyPivot): half the work of a Householder QR and in contiguous
// rows, so it pays for many parameters. Otherwise R comes from Householder QR of J (qrfac) as
// MINPACK forms it. In exact arithmetic both give the same R up to the order of the pivots, so
// the iteration is MINPACK's either way.

struct Factor {
  explicit Factor(int n)
      : r(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)),
        a(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)),
        g(static_cast<std::size_t>(n)),
        rdiag(static_cast<std::size_t>(n)),
        acnorm(static_cast<std::size_t>(n)),
        wa(static_cast<std::size_t>(n)),
        ipvt(static_cast<std::size_t>(n)) {}
  std::vector<double> r;       // R, n x n by columns (ldr n); the upper triangle is R
  std::vector<double> a;       // J^T J, then its scaled Cholesky work
  std::vector<double> g;       // J^T f
  std::vector<double> rdiag;   // R's diagonal
  std::vector<double> acnorm;  // the column norms of J
  std::vector<double> wa;
  std::vector<int> ipvt;  // column j of J P is column ipvt[j] - 1 of J (MINPACK's convention)
  bool cholesky = false;  // how the last R was formed
};

// R, the pivots, acnorm and qtf from the normal matrix; false (nothing usable) when a pivot
// of the matrix scaled to a unit diagonal falls under kCholeskyPivot or a column is zero.
bool cholesky_factor(int n, Factor& w, double* qtf) {
  std::vector<int>& perm = w.ipvt;  // 0-based until the end
  if (!normal_cholesky(n, w.a.data(), w.acnorm.data(), perm.data(), kCholeskyPivot)) return false;
  const double* a = w.a.data();
  auto at = [a, n](int i, int j) { return a[i + static_cast<std::size_t>(j) * n]; };
  // R of J P: the scaled factor's column j times the norm of J's column perm[j].
  for (int j = 0; j < n; ++j) {
    const double s = w.acnorm[static_cast<std::size_t>(perm[static_cast<std::size_t>(j)])];
    for (int i = 0; i < n; ++i) {
      w.r[i + static_cast<std::size_t>(j) * n] = i <= j ? at(i, j) * s : 0.0;
    }
    w.rdiag[static_cast<std::size_t>(j)] = w.r[j + static_cast<std::size_t>(j) * n];
  }
  // Q^T f = R^-T P^T J^T f, by forward substitution.
  for (int j = 0; j < n; ++j) {
    double s = w.g[static_cast<std::size_t>(perm[static_cast<std::size_t>(j)])];
    for (int i = 0; i < j; ++i) s -= w.r[i + static_cast<std::size_t>(j) * n] * qtf[i];
    qtf[j] = s / w.rdiag[static_cast<std::size_t>(j)];
  }
  for (int j = 0; j < n; ++j) ++perm[static_cast<std::size_t>(j)];
  return true;
}

// R, the pivots, acnorm and qtf by Householder QR of fjac (overwritten), as MINPACK's lmder.
void householder_factor(int m, int n, double* fjac, const double* fvec, double* wa4, Factor& w,
                        double* qtf) {
  qrfac(m, n, fjac, m, 1, w.ipvt.data(), n, w.rdiag.data(), w.acnorm.data(), w.wa.data());
  std::copy(fvec, fvec + m, wa4);
  for (int j = 0; j < n; ++j) {
    double* cj = fjac + static_cast<std::size_t>(j) * m;
    if (cj[j] != 0.0) {
      double sum = 0.0;
      for (int i = j; i < m; ++i) sum += cj[i] * wa4[i];
      const double temp = -sum / cj[j];
      for (int i = j; i < m; ++i) wa4[i] += cj[i] * temp;
    }
    cj[j] = w.rdiag[static_cast<std::size_t>(j)];
    qtf[j] = wa4[j];
    for (int i = 0; i < n; ++i) w.r[i + static_cast<std::size_t>(j) * n] = i <= j ? cj[i] : 0.0;
  }
}

// One run of MINPACK's lmder iteration (mode 1: scaled by the Jacobian's column norms; gtol 0)
// on the runner's function, with R from factor_jacobian above. Returns lmder's info: 1 to 4
// its tolerances met, 6 to 8 no further reduction at the rounding level, a negative value when
// the function ended the run. x is the last accepted point.
int lm_run(Runner& w, int m, int n, double* x, double ftol, double xtol, double factor) {
  const double epsmch = std::numeric_limits<double>::epsilon();
  Factor& fw = *w.factor;
  double* fvec = w.fvec.data();
  double* fjac = w.fjac.data();
  double* diag = w.diag.data();
  double* qtf = w.qtf.data();
  double* wa1 = w.wa1.data();
  double* wa2 = w.wa2.data();
  double* wa3 = w.wa3.data();
  double* wa4 = w.wa4.data();
  int iflag = lmder_function(&w, m, n, x, fvec, fjac, m, 1);
  if (iflag < 0) return iflag;
  double fnorm = enorm(m, fvec);
  double par = 0.0;
  double delta = 0.0;
  double xnorm = 0.0;
  bool first = true;
  for (;;) {
    iflag = lmder_function(&w, m, n, x, fvec, fjac, m, 2);
    if (iflag < 0) return iflag;
    normal_equations(m, n, fjac, fvec, fw.a.data(), fw.g.data());
    fw.cholesky = cholesky_factor(n, fw, qtf);
    if (!fw.cholesky) householder_factor(m, n, fjac, fvec, wa4, fw, qtf);
    if (first) {
      for (int j = 0; j < n; ++j) {
        diag[j] = fw.acnorm[static_cast<std::size_t>(j)] != 0.0 ? fw.acnorm[static_cast<std::size_t>(j)] : 1.0;
        wa3[j] = diag[j] * x[j];
      }
      xnorm = enorm(n, wa3);
      delta = factor * xnorm;
      if (delta == 0.0) delta = factor;
    }
    // The scaled gradient's largest cosine; gtol is 0, so it ends the run only when exactly 0.
    double gnorm = 0.0;
    if (fnorm != 0.0) {
      for (int j = 0; j < n; ++j) {
        const int l = fw.ipvt[static_cast<std::size_t>(j)] - 1;
        const double cn = fw.acnorm[static_cast<std::size_t>(l)];
        if (cn != 0.0) {
          double sum = 0.0;
          for (int i = 0; i <= j; ++i) sum += fw.r[i + static_cast<std::size_t>(j) * n] * (qtf[i] / fnorm);
          gnorm = std::max(gnorm, std::fabs(sum / cn));
        }
      }
    }
    if (gnorm <= 0.0) return 4;
    for (int j = 0; j < n; ++j) diag[j] = std::max(diag[j], fw.acnorm[static_cast<std::size_t>(j)]);
    double ratio = 0.0;
    do {
      lmpar(n, fw.r.data(), n, fw.ipvt.data(), diag, qtf, delta, &par, wa1, wa2, wa3, wa4);
      for (int j = 0; j < n; ++j) {
        wa1[j] = -wa1[j];
        wa2[j] = x[j] + wa1[j];
        wa3[j] = diag[j] * wa1[j];
      }
      const double pnorm = enorm(n, wa3);
      if (first) delta = std::min(delta, pnorm);
      iflag = lmder_function(&w, m, n, wa2, wa4, fjac, m, 1);
      if (iflag < 0) return iflag;
      const double fnorm1 = enorm(m, wa4);
      double actred = -1.0;
      if (0.1 * fnorm1 < fnorm) {
        const double q = fnorm1 / fnorm;
        actred = 1.0 - q * q;
      }
      // The predicted reduction from R P^T p, and the directional derivative.
      for (int j = 0; j < n; ++j) {
        wa3[j] = 0.0;
        const double temp = wa1[fw.ipvt[static_cast<std::size_t>(j)] - 1];
        for (int i = 0; i <= j; ++i) wa3[i] += fw.r[i + static_cast<std::size_t>(j) * n] * temp;
      }
      const double temp1 = enorm(n, wa3) / fnorm;
      const double temp2 = std::sqrt(par) * pnorm / fnorm;
      const double prered = temp1 * temp1 + temp2 * temp2 / 0.5;
      const double dirder = -(temp1 * temp1 + temp2 * temp2);
      ratio = prered != 0.0 ? actred / prered : 0.0;
      if (ratio <= 0.25) {
        double temp = actred >= 0.0 ? 0.5 : 0.5 * dirder / (dirder + 0.5 * actred);
        if (0.1 * fnorm1 >= fnorm || temp < 0.1) temp = 0.1;
        delta = temp * std::min(delta, pnorm / 0.1);
        par /= temp;
      } else if (par == 0.0 || ratio >= 0.75) {
        delta = pnorm / 0.5;
        par *= 0.5;
      }
      if (ratio >= 1e-4) {
        for (int j = 0; j < n; ++j) {
          x[j] = wa2[j];
          wa2[j] = diag[j] * x[j];
        }
        std::copy(wa4, wa4 + m, fvec);
        xnorm = enorm(n, wa2);
        fnorm = fnorm1;
        first = false;
      }
      const bool reduced = std::fabs(actred) <= ftol && prered <= ftol && 0.5 * ratio <= 1.0;
      const bool small_step = delta <= xtol * xnorm;
      if (reduced && small_step) return 3;
      if (small_step) return 2;
      if (reduced) return 1;
      if (std::fabs(actred) <= epsmch && prered <= epsmch && 0.5 * ratio <= 1.0) return 6;
      if (delta <= epsmch * xnorm) return 7;
      if (gnorm <= epsmch) return 8;
    } while (ratio < 1e-4);
  }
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
  Factor fw(n);
  w.factor = &fw;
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
    const int info = lm_run(w, m, n, u.data(), c.ftol, c.xtol, kStepFactor);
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
