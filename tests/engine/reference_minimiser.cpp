// The readable form of ftva05 and ftmb11, the oracle of the engine's bit-equality tests. Each
// step of the method is written as the loops of its formulas, in the order the method takes
// them; the engine's kernels must give the same bits.
#include "tests/engine/reference_minimiser.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

namespace fitpkg::reference {

namespace {

// The places between which the iteration passes control.
enum class Label {
  kEval,          // evaluate f at x
  kNewlam,        // Marquardt parameter back to its least value
  kSetlam,        // lamsq from lam
  kInvert,        // form G afresh from J and lam
  kNextstep,      // Marquardt and descent steps from the best point
  kBound,         // compare the Marquardt step with the step bound
  kDirections,    // direction upkeep before a regular step
  kTake,          // x = xb + s
  kCheck,         // evaluation limit
  kRegular,       // step-bound control after a regular step
  kOther,         // after a probe or short step
  kAccept,        // the evaluated point becomes the best
  kAfter,         // after acceptance or not
  kUpdate,        // rank-one update of J and G
  kIndependence,  // a step along the oldest direction
  kDone,
  kLimit,
  kNoDecrease,
  kNonFinite,
};

// What the point being evaluated is.
enum class Phase { kDifference, kRegular, kProbe, kShort };

}  // namespace

template <class Real>
BasicVa05Result<Real> ftva05(int m,
                             int n,
                             Real f[],
                             Real x[],
                             Real dstep,
                             Real dmax,
                             Real acc,
                             int maxcall,
                             std::span<Real> w,
                             BasicResidualFn<Real> calfun) {
  using R = Real;
  assert(m > n && n >= 1);
  assert(static_cast<long>(w.size()) >= va05_work_size(m, n));

  // Work-space layout, as the engine's: J (m x n, row j at (j-1) n), G (n x (m+n), column k at
  // m n + (k-1) n), xb, fb, age, the directions (n x n), u (n; also p, m values), v (m + n;
  // later z) and t (n).
  const long mn = static_cast<long>(m) * n;
  const long og = mn;
  const long ox = og + static_cast<long>(m + n) * n;
  const long of = ox + n;
  const long oa = of + m;
  const long od = oa + n;
  const long os = od + static_cast<long>(n) * n;
  const long ov = os + n;
  const long ot = ov + m + n;
  Real* const ww = w.data();
  auto J = [ww, n](int j, int i) -> Real& { return ww[static_cast<long>(j - 1) * n + i - 1]; };
  auto G = [ww, og, n](int i, int k) -> Real& {
    return ww[og + static_cast<long>(k - 1) * n + i - 1];
  };
  auto XB = [ww, ox](int i) -> Real& { return ww[ox + i - 1]; };
  auto FB = [ww, of](int j) -> Real& { return ww[of + j - 1]; };
  auto AGE = [ww, oa](int l) -> Real& { return ww[oa + l - 1]; };
  auto DIR = [ww, od, n](int l, int i) -> Real& {
    return ww[od + static_cast<long>(l - 1) * n + i - 1];
  };
  auto U = [ww, os](int i) -> Real& { return ww[os + i - 1]; };
  auto P = [ww, os](int j) -> Real& { return ww[os + j - 1]; };
  auto V = [ww, ov](int k) -> Real& { return ww[ov + k - 1]; };
  auto Z = V;
  auto T = [ww, ot](int i) -> Real& { return ww[ot + i - 1]; };
  auto X = [x](int i) -> Real& { return x[i - 1]; };
  auto F = [f](int j) -> Real& { return f[j - 1]; };
  // Between NEXTSTEP and TAKE the descent direction g lives in f and the Marquardt step d, and
  // then the chosen step s, in x.
  auto GD = F;
  auto D = X;
  auto S = X;

  BasicVa05Result<Real> result;

  int ncall = 0;
  Real fsq = R(0);
  Real sbest = R(-1);
  Real radsq = R(0);
  const Real dstsq = dstep * dstep;
  const Real dmxsq = dmax * dmax;
  Real lam = R(0);
  Real lamsq = R(0);
  const Real lammin = std::sqrt(acc) / dmax;
  const Real bigsq = R(10) * dmxsq;
  int nlong = 0;
  Real dlong = R(0);
  Real grow = R(1);
  int nfail = 0;
  const int nlim = n + 2;
  const Real agemax = static_cast<Real>(2 * n) - R(0.5);
  Phase phase = Phase::kDifference;
  int icol = 0;
  Real spred = R(0);
  Real ds = R(0), gd = R(0), pr = R(0), alpha = R(0), cs = R(0), q = R(0);

  Label at = Label::kEval;
  for (;;) {
    switch (at) {
      case Label::kEval: {
        ++ncall;
        calfun(m, n, f, x);
        fsq = R(0);
        for (int j = 1; j <= m; ++j) fsq += F(j) * F(j);
        if (!std::isfinite(fsq)) {
          at = Label::kNonFinite;
          break;
        }
        if (phase == Phase::kRegular || phase == Phase::kShort) {
          if (fsq < sbest) {
            nfail = nlim;
          } else if (radsq <= dstsq) {
            --nfail;
            if (nfail <= 0) {
              at = Label::kNoDecrease;
              break;
            }
          }
        }
        if (phase == Phase::kRegular) {
          at = Label::kRegular;
          break;
        }
        if (phase != Phase::kDifference) {
          at = Label::kOther;
          break;
        }
        // Difference Jacobian: one forward difference per variable, each from the best point.
        if (icol == 0) {
          for (int i = 1; i <= n; ++i) XB(i) = X(i);
          for (int j = 1; j <= m; ++j) FB(j) = F(j);
          sbest = fsq;
          result.have_best = true;
        } else {
          for (int j = 1; j <= m; ++j) J(j, icol) = (F(j) - FB(j)) / dstep;
          if (fsq < sbest) {
            XB(icol) = X(icol);
            for (int j = 1; j <= m; ++j) FB(j) = F(j);
            sbest = fsq;
          } else {
            X(icol) = XB(icol);
          }
        }
        ++icol;
        if (icol <= n) {
          X(icol) = XB(icol) + dstep;
          at = Label::kEval;
          break;
        }
        for (int l = 1; l <= n; ++l) {
          for (int i = 1; i <= n; ++i) DIR(l, i) = i == l ? R(1) : R(0);
          AGE(l) = static_cast<Real>(n - l + 1);
        }
        at = Label::kNewlam;
        break;
      }

      case Label::kNewlam:
        lam = lammin;
        at = Label::kSetlam;
        break;

      case Label::kSetlam:
        lamsq = lam * lam;
        nlong = 0;
        at = Label::kInvert;
        break;

      case Label::kInvert:
        // G = generalised inverse of [J; lam I], from the transpose [J^T | lam I].
        for (int j = 1; j <= m; ++j) {
          for (int i = 1; i <= n; ++i) G(i, j) = J(j, i);
        }
        for (int l = 1; l <= n; ++l) {
          for (int i = 1; i <= n; ++i) G(i, m + l) = l == i ? lam : R(0);
        }
        reference::ftmb11(n, m + n, &G(1, 1), n, &U(1));
        result.inverse_formed = true;
        at = Label::kNextstep;
        break;

      case Label::kNextstep: {
        if (sbest <= acc) {
          at = Label::kDone;
          break;
        }
        // g = -J^T fb, d = -G fb (the first m columns of G).
        for (int i = 1; i <= n; ++i) {
          Real sg = R(0);
          Real sd = R(0);
          for (int j = 1; j <= m; ++j) {
            sg += J(j, i) * FB(j);
            sd += G(i, j) * FB(j);
          }
          GD(i) = -sg;
          D(i) = -sd;
        }
        Real ss = R(0);
        ds = R(0);
        gd = R(0);
        for (int i = 1; i <= n; ++i) {
          ss += GD(i) * GD(i);
          ds += D(i) * D(i);
          gd += GD(i) * D(i);
        }
        // |J d|^2 and |J g|^2.
        Real jd2 = R(0);
        Real jg = R(0);
        for (int j = 1; j <= m; ++j) {
          Real jdj = R(0);
          Real jgj = R(0);
          for (int i = 1; i <= n; ++i) {
            jdj += J(j, i) * D(i);
            jgj += J(j, i) * GD(i);
          }
          jd2 += jdj * jdj;
          jg += jgj * jgj;
        }
        pr = R(2) * gd - jd2;
        // No step within the bound can reduce the sum of squares by more than acc.
        if (ds <= dmxsq) {
          const Real rd = std::sqrt(ds);
          if (R(2) * lamsq * rd * (dmax - rd) + pr <= acc) {
            at = Label::kDone;
            break;
          }
        } else if ((dmxsq - ds) * lamsq + pr <= acc) {
          at = Label::kDone;
          break;
        }
        alpha = ss / jg;
        cs = ss * (alpha * alpha);
        at = Label::kBound;
        break;
      }

      case Label::kBound: {
        phase = Phase::kProbe;
        if (ds <= radsq) {
          if (lam > lammin) {
            at = Label::kNewlam;
            break;
          }
          radsq = std::max(ds, dstsq);
          q = R(0.25) * ds;
          grow = R(1);
          if (ds >= dstsq) {
            at = Label::kDirections;
          } else {
            phase = Phase::kShort;
            at = Label::kTake;
          }
          break;
        }
        if (ds <= bigsq) {
          nlong = 0;
        } else if (nlong <= 0) {
          nlong = 1;
          dlong = ds;
        } else {
          ++nlong;
          dlong = std::min(dlong, ds);
          if (nlong >= nlim) {
            lam = lam * std::pow(dlong / dmxsq, R(0.25));
            if (R(6) * radsq < dmxsq) {
              const Real a = std::sqrt(pr / ds);
              if (a > lam) lam = std::min(a, lam * std::pow(dmxsq / (R(6) * radsq), R(0.25)));
            }
            at = Label::kSetlam;
            break;
          }
        }
        Real t = R(0);
        Real beta = R(0);
        if (cs < radsq) {
          const Real gdp = gd * alpha;
          t = (radsq - cs) /
              (gdp - cs + std::sqrt((gdp - radsq) * (gdp - radsq) + (ds - radsq) * (radsq - cs)));
          beta = (R(1) - t) * alpha;
        } else if (radsq > R(0)) {
          t = R(0);
          beta = alpha * std::sqrt(radsq / cs);
        } else {
          radsq = std::min(dmxsq, cs);
          if (radsq < dstsq) {
            radsq = dstsq;
            at = Label::kBound;
            break;
          }
          t = R(0);
          beta = alpha * std::sqrt(radsq / cs);
        }
        ds = R(0);
        Real p1 = R(0);
        for (int i = 1; i <= n; ++i) {
          S(i) = beta * GD(i) + t * D(i);
          ds += S(i) * S(i);
          p1 += S(i) * DIR(1, i);
        }
        q = R(0.25) * ds;
        at = AGE(1) > agemax && p1 * p1 < q ? Label::kIndependence : Label::kDirections;
        break;
      }

      case Label::kDirections: {
        int kk = 0;
        Real csum = R(0);
        for (int l = 1; l <= n; ++l) {
          Real c = R(0);
          for (int i = 1; i <= n; ++i) c += S(i) * DIR(l, i);
          U(l) = c;
          csum += c * c;
          if (kk == 0 && csum > q) kk = l;
        }
        if (kk == 0) {
          kk = 1;
          for (int l = 2; l <= n; ++l) {
            if (std::fabs(U(l)) > std::fabs(U(kk))) kk = l;
          }
        }
        phase = Phase::kRegular;
        for (int l = 1; l < kk; ++l) AGE(l) = AGE(l) + R(1);
        for (int l = kk; l <= n - 1; ++l) AGE(l) = AGE(l + 1) + R(1);
        AGE(n) = R(1);
        Z(1) = U(kk);
        for (int l = 2; l <= kk; ++l) Z(l) = U(l - 1);
        for (int l = kk + 1; l <= n; ++l) Z(l) = U(l);
        if (kk > 1) {
          for (int i = 1; i <= n; ++i) {
            const Real t = DIR(kk, i);
            for (int l = kk; l >= 2; --l) DIR(l, i) = DIR(l - 1, i);
            DIR(1, i) = t;
          }
        }
        for (int i = 1; i <= n; ++i) U(i) = R(0);
        Real sigma = Z(1) * Z(1);
        for (int l = 2; l <= n; ++l) {
          const Real h = std::sqrt((Z(l) * Z(l) + sigma) * sigma);
          const Real a = sigma / h;
          const Real b = Z(l) / h;
          sigma += Z(l) * Z(l);
          for (int i = 1; i <= n; ++i) {
            U(i) = U(i) + Z(l - 1) * DIR(l - 1, i);
            DIR(l - 1, i) = a * DIR(l, i) - b * U(i);
          }
        }
        const Real rs = std::sqrt(ds);
        for (int i = 1; i <= n; ++i) DIR(n, i) = S(i) / rs;
        // Predicted residuals p = fb + J s and their sum of squares.
        spred = R(0);
        for (int j = 1; j <= m; ++j) {
          Real js = R(0);
          for (int i = 1; i <= n; ++i) js += J(j, i) * S(i);
          P(j) = FB(j) + js;
          spred += P(j) * P(j);
        }
        at = Label::kTake;
        break;
      }

      case Label::kTake:
        for (int i = 1; i <= n; ++i) X(i) = XB(i) + S(i);
        at = Label::kCheck;
        break;

      case Label::kCheck:
        at = ncall >= maxcall ? Label::kLimit : Label::kEval;
        break;

      case Label::kRegular: {
        const Real e = R(0.9) * sbest + R(0.1) * spred - fsq;
        if (e < R(0)) {
          radsq = std::max(dstsq, R(0.25) * radsq);
          grow = R(1);
          at = fsq >= sbest ? Label::kUpdate : Label::kAccept;
          break;
        }
        Real a1 = R(0);
        Real a2 = R(0);
        for (int j = 1; j <= m; ++j) {
          const Real dev = F(j) - P(j);
          a1 += std::fabs(F(j) * dev);
          a2 += dev * dev;
        }
        const Real den = a1 + std::sqrt(a1 * a1 + e * a2);
        const Real h = den > R(0) ? R(1) + e / den : R(1.0e30);
        const Real k = std::min({R(4), grow, h});
        grow = h / k;
        radsq = std::min(k * radsq, dmxsq);
        at = Label::kAccept;
        break;
      }

      case Label::kOther:
        at = fsq < sbest ? Label::kAccept : Label::kAfter;
        break;

      case Label::kAccept:
        sbest = fsq;
        for (int i = 1; i <= n; ++i) std::swap(X(i), XB(i));
        for (int j = 1; j <= m; ++j) std::swap(F(j), FB(j));
        at = Label::kAfter;
        break;

      case Label::kAfter:
        if (phase == Phase::kShort) {
          phase = Phase::kProbe;
          at = sbest <= acc ? Label::kDone : Label::kIndependence;
        } else {
          at = Label::kUpdate;
        }
        break;

      case Label::kUpdate: {
        // dx = x - xb into x, df = f - fb into f.
        Real ss = R(0);
        for (int i = 1; i <= n; ++i) {
          X(i) = X(i) - XB(i);
          ss += X(i) * X(i);
        }
        for (int j = 1; j <= m; ++j) F(j) = F(j) - FB(j);
        // v = G^T dx.
        Real vv = R(0);
        for (int k = 1; k <= m + n; ++k) {
          Real v = R(0);
          for (int i = 1; i <= n; ++i) v += G(i, k) * X(i);
          V(k) = v;
          vv += v * v;
        }
        // G <- G - t v^T with t = (G v) / vv, written as G + (-t) v^T.
        for (int i = 1; i <= n; ++i) {
          Real gv = R(0);
          for (int k = 1; k <= m + n; ++k) gv += G(i, k) * V(k);
          T(i) = -(gv / vv);
        }
        for (int k = 1; k <= m + n; ++k) {
          for (int i = 1; i <= n; ++i) G(i, k) = G(i, k) + T(i) * V(k);
        }
        // u = lam^2 dx + J^T df.
        for (int i = 1; i <= n; ++i) {
          Real u = lamsq * X(i);
          for (int j = 1; j <= m; ++j) u += J(j, i) * F(j);
          U(i) = u;
        }
        // z = [df; lam dx] - G^T u; J <- J + (df - J dx) dx^T / ss, row by row.
        Real sp = R(0);
        Real zz = R(0);
        for (int j = 1; j <= m; ++j) {
          Real jx = R(0);
          Real gu = R(0);
          for (int i = 1; i <= n; ++i) {
            jx += J(j, i) * X(i);
            gu += G(i, j) * U(i);
          }
          const Real a = (F(j) - jx) / ss;
          Z(j) = F(j) - gu;
          for (int i = 1; i <= n; ++i) J(j, i) = J(j, i) + a * X(i);
          sp += F(j) * Z(j);
          zz += Z(j) * Z(j);
        }
        for (int l = 1; l <= n; ++l) {
          Real gu = R(0);
          for (int i = 1; i <= n; ++i) gu += G(i, m + l) * U(i);
          Z(m + l) = lam * X(l) - gu;
          sp += lam * X(l) * Z(m + l);
          zz += Z(m + l) * Z(m + l);
        }
        if (std::fabs(sp - zz) >= R(0.01) * zz) {
          at = Label::kInvert;
          break;
        }
        // G <- G + t z^T with t = (dx - G df - lam G dx) / sp, G dx over the last n columns.
        for (int i = 1; i <= n; ++i) {
          Real gdf = R(0);
          for (int j = 1; j <= m; ++j) gdf += G(i, j) * F(j);
          Real gdx = R(0);
          for (int l = 1; l <= n; ++l) gdx += G(i, m + l) * X(l);
          U(i) = gdx;  // u is no longer needed; the engine leaves G dx there too
          T(i) = (X(i) - gdf - lam * gdx) / sp;
        }
        for (int k = 1; k <= m + n; ++k) {
          for (int i = 1; i <= n; ++i) G(i, k) = G(i, k) + T(i) * Z(k);
        }
        at = Label::kNextstep;
        break;
      }

      case Label::kIndependence:
        for (int i = 1; i <= n; ++i) X(i) = XB(i) + dstep * DIR(1, i);
        for (int l = 1; l <= n - 1; ++l) AGE(l) = AGE(l + 1) + R(1);
        AGE(n) = R(1);
        for (int i = 1; i <= n; ++i) {
          const Real t = DIR(1, i);
          for (int l = 1; l <= n - 1; ++l) DIR(l, i) = DIR(l + 1, i);
          DIR(n, i) = t;
        }
        at = Label::kCheck;
        break;

      case Label::kDone:
      case Label::kLimit:
      case Label::kNoDecrease:
      case Label::kNonFinite: {
        result.end = at == Label::kDone         ? Va05End::kDone
                     : at == Label::kLimit      ? Va05End::kLimit
                     : at == Label::kNoDecrease ? Va05End::kNoDecrease
                                                : Va05End::kNonFinite;
        if (result.have_best) {
          for (int i = 1; i <= n; ++i) X(i) = XB(i);
          for (int j = 1; j <= m; ++j) F(j) = FB(j);
        }
        result.ncall = ncall;
        result.sbest = sbest;
        return result;
      }
    }
  }
}

// The generalised inverse by Householder reduction, row by row: each step picks the remaining
// row of largest norm, brings its largest element onto the diagonal and reflects that row onto
// its diagonal element; back-substitution then builds the result in place, last row first, and
// the row and column orders are undone. The pivot orders are kept as i + 0.5 in the real work
// array.
template <class Real>
void ftmb11(int m, int n, Real a[], int ia, Real w[]) {
  auto A = [a, ia](int i, int j) -> Real& { return a[static_cast<long>(j - 1) * ia + (i - 1)]; };
  auto W = [w](int k) -> Real& { return w[k - 1]; };
  auto order = [](Real v) { return static_cast<int>(v); };
  const Real zero = 0;
  const Real half = static_cast<Real>(0.5f);
  const Real one = 1;

  for (int i = 1; i <= m; ++i) W(m + i) = static_cast<Real>(i) + half;
  for (int j = 1; j <= n; ++j) W(2 * m + j) = static_cast<Real>(j) + half;

  for (int k = 1;; ++k) {
    // The remaining row of largest norm over the remaining columns; the first of equals wins.
    for (int i = k; i <= m; ++i) {
      Real s = zero;
      for (int j = k; j <= n; ++j) s += A(i, j) * A(i, j);
      W(i) = s;
    }
    Real best = zero;
    int r = k;
    for (int i = k; i <= m; ++i) {
      if (W(i) > best) {
        best = W(i);
        r = i;
      }
    }
    if (r != k) {
      std::swap(W(m + k), W(m + r));
      for (int j = 1; j <= n; ++j) std::swap(A(k, j), A(r, j));
    }
    // Its largest element onto the diagonal, and its squared norm.
    best = zero;
    int c = k;
    Real sigsq = zero;
    for (int j = k; j <= n; ++j) {
      const Real v = std::fabs(A(k, j));
      if (v > best) {
        best = v;
        c = j;
      }
      sigsq += A(k, j) * A(k, j);
    }
    if (c != k) {
      std::swap(W(2 * m + k), W(2 * m + c));
      for (int i = 1; i <= m; ++i) std::swap(A(i, k), A(i, c));
    }
    // The reflection that maps row k onto (.., -+sigma, 0, .., 0); a zero diagonal counts as
    // positive.
    const Real sigma = std::sqrt(sigsq);
    const Real akk = A(k, k);
    const Real beta = std::sqrt(sigsq + std::fabs(akk) * sigma);
    if (akk >= zero) {
      W(k) = (std::fabs(akk) + sigma) / beta;
      A(k, k) = -sigma;
    } else {
      W(k) = -((std::fabs(akk) + sigma) / beta);
      A(k, k) = sigma;
    }
    if (k + 1 > n) break;
    for (int j = k + 1; j <= n; ++j) A(k, j) = A(k, j) / beta;
    if (k + 1 > m) break;
    // Reflect the remaining rows: t(i) = W(k) A(i,k) + sum over j of A(k,j) A(i,j), then row i
    // less t(i) times the reflection.
    for (int i = k + 1; i <= m; ++i) {
      Real t = W(k) * A(i, k);
      for (int j = k + 1; j <= n; ++j) t += A(k, j) * A(i, j);
      W(i) = t;
    }
    for (int i = k + 1; i <= m; ++i) {
      A(i, k) = A(i, k) - W(i) * W(k);
      for (int j = k + 1; j <= n; ++j) A(i, j) = A(i, j) - W(i) * A(k, j);
    }
  }

  // Back-substitution, last row first.
  {
    const Real s = W(m) / A(m, m);
    for (int j = m + 1; j <= n; ++j) A(m, j) = -s * A(m, j);
    A(m, m) = one / A(m, m) - s * W(m);
  }
  for (int k = m - 1; k >= 1; --k) {
    // t(i) = sum over j of A(k,j) A(i,j) for the rows below, row i less t(i) times row k, then
    // W(i) = -t(i) W(k).
    for (int i = k + 1; i <= m; ++i) {
      Real t = zero;
      for (int j = k + 1; j <= n; ++j) t += A(k, j) * A(i, j);
      W(i) = t;
    }
    for (int i = k + 1; i <= m; ++i) {
      for (int j = k + 1; j <= n; ++j) A(i, j) = A(i, j) - W(i) * A(k, j);
    }
    for (int i = k + 1; i <= m; ++i) W(i) = -W(i) * W(k);
    for (int j = k + 1; j <= n; ++j) {
      Real t = -W(k) * A(k, j);
      for (int i = k + 1; i <= m; ++i) t -= A(i, k) * A(i, j);
      A(k, j) = t / A(k, k);
    }
    Real t = one - W(k) * W(k);
    for (int i = k + 1; i <= m; ++i) {
      t -= A(i, k) * W(i);
      A(i, k) = W(i);
    }
    A(k, k) = t / A(k, k);
  }

  // Undo the row and column orders.
  for (int i = 1; i <= m; ++i) {
    for (int r = order(W(m + i)); r > i; r = order(W(m + i))) {
      std::swap(W(m + i), W(m + r));
      for (int j = 1; j <= n; ++j) std::swap(A(i, j), A(r, j));
    }
  }
  for (int j = 1; j <= n; ++j) {
    for (int c = order(W(2 * m + j)); c > j; c = order(W(2 * m + j))) {
      std::swap(W(2 * m + j), W(2 * m + c));
      for (int i = 1; i <= m; ++i) std::swap(A(i, j), A(i, c));
    }
  }
}

template BasicVa05Result<float> ftva05<float>(
    int, int, float[], float[], float, float, float, int, std::span<float>, BasicResidualFn<float>);
template BasicVa05Result<double> ftva05<double>(int,
                                                int,
                                                double[],
                                                double[],
                                                double,
                                                double,
                                                double,
                                                int,
                                                std::span<double>,
                                                BasicResidualFn<double>);
template void ftmb11<float>(int, int, float[], int, float[]);
template void ftmb11<double>(int, int, double[], int, double[]);

}  // namespace fitpkg::reference
