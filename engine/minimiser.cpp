// ftva05: the derivative-free least-squares minimiser, its upkeep of Jacobian, search
// directions and generalised inverse, and its printed report.
#include "engine/minimiser.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <type_traits>
#include <vector>

#include "engine/fixed_count.h"
#include "engine/generalised_inverse.h"
#include "engine/minimiser_kernels.h"
#include "runtime/layout.h"

namespace fitpkg {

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
  kStopped,
};

// The float instance computes with the same constants as typed float literals would give.
static_assert(static_cast<float>(0.9) == 0.9f && static_cast<float>(0.1) == 0.1f &&
              static_cast<float>(0.01) == 0.01f && static_cast<float>(1.0e30) == 1.0e30f);

// What the point being evaluated is.
enum class Phase { kDifference, kRegular, kProbe, kShort };

// The report writer: x and f tables and the sum of squares, on the listing channel.
template <class Real>
class Report {
 public:
  explicit Report(int unit) : unit_(unit) {}

  void line(std::string_view layout) const { runtime::write_layout(unit_, layout); }
  void line(std::string_view layout, int value) const {
    runtime::write_layout(unit_, layout, value);
  }
  void x_table(int n, const Real v[]) {
    table(
        "(/,/,4X,'I',7X,'X(I)',10X,'I',7X,'X(I)',10X,'I',7X,'X(I)',10X,'I',7X,'X(I)',10X,'I',"
        "7X,'X(I)',/,/,5(I5,E17.8))",
        n,
        v);
  }
  void f_table(int m, const Real v[]) {
    table(
        "(/,/,4X,'I',7X,'F(I)',10X,'I',7X,'F(I)',10X,'I',7X,'F(I)',10X,'I',7X,'F(I)',10X,'I',"
        "7X,'F(I)',/,/,5(I5,E17.8))",
        m,
        v);
  }
  void sum(Real s) const {
    runtime::write_layout(unit_, "(/,5X,'THE SUM OF SQUARES IS',E17.8)", s);
  }

 private:
  // One write of the pairs (i, v(i)); the value list is kept between calls, so it is allocated
  // only when a report first needs a longer one.
  void table(std::string_view layout, int count, const Real v[]) {
    values_.clear();
    for (int i = 0; i < count; ++i) {
      values_.emplace_back(std::int32_t{i + 1});
      values_.emplace_back(v[i]);
    }
    runtime::write_layout(runtime::unit(unit_), layout, std::span<const runtime::Value>(values_));
  }

  int unit_;
  std::vector<runtime::Value> values_;
};

