// The generalised inverse against its defining products, on small matrices with known results.
#include "engine/generalised_inverse.h"

#include <gtest/gtest.h>

#include <vector>

namespace fitpkg {
namespace {

// Column-major M x N matrix with leading dimension M.
struct Mat {
  int m, n;
  std::vector<float> a;
  float& operator()(int i, int j) { return a[static_cast<std::size_t>(j * m + i)]; }
};

Mat inverted(Mat a) {
  std::vector<float> w(static_cast<std::size_t>(2 * a.m + a.n));
  ftmb11(a.m, a.n, a.a.data(), a.m, w.data());
  return a;
}

TEST(GeneralisedInverse, OneByOneIsTheReciprocal) {
  for (float v : {4.0f, -0.5f, 3.0e-3f}) {
    Mat r = inverted({1, 1, {v}});
    EXPECT_FLOAT_EQ(r(0, 0), 1.0f / v) << v;
  }
}

TEST(GeneralisedInverse, RowVectorIsDividedByItsSquaredNorm) {
  Mat r = inverted({1, 2, {3.0f, 4.0f}});
  EXPECT_FLOAT_EQ(r(0, 0), 0.12f);
  EXPECT_FLOAT_EQ(r(0, 1), 0.16f);
}

// (A A^T)^-1 A, formed in double for comparison.
Mat reference(Mat a) {
  // Only 2 x N here.
  double s00 = 0, s01 = 0, s11 = 0;
  for (int j = 0; j < a.n; ++j) {
    s00 += double(a(0, j)) * a(0, j);
    s01 += double(a(0, j)) * a(1, j);
    s11 += double(a(1, j)) * a(1, j);
  }
  const double det = s00 * s11 - s01 * s01;
  Mat r = a;
  for (int j = 0; j < a.n; ++j) {
    r(0, j) = float((s11 * a(0, j) - s01 * a(1, j)) / det);
    r(1, j) = float((-s01 * a(0, j) + s00 * a(1, j)) / det);
  }
  return r;
}

TEST(GeneralisedInverse, PivotedRowsAndColumnsComeBackInPlace) {
  // Row 2 has the larger norm and its largest element in column 3: both orders are exchanged
  // during the reduction and must be undone.
  Mat a{2, 3, {1.0f, 2.0f, 0.5f, -1.0f, 0.25f, 6.0f}};
  const Mat want = reference(a);
  const Mat got = inverted(a);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got.a[j * 2 + i], want.a[j * 2 + i], 1e-6) << i << j;
  }
}

TEST(GeneralisedInverse, AugmentedJacobianGivesTheDampedNormalEquations) {
  // A = [J^T | lambda I] for a 4 x 2 Jacobian J: the result G (2 x 6) satisfies
  // G [J; lambda I] = I and G [f; 0] = (J^T J + lambda^2 I)^-1 J^T f.
  const float jac[4][2] = {{1.0f, 0.5f}, {2.0f, -1.0f}, {0.0f, 3.0f}, {1.5f, 1.0f}};
  const float lam = 0.1f;
  Mat a{2, 6, std::vector<float>(12, 0.0f)};
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 2; ++i) a(i, j) = jac[j][i];
  }
  a(0, 4) = lam;
  a(1, 5) = lam;
  Mat g = inverted(a);
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 2; ++k) {
      double s = 0;
      for (int j = 0; j < 4; ++j) s += double(g(i, j)) * jac[j][k];
      s += double(g(i, 4 + k)) * lam;
      EXPECT_NEAR(s, i == k ? 1.0 : 0.0, 1e-5) << i << k;
    }
  }
  const double f[4] = {1.0, -2.0, 0.5, 3.0};
  double n00 = lam * lam, n01 = 0, n11 = lam * lam, b0 = 0, b1 = 0;
  for (int j = 0; j < 4; ++j) {
    n00 += double(jac[j][0]) * jac[j][0];
    n01 += double(jac[j][0]) * jac[j][1];
    n11 += double(jac[j][1]) * jac[j][1];
    b0 += jac[j][0] * f[j];
    b1 += jac[j][1] * f[j];
  }
  const double det = n00 * n11 - n01 * n01;
  const double want[2] = {(n11 * b0 - n01 * b1) / det, (-n01 * b0 + n00 * b1) / det};
  for (int i = 0; i < 2; ++i) {
    double s = 0;
    for (int j = 0; j < 4; ++j) s += double(g(i, j)) * f[j];
    EXPECT_NEAR(s, want[i], 1e-5 * std::abs(want[i]) + 1e-6) << i;
  }
}

}  // namespace
}  // namespace fitpkg
