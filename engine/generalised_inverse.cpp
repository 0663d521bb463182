// ftmb11: the generalised inverse of a full-row-rank matrix by Householder reduction.
#include "engine/generalised_inverse.h"

#include <cmath>
#include <utility>

#include "engine/fixed_count.h"

namespace fitpkg {

// The reduction works row by row: each step picks the remaining row of largest norm, brings its
// largest element onto the diagonal, and reflects that row onto its diagonal element, leaving a
// lower-triangular factor L with the reflections stored beside it. Back-substitution then builds
// the result in place, last row first, and the recorded row and column orders are undone. Indices
// are 1-based as in the description of the matrix; the pivot orders are kept as i + 0.5 so that
// they survive in the real work array.
//
// A is stored column by column with few rows (the variables) and many columns, so every sum
// over a row runs with a long stride. Where several rows are summed at once, the loops run
// column outer and row inner: the sums of all rows advance side by side over contiguous memory,
// each still adding its own terms in the same order, so the results do not change by a bit.
namespace {

// The loops over the many columns, each with the rows lo..m side by side (every sum still adds
// its terms in column order). With M > 0 the rows are the compile-time range LO..M, so the loop
// over them unrolls and its sums stay in registers; with M = 0, lo, m and the leading dimension
// ia are the run-time values. Columns j0..n, all indices 1-based.

// Calls body(column, lo, m) for the columns j0..n, the column addressed 1-based by row; with
// M > 0, lo and m are the constants LO and M once the body is inlined.
template <int M, int LO, class Real, class Body>
void over_columns(Real* a, long ia, int lo, int m, int j0, int n, Body&& body) {
  if constexpr (M > 0) {
    ia = M;
    lo = LO;
    m = M;
  }
  for (int j = j0; j <= n; ++j) body(a + static_cast<long>(j - 1) * ia - 1, lo, m);
}

// w(i) += A(i,j)^2.
template <class Real, int M, int LO>
void add_squares(
    const Real* __restrict a, long ia, int lo, int m, int j0, int n, Real* __restrict w) {
  over_columns<M, LO>(a, ia, lo, m, j0, n, [w](const Real* col, int first, int last) {
    for (int i = first; i <= last; ++i) w[i - 1] += col[i] * col[i];
  });
}

// w(i) += A(lo-1,j) A(i,j).
template <class Real, int M, int LO>
void add_row_products(
    const Real* __restrict a, long ia, int lo, int m, int j0, int n, Real* __restrict w) {
  over_columns<M, LO>(a, ia, lo, m, j0, n, [w](const Real* col, int first, int last) {
    const Real akj = col[first - 1];
    for (int i = first; i <= last; ++i) w[i - 1] += akj * col[i];
  });
}

// A(i,j) = A(i,j) - w(i) A(lo-1,j).
template <class Real, int M, int LO>
void subtract_row_multiples(
    Real* __restrict a, long ia, int lo, int m, int j0, int n, const Real* __restrict w) {
  over_columns<M, LO>(a, ia, lo, m, j0, n, [w](Real* col, int first, int last) {
    const Real akj = col[first - 1];
    for (int i = first; i <= last; ++i) col[i] = col[i] - w[i - 1] * akj;
  });
}

// With k = lo-1: A(k,j) = (-wk A(k,j) - sum over i of A(i,k) A(i,j)) / A(k,k), the terms taken
// off in turn. Column k itself is not among the columns j.
template <class Real, int M, int LO>
void solve_row(Real* __restrict a, long ia, int lo, int m, int j0, int n, Real wk) {
  const int k = (M > 0 ? LO : lo) - 1;
  const Real* const colk = a + static_cast<long>(k - 1) * (M > 0 ? M : ia) - 1;
  const Real akk = colk[k];
  // Column k's rows below k, copied so that they stay in registers.
  Real aik[M > 0 ? M + 1 : 1];
  if constexpr (M > 0) {
    for (int i = LO; i <= M; ++i) aik[i] = colk[i];
  }
  over_columns<M, LO>(a, ia, lo, m, j0, n, [&](Real* col, int first, int last) {
    Real t = -wk * col[k];
    for (int i = first; i <= last; ++i) t -= (M > 0 ? aik[i] : colk[i]) * col[i];
    col[k] = t / akk;
  });
}

// The reduction for M rows, stored without gaps (leading dimension M), when M is fixed (so that
// every loop over the rows has a compile-time bound), or for m rows with leading dimension
// ia_given when M = 0.
template <class Real, int M>
void ftmb11_rows(int m_given, int n, Real a[], int ia_given, Real w[]) {
  const int m = M > 0 ? M : m_given;
  const long ia = M > 0 ? M : ia_given;
  auto A = [=](int i, int j) -> Real& { return a[static_cast<long>(j - 1) * ia + (i - 1)]; };
  auto W = [w](int k) -> Real& { return w[k - 1]; };
  auto order = [](Real v) { return static_cast<int>(v); };
  const Real zero = 0;
  const Real half = static_cast<Real>(0.5f);
  const Real one = 1;

  for (int i = 1; i <= m; ++i) W(m + i) = static_cast<Real>(i) + half;
  for (int j = 1; j <= n; ++j) W(2 * m + j) = static_cast<Real>(j) + half;

  for (int k = 1;; ++k) {
    // Row of largest norm over the remaining columns; the first of equals wins. W(k..m) are
    // free until this step's reflection is stored and hold the row sums meanwhile.
    for (int i = k; i <= m; ++i) W(i) = zero;
    with_fixed_count<M>(
        k, [&](auto lo) { add_squares<Real, M, decltype(lo)::value>(a, ia, k, m, k, n, w); });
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
    // Largest element of that row onto the diagonal, and the row's squared norm.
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
    // Reflect the remaining rows: t(i) = W(k) A(i,k) + sum over j of A(k,j) A(i,j), held in the
    // still free W(i), then row i -= t(i) times the reflection.
    for (int i = k + 1; i <= m; ++i) W(i) = W(k) * A(i, k);
    with_fixed_count<M>(k + 1, [&](auto lo) {
      add_row_products<Real, M, decltype(lo)::value>(a, ia, k + 1, m, k + 1, n, w);
    });
    for (int i = k + 1; i <= m; ++i) A(i, k) = A(i, k) - W(i) * W(k);
    with_fixed_count<M>(k + 1, [&](auto lo) {
      subtract_row_multiples<Real, M, decltype(lo)::value>(a, ia, k + 1, m, k + 1, n, w);
    });
  }

  // Back-substitution, last row first.
  {
    const Real s = W(m) / A(m, m);
    for (int j = m + 1; j <= n; ++j) A(m, j) = -s * A(m, j);
    A(m, m) = one / A(m, m) - s * W(m);
  }
  for (int k = m - 1; k >= 1; --k) {
    // t(i) = sum over j of A(k,j) A(i,j) for the rows below, in W(i) (free: the previous step
    // has used them), row i -= t(i) times row k, and then W(i) = -t(i) W(k).
    for (int i = k + 1; i <= m; ++i) W(i) = zero;
    with_fixed_count<M>(k + 1, [&](auto lo) {
      add_row_products<Real, M, decltype(lo)::value>(a, ia, k + 1, m, k + 1, n, w);
      subtract_row_multiples<Real, M, decltype(lo)::value>(a, ia, k + 1, m, k + 1, n, w);
    });
    for (int i = k + 1; i <= m; ++i) W(i) = -W(i) * W(k);
    with_fixed_count<M>(k + 1, [&](auto lo) {
      solve_row<Real, M, decltype(lo)::value>(a, ia, k + 1, m, k + 1, n, W(k));
    });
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

}  // namespace

template <class Real>
void ftmb11(int m, int n, Real a[], int ia, Real w[]) {
  // The row counts up to the largest fixed one, stored without gaps, have an instance each.
  if (ia != m) return ftmb11_rows<Real, 0>(m, n, a, ia, w);
  with_fixed_count<kLargestFixedCount>(
      m, [&](auto rows) { ftmb11_rows<Real, decltype(rows)::value>(m, n, a, ia, w); });
}

template void ftmb11<float>(int, int, float[], int, float[]);
template void ftmb11<double>(int, int, double[], int, double[]);

}  // namespace fitpkg
