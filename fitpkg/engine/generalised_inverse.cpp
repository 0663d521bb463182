// ftmb11: the generalised inverse of a full-row-rank matrix by Householder reduction.
#include "fitpkg/engine/generalised_inverse.h"

#include <cmath>
#include <utility>

namespace fitpkg {

// The reduction works row by row: each step picks the remaining row of largest norm, brings its
// largest element onto the diagonal, and reflects that row onto its diagonal element, leaving a
// lower-triangular factor L with the reflections stored beside it. Back-substitution then builds
// the result in place, last row first, and the recorded row and column orders are undone. Indices
// are 1-based as in the description of the matrix; the pivot orders are kept as i + 0.5 so that
// they survive in the real work array.
void ftmb11(int m, int n, float a[], int ia, float w[]) {
  auto A = [a, ia](int i, int j) -> float& { return a[static_cast<long>(j - 1) * ia + (i - 1)]; };
  auto W = [w](int k) -> float& { return w[k - 1]; };
  auto order = [](float v) { return static_cast<int>(v); };

  for (int i = 1; i <= m; ++i) W(m + i) = static_cast<float>(i) + 0.5f;
  for (int j = 1; j <= n; ++j) W(2 * m + j) = static_cast<float>(j) + 0.5f;

  for (int k = 1;; ++k) {
    // Row of largest norm over the remaining columns; the first of equals wins.
    float best = 0.0f;
    int r = k;
    for (int i = k; i <= m; ++i) {
      float s = 0.0f;
      for (int j = k; j <= n; ++j) s += A(i, j) * A(i, j);
      if (s > best) {
        best = s;
        r = i;
      }
    }
    if (r != k) {
      std::swap(W(m + k), W(m + r));
      for (int j = 1; j <= n; ++j) std::swap(A(k, j), A(r, j));
    }
    // Largest element of that row onto the diagonal, and the row's squared norm.
    best = 0.0f;
    int c = k;
    float sigsq = 0.0f;
    for (int j = k; j <= n; ++j) {
      const float v = std::fabs(A(k, j));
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
    const float sigma = std::sqrt(sigsq);
    const float akk = A(k, k);
    const float beta = std::sqrt(sigsq + std::fabs(akk) * sigma);
    if (akk >= 0.0f) {
      W(k) = (std::fabs(akk) + sigma) / beta;
      A(k, k) = -sigma;
    } else {
      W(k) = -((std::fabs(akk) + sigma) / beta);
      A(k, k) = sigma;
    }
    if (k + 1 > n) break;
    for (int j = k + 1; j <= n; ++j) A(k, j) = A(k, j) / beta;
    if (k + 1 > m) break;
    for (int i = k + 1; i <= m; ++i) {
      float t = W(k) * A(i, k);
      for (int j = k + 1; j <= n; ++j) t += A(k, j) * A(i, j);
      A(i, k) = A(i, k) - t * W(k);
      for (int j = k + 1; j <= n; ++j) A(i, j) = A(i, j) - t * A(k, j);
    }
  }

  // Back-substitution, last row first.
  {
    const float s = W(m) / A(m, m);
    for (int j = m + 1; j <= n; ++j) A(m, j) = -s * A(m, j);
    A(m, m) = 1.0f / A(m, m) - s * W(m);
  }
  for (int k = m - 1; k >= 1; --k) {
    for (int i = k + 1; i <= m; ++i) {
      float t = 0.0f;
      for (int j = k + 1; j <= n; ++j) t += A(k, j) * A(i, j);
      for (int j = k + 1; j <= n; ++j) A(i, j) = A(i, j) - t * A(k, j);
      W(i) = -t * W(k);
    }
    for (int j = k + 1; j <= n; ++j) {
      float t = -W(k) * A(k, j);
      for (int i = k + 1; i <= m; ++i) t -= A(i, k) * A(i, j);
      A(k, j) = t / A(k, k);
    }
    float t = 1.0f - W(k) * W(k);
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

}  // namespace fitpkg
