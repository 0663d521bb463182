// The fit core's inner loops over the points, vectorised by hand in lanes of four doubles.
#include "fitcore/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace fitcore::internal {

namespace {

typedef double Lanes __attribute__((vector_size(32)));

}  // namespace

// The machines that have them get the wide registers; the lanes compute the same bits either way.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define FITCORE_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define FITCORE_WIDE_CLONES
#endif

FITCORE_WIDE_CLONES
double dot(const double* a, const double* b, int len) {
  Lanes s = {0.0, 0.0, 0.0, 0.0};
  const int len4 = len / 4 * 4;
  for (int k = 0; k < len4; k += 4) {
    Lanes u, v;
    std::memcpy(&u, a + k, sizeof u);
    std::memcpy(&v, b + k, sizeof v);
    s += u * v;
  }
  double d = (s[0] + s[1]) + (s[2] + s[3]);
  for (int k = len4; k < len; ++k) d += a[k] * b[k];
  return d;
}

FITCORE_WIDE_CLONES
void subtract_multiple(double* y, const double* a, double f, int len) {
  const Lanes fl = {f, f, f, f};
  const int len4 = len / 4 * 4;
  for (int k = 0; k < len4; k += 4) {
    Lanes u, v;
    std::memcpy(&u, a + k, sizeof u);
    std::memcpy(&v, y + k, sizeof v);
    v -= fl * u;
    std::memcpy(y + k, &v, sizeof v);
  }
  for (int k = len4; k < len; ++k) y[k] -= f * a[k];
}

FITCORE_WIDE_CLONES
double scale_column(double* col, const double* src, double dp, const double* e, int len) {
  const Lanes dl = {dp, dp, dp, dp};
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  Lanes probe = zero;  // every value times 0 sums to 0 unless one is infinite or NaN
  const int len4 = len / 4 * 4;
  for (int k = 0; k < len4; k += 4) {
    Lanes v;
    std::memcpy(&v, src + k, sizeof v);
    v *= dl;
    if (e != nullptr) {
      Lanes w;
      std::memcpy(&w, e + k, sizeof w);
      v /= w;
    }
    probe += v * zero;
    std::memcpy(col + k, &v, sizeof v);
  }
  double p = (probe[0] + probe[1]) + (probe[2] + probe[3]);
  for (int k = len4; k < len; ++k) {
    col[k] = e != nullptr ? src[k] * dp / e[k] : src[k] * dp;
    p += col[k] * 0.0;
  }
  return p;
}

FITCORE_WIDE_CLONES
double finite_probe(const double* v, int len) {
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  Lanes probe = zero;
  const int len4 = len / 4 * 4;
  for (int k = 0; k < len4; k += 4) {
    Lanes u;
    std::memcpy(&u, v + k, sizeof u);
    probe += u * zero;
  }
  double p = (probe[0] + probe[1]) + (probe[2] + probe[3]);
  for (int k = len4; k < len; ++k) p += v[k] * 0.0;
  return p;
}

// Rows are taken in blocks that stay in the cache; within a block, four columns j share each
// load of column i.
FITCORE_WIDE_CLONES
void normal_equations(int m, int n, const double* jac, const double* f, double* a, double* g) {
  constexpr int kBlock = 512;
  const auto col = [jac, m](int c) { return jac + static_cast<std::size_t>(c) * m; };
  std::fill(a, a + static_cast<std::size_t>(n) * n, 0.0);
  std::fill(g, g + n, 0.0);
  // Column i against the columns c[0..3] over the rows r0 to r1, added to out[0..3].
  auto dots = [](int r0, int r1, const double* ci, const double* const c[4], double* const out[4]) {
    const int r4 = r0 + (r1 - r0) / 4 * 4;
    Lanes s[4] = {};
    for (int k = r0; k < r4; k += 4) {
      Lanes v;
      std::memcpy(&v, ci + k, sizeof v);
      for (int t = 0; t < 4; ++t) {
        Lanes w;
        std::memcpy(&w, c[t] + k, sizeof w);
        s[t] += v * w;
      }
    }
    for (int t = 0; t < 4; ++t) {
      double d = (s[t][0] + s[t][1]) + (s[t][2] + s[t][3]);
      for (int k = r4; k < r1; ++k) d += ci[k] * c[t][k];
      *out[t] += d;
    }
  };
  double spare[4] = {};
  for (int r0 = 0; r0 < m; r0 += kBlock) {
    const int r1 = std::min(m, r0 + kBlock);
    for (int i = 0; i < n; ++i) {
      const double* ci = col(i);
      // The columns i to n - 1 and then f, four at a time; the places past f are spare.
      for (int j = i; j <= n; j += 4) {
        const double* c[4];
        double* out[4];
        for (int t = 0; t < 4; ++t) {
          const int jt = j + t;
          c[t] = jt < n ? col(jt) : f;
          out[t] = jt < n ? a + i + static_cast<std::size_t>(jt) * n : jt == n ? g + i : spare + t;
        }
        dots(r0, r1, ci, c, out);
      }
    }
  }
}

bool normal_cholesky(int n, double* a, double* norms, int* perm, double min_pivot) {
  auto at = [a, n](int i, int j) -> double& {
    return i <= j ? a[i + static_cast<std::size_t>(j) * n] : a[j + static_cast<std::size_t>(i) * n];
  };
  for (int j = 0; j < n; ++j) {
    const double d = at(j, j);
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    norms[j] = std::sqrt(d);
  }
  // The unit diagonal makes the pivot test independent of the parameters' units.
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i <= j; ++i) at(i, j) /= norms[i] * norms[j];
  }
  for (int j = 0; j < n; ++j) perm[j] = j;
  for (int k = 0; k < n; ++k) {
    int best = k;
    for (int j = k + 1; j < n; ++j) {
      if (at(j, j) > at(best, best)) best = j;
    }
    if (best != k) {
      // A symmetric swap of rows and columns k and best: of the remaining matrix and of the
      // rows of R already formed (the rows above k).
      for (int i = 0; i < n; ++i) {
        if (i != k && i != best) std::swap(at(i, k), at(i, best));
      }
      std::swap(at(k, k), at(best, best));
      std::swap(perm[k], perm[best]);
    }
    const double d = at(k, k);
    if (!(d >= min_pivot)) return false;
    const double rkk = std::sqrt(d);
    at(k, k) = rkk;
    for (int j = k + 1; j < n; ++j) at(k, j) /= rkk;
    for (int j = k + 1; j < n; ++j) {
      const double rkj = at(k, j);
      for (int i = k + 1; i <= j; ++i) at(i, j) -= at(k, i) * rkj;
    }
  }
  return true;
}

}  // namespace fitcore::internal