// The iteration is a set of labelled places with jumps between them; it is written as a loop
// over a label so that each place reads as one step of the method. Arrays are addressed 1-based
// through small accessors over the work space. Constants are written R(0.25): the value in the
// working precision, so the float instance computes with 0.25f and the double one with 0.25.
//
// Matrices are stored with the variable index fastest (J(j,i) at j*n + i, G(i,k) at k*n + i).
// The loops over the rows of J and the columns of G run in the kernels of
// engine/minimiser_kernels.h, whose contracts list the formulas they compute; each sum adds its
// terms in the same order as the plain loops, so every result is what those give. The plain
// loops of every step, in the order of the method, are tests/engine/reference_minimiser.cpp,
// against which the tests check every fit bit for bit. The iteration is instantiated for each
// variable count up to kLargestFixedCount (N = n) and once for any count (N = 0).
template <class Real, int N>
BasicVa05Result<Real> va05_run(int m,
                               int n_given,
                               Real f[],
                               Real x[],
                               Real dstep,
                               Real dmax,
                               Real acc,
                               int maxcall,
                               int& prlev,
                               std::span<Real> w,
                               BasicResidualFn<Real> calfun,
                               int report_unit,
                               StopCheck stop) {
  using R = Real;
  const int n = packs::count_of<N>(n_given);
  assert(m > n && n >= 1);
  assert(static_cast<long>(w.size()) >= va05_work_size(m, n));

  // Work-space layout (offsets of the 1-based areas).
  const long mn = static_cast<long>(m) * n;
  const long oj = 0;
  const long og = mn;
  const long ox = og + static_cast<long>(m + n) * n;
  const long of = ox + n;
  const long oa = of + m;
  const long od = oa + n;
  const long os = od + static_cast<long>(n) * n;
  const long ov = os + n;
  const long ot = ov + m + n;
  Real* const ww = w.data();
  auto J = [ww, n](int j, int i) -> Real& { return ww[oj + static_cast<long>(j - 1) * n + i - 1]; };
  auto G = [ww, og, n](int i, int k) -> Real& {
    return ww[og + static_cast<long>(k - 1) * n + i - 1];
  };
  auto XB = [ww, ox](int i) -> Real& { return ww[ox + i - 1]; };
  auto FB = [ww, of](int j) -> Real& { return ww[of + j - 1]; };
  auto AGE = [ww, oa](int l) -> Real& { return ww[oa + l - 1]; };
  auto DIR = [ww, od, n](int l, int i) -> Real& {
    return ww[od + static_cast<long>(l - 1) * n + i - 1];
  };
  auto U = [ww, os](int i) -> Real& { return ww[os + i - 1]; };  // also c(l) of the upkeep
  auto P = [ww, os](int j) -> Real& { return ww[os + j - 1]; };  // predicted residuals
  auto V = [ww, ov](int k) -> Real& { return ww[ov + k - 1]; };  // v, and later z
  auto Z = V;
  // n values after v that only the inversion uses otherwise: the row sums of the update.
  auto T = [ww, ot](int i) -> Real& { return ww[ot + i - 1]; };
  auto X = [x](int i) -> Real& { return x[i - 1]; };
  auto F = [f](int j) -> Real& { return f[j - 1]; };
  // Between NEXTSTEP and TAKE the descent direction g lives in f and the Marquardt step d, and
  // then the chosen step s, in x: neither holds anything needed at that time.
  auto GD = F;
  auto D = X;
  auto S = X;

  Report<Real> report(report_unit);
  BasicVa05Result<Real> result;

  // Working quantities.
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
  Real a1 = R(0);  // the agreement sums of a regular step (formed with its sum of squares)
  Real a2 = R(0);
  int ipc = 0;
  // Quantities of the step choice.
  Real ds = R(0), gd = R(0), pr = R(0), alpha = R(0), cs = R(0), q = R(0);
  // J^T fb and G fb are in the g and d areas (formed by the update on its way).
  bool products_formed = false;

  if (prlev != 0) {
    report.line("(1H1,4X,'THE FOLLOWING OUTPUT IS PROVIDED BY SUBROUTINE',' VA05A',/,/)");
  }

  Label at = Label::kEval;
  for (;;) {
    switch (at) {
      case Label::kEval: {
        if (stop != nullptr && ncall > 0 && stop()) {
          at = Label::kStopped;
          break;
        }
        ++ncall;
        calfun(m, n, f, x);
        fsq = R(0);
        if (phase == Phase::kRegular) {
          // After a regular step the agreement of result and prediction, sum |f (f - p)| and
          // sum (f - p)^2, is formed in the same pass: three independent sums, each in order.
          a1 = R(0);
          a2 = R(0);
          for (int j = 1; j <= m; ++j) {
            fsq += F(j) * F(j);
            const Real dev = F(j) - P(j);
            a1 += std::fabs(F(j) * dev);
            a2 += dev * dev;
          }
        } else {
          for (int j = 1; j <= m; ++j) fsq += F(j) * F(j);
        }
        // A model that breaks down (NaN or an overflowing sum) ends the fit at the best finite
        // point; nothing computed from such residuals may reach the best point or the Jacobian.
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
        // Progress report.
        const int p = prlev < 0 ? -prlev : prlev;
        if (p == 1) {
          report.line("(/,/,/,5X,'AT THE',I5,' TH CALL OF FTCALF WE HAVE')", ncall);
          report.x_table(n, x);
          report.sum(fsq);
          if (prlev > 0) report.f_table(m, f);
        } else if (p >= 2) {
          --ipc;
          if (ipc <= 0) {
            report.line("(/,/,/,5X,'THE BEST ESTIMATE AFTER',I5,' CALLS OF FTCALF IS')", ncall);
            ipc = p;
            if (fsq < sbest || sbest < R(0)) {
              report.x_table(n, x);
              report.sum(fsq);
              if (prlev > 0) report.f_table(m, f);
            } else {
              report.x_table(n, &XB(1));
              report.sum(sbest);
              if (prlev > 0) report.f_table(m, &FB(1));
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
        // Difference Jacobian: one forward difference per variable, each taken at the best
        // point found so far.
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
        // G is the generalised inverse of [J; lam I]: ftmb11 inverts its transpose [J^T | lam I].
        // Column j of J^T is row j of J, stored alike.
        for (int j = 1; j <= m; ++j) {
          for (int i = 1; i <= n; ++i) G(i, j) = J(j, i);
        }
        for (int l = 1; l <= n; ++l) {
          for (int i = 1; i <= n; ++i) G(i, m + l) = l == i ? lam : R(0);
        }
        ftmb11(n, m + n, &G(1, 1), n, &U(1));
        result.inverse_formed = true;
        at = Label::kNextstep;
        break;

      case Label::kNextstep: {
        if (sbest <= acc) {
          at = Label::kDone;
          break;
        }
        // The descent direction g = -J^T fb and the Marquardt step d = -G fb (first m columns
        // of G), the sums of all variables side by side over the rows; after a rank-one update
        // the update has formed the products already.
        if (!products_formed) {
          for (int i = 1; i <= n; ++i) {
            GD(i) = R(0);
            D(i) = R(0);
          }
          kernels::add_products<Real, N>(&J(1, 1), &FB(1), m, n, &GD(1));
          kernels::add_products<Real, N>(&G(1, 1), &FB(1), m, n, &D(1));
        }
        products_formed = false;
        Real ss = R(0);
        ds = R(0);
        gd = R(0);
        for (int i = 1; i <= n; ++i) {
          GD(i) = -GD(i);
          D(i) = -D(i);
          ss += GD(i) * GD(i);
          ds += D(i) * D(i);
          gd += GD(i) * D(i);
        }
        // |J d|^2 and |J g|^2.
        Real jd2 = R(0);
        Real jg = R(0);
        kernels::step_norms<Real, N>(&J(1, 1), &D(1), &GD(1), m, n, jd2, jg);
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
          // The Marquardt step fits inside the bound.
          if (lam > lammin) {
            at = Label::kNewlam;
            break;
          }
          radsq = std::max(ds, dstsq);
          q = R(0.25) * ds;
          grow = R(1);
          // s = d: it is already in x.
          if (ds >= dstsq) {
            at = Label::kDirections;
          } else {
            phase = Phase::kShort;
            at = Label::kTake;
          }
          break;
        }
        // Watch for Marquardt steps far longer than the bound: after nlim of them in a row,
        // raise lambda.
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
        // A step along the descent direction: dogleg towards d, or g cut to the bound.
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
          // The first step after the difference Jacobian sets the bound.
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
        if (AGE(1) > agemax && p1 * p1 < q) {
          at = Label::kIndependence;
        } else {
          at = Label::kDirections;
        }
        break;
      }

      case Label::kDirections: {
        // c(l) = s . dir(l) into the u area; kk: the first direction by which the partial sum
        // of c^2 exceeds a quarter of |s|^2. That direction leaves the set.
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
          // Only possible when rounding has spoiled the orthonormality of the set; drop the
          // direction with the largest share of s, which keeps the orthogonalisation defined.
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
        // Make the set orthogonal to s, one plane rotation per direction.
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
        // Predicted residuals of the step, p = fb + J s, and their sum of squares.
        spred = kernels::predicted_residuals<Real, N>(&J(1, 1), &FB(1), &S(1), m, n, &P(1));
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
          // Less than a tenth of the predicted reduction: shrink the bound.
          radsq = std::max(dstsq, R(0.25) * radsq);
          grow = R(1);
          at = fsq >= sbest ? Label::kUpdate : Label::kAccept;
          break;
        }
        const Real den = a1 + std::sqrt(a1 * a1 + e * a2);
        // When prediction and result agree exactly the growth factor is unbounded; a large
        // finite one leaves the limits below (grow and 4) in charge.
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
        // Secant correction J <- J + (df - J dx) dx^T / |dx|^2, carried into G by rank-one
        // corrections while they stay accurate.
        Real ss = R(0);
        for (int i = 1; i <= n; ++i) {
          X(i) = X(i) - XB(i);
          ss += X(i) * X(i);
        }
        for (int j = 1; j <= m; ++j) F(j) = F(j) - FB(j);
        // v = G^T dx (one column of G per element), the n row sums G v into T, and
        // u = lam^2 dx + J^T df, in one pass.
        for (int i = 1; i <= n; ++i) {
          T(i) = R(0);
          U(i) = lamsq * X(i);
        }
        const Real vv = kernels::upkeep_first_pass<Real, N>(
            &G(1, 1), &J(1, 1), &X(1), &F(1), m, n, &V(1), &T(1), &U(1));
        // G <- G - (G v) v^T / vv with t(i) = (G v)(i)/vv, added as + (-t(i)) v(k): negating t
        // is exact, and so is a + (-b) against a - b. Then z = [df; lam dx] - G^T u, and J gets
        // the secant correction row by row; G df and G dx come along for the correction below.
        for (int i = 1; i <= n; ++i) T(i) = -(T(i) / vv);
        Real sp = R(0);
        Real zz = R(0);
        // G df and G dx are summed on the stack, n values each: the work space has no room for
        // them while the pass runs. Beyond the room kept for them (any count above
        // kernels::kSumsOnStack) they are formed after the pass.
        constexpr int kRoom = N > 0 ? N : kernels::kSumsOnStack;
        const bool sums_in_pass = n <= kRoom;
        Real gdf[kRoom] = {};
        Real gdx[kRoom] = {};
        kernels::upkeep_second_pass<Real, N>(&G(1, 1),
                                             &J(1, 1),
                                             &T(1),
                                             &U(1),
                                             &X(1),
                                             &F(1),
                                             lam,
                                             ss,
                                             m,
                                             n,
                                             &Z(1),
                                             sp,
                                             zz,
                                             sums_in_pass ? gdf : nullptr,
                                             sums_in_pass ? gdx : nullptr);
        if (std::fabs(sp - zz) >= R(0.01) * zz) {
          at = Label::kInvert;
          break;
        }
        // G <- G + t z^T with t(i) = (dx(i) - (G df)(i) - lam (G dx)(i)) / sp, the last over the
        // columns m+1..m+n: the sums G df in T, G dx in U (u is no longer needed).
        if (sums_in_pass) {
          for (int i = 1; i <= n; ++i) {
            T(i) = gdf[i - 1];
            U(i) = gdx[i - 1];
          }
        } else {
          for (int i = 1; i <= n; ++i) {
            T(i) = R(0);
            U(i) = R(0);
          }
          kernels::add_products<Real, N>(&G(1, 1), &F(1), m, n, &T(1));
          kernels::add_products<Real, N>(&G(1, m + 1), &X(1), n, n, &U(1));
        }
        for (int i = 1; i <= n; ++i) T(i) = (X(i) - T(i) - lam * U(i)) / sp;
        // The correction, with the products J^T fb and G fb of the next step formed on the way
        // (the descent direction and the Marquardt step before their signs are turned).
        for (int i = 1; i <= n; ++i) {
          GD(i) = R(0);
          D(i) = R(0);
        }
        kernels::upkeep_third_pass<Real, N>(
            &G(1, 1), &J(1, 1), &T(1), &Z(1), &FB(1), m, n, &GD(1), &D(1));
        products_formed = true;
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
      case Label::kNonFinite:
      case Label::kStopped: {
        const int level = prlev;
        if (at == Label::kDone) {
          result.end = Va05End::kDone;
        } else if (at == Label::kLimit) {
          result.end = Va05End::kLimit;
          if (level == 0) {
            prlev = 2;
          } else {
            report.line(
                "(/,/,/,5X,'ERROR RETURN FROM VA05A BECAUSE THERE HAVE BEEN',I5,' CALLS OF "
                "FTCALF')",
                ncall);
          }
        } else if (at == Label::kNoDecrease) {
          result.end = Va05End::kNoDecrease;
          if (level == 0) {
            prlev = 1;
          } else {
            report.line(
                "(/,/,/,5X,'ERROR RETURN FROM VA05A BECAUSE F(X) NO LONGER',' DECREASES',/,/,"
                "5X,'THIS MAY BE DUE TO THE VALUES OF DSTEP',' AND ACC, OR TO LOSS OF RANK IN "
                "THE JACOBIAN MATRIX')");
          }
        } else if (at == Label::kStopped) {
          result.end = Va05End::kStopped;
          if (level == 0) {
            prlev = 4;
          } else {
            report.line("(/,/,/,5X,'RUN STOPPED ON REQUEST AFTER',I5,' CALLS OF FTCALF')", ncall);
          }
        } else {
          result.end = Va05End::kNonFinite;
          if (level == 0) {
            prlev = 3;
          } else {
            report.line(
                "(/,/,/,5X,'ERROR RETURN FROM VA05A BECAUSE THE SUM OF SQUARES AT CALL',I5,"
                "' OF FTCALF IS NOT FINITE')",
                ncall);
          }
        }
        if (level != 0 && result.have_best) {
          report.line(
              "(/,/,/,5X,'THE FINAL SOLUTION CALCULATED BY VA05A REQUIRED',I5,' CALLS OF "
              "FTCALF, AND IS')",
              ncall);
          report.x_table(n, &XB(1));
          report.f_table(m, &FB(1));
          report.sum(sbest);
        }
        // The best point goes back to the caller; without one (the start itself broke down)
        // x is still the starting point.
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

}  // namespace

// The iteration instantiated for the variable count at hand.
template <class Real>
BasicVa05Result<Real> ftva05(int m,
                             int n,
                             Real f[],
                             Real x[],
                             std::type_identity_t<Real> dstep,
                             std::type_identity_t<Real> dmax,
                             std::type_identity_t<Real> acc,
                             int maxcall,
                             int& prlev,
                             std::type_identity_t<std::span<Real>> w,
                             std::type_identity_t<BasicResidualFn<Real>> calfun,
                             int report_unit,
                             StopCheck stop) {
  return with_fixed_count<kLargestFixedCount>(n, [&](auto count) {
    return va05_run<Real, decltype(count)::value>(
        m, n, f, x, dstep, dmax, acc, maxcall, prlev, w, calfun, report_unit, stop);
  });
}

template <class Real>
BasicVa05Result<Real> ftva05_any_count(int m,
                                       int n,
                                       Real f[],
                                       Real x[],
                                       std::type_identity_t<Real> dstep,
                                       std::type_identity_t<Real> dmax,
                                       std::type_identity_t<Real> acc,
                                       int maxcall,
                                       int& prlev,
                                       std::type_identity_t<std::span<Real>> w,
                                       std::type_identity_t<BasicResidualFn<Real>> calfun,
                                       int report_unit,
                                       StopCheck stop) {
  return va05_run<Real, 0>(
      m, n, f, x, dstep, dmax, acc, maxcall, prlev, w, calfun, report_unit, stop);
}

template Va05Result ftva05<float>(int,
                                  int,
                                  float[],
                                  float[],
                                  float,
                                  float,
                                  float,
                                  int,
                                  int&,
                                  std::span<float>,
                                  BasicResidualFn<float>,
                                  int,
                                  StopCheck);
template BasicVa05Result<double> ftva05<double>(int,
                                                int,
                                                double[],
                                                double[],
                                                double,
                                                double,
                                                double,
                                                int,
                                                int&,
                                                std::span<double>,
                                                BasicResidualFn<double>,
                                                int,
                                                StopCheck);

template Va05Result ftva05_any_count<float>(int,
                                            int,
                                            float[],
                                            float[],
                                            float,
                                            float,
                                            float,
                                            int,
                                            int&,
                                            std::span<float>,
                                            BasicResidualFn<float>,
                                            int,
                                            StopCheck);
template BasicVa05Result<double> ftva05_any_count<double>(int,
                                                          int,
                                                          double[],
                                                          double[],
                                                          double,
                                                          double,
                                                          double,
                                                          int,
                                                          int&,
                                                          std::span<double>,
                                                          BasicResidualFn<double>,
                                                          int,
                                                          StopCheck);

}  // namespace fitpkg
