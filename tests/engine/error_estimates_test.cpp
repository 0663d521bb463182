// Error estimates and correlations from the inverse the minimiser leaves behind.
#include "engine/error_estimates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/minimiser.h"

namespace fitpkg {
namespace {

// Fits f = A x - b with ftva05 and returns the estimates of ftserr and covnor.
struct Estimates {
  std::vector<float> x, verr, covm, corr;
  float ss = 0.0f;
};
Estimates fit_linear(int m, int n, const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> f(static_cast<std::size_t>(m)), x(static_cast<std::size_t>(n), 1.0f);
  std::vector<float> w(static_cast<std::size_t>(va05_work_size(m, n)));
  auto lin = [&](int mm, int nn, float ff[], const float xx[]) {
    for (int j = 0; j < mm; ++j) {
      float s = -b[static_cast<std::size_t>(j)];
      for (int i = 0; i < nn; ++i) s += a[static_cast<std::size_t>(j * nn + i)] * xx[i];
      ff[j] = s;
    }
  };
  int prlev = 0;
  ftva05(m, n, f.data(), x.data(), 0.01f, 100.0f, 1e-8f, 500, prlev, w, lin, 16);
  Estimates e;
  e.x = x;
  e.verr.resize(static_cast<std::size_t>(n));
  e.covm.resize(static_cast<std::size_t>(n * n));
  ftserr(m, n, f.data(), x.data(), w.data(), e.ss, e.covm.data(), e.verr.data());
  e.corr = e.covm;
  covnor(e.corr.data(), n);
  return e;
}

TEST(ErrorEstimates, OrthogonalColumnsGiveTextbookErrorsAndNoCorrelation) {
  // Columns (1,1,1,1,1,1) and (-5,-3,-1,1,3,5) are orthogonal: (A^T A)^-1 = diag(1/6, 1/70).
  const int m = 6;
  std::vector<float> a, b = {2.1f, 2.9f, 4.2f, 4.8f, 6.1f, 6.9f};
  for (int j = 0; j < m; ++j) {
    a.push_back(1.0f);
    a.push_back(static_cast<float>(2 * j - 5));
  }
  const Estimates e = fit_linear(m, 2, a, b);
  double ss = 0;  // sum of squares at the exact least-squares solution
  const double c0 = (2.1 + 2.9 + 4.2 + 4.8 + 6.1 + 6.9) / 6.0;
  double c1 = 0;
  for (int j = 0; j < m; ++j) c1 += (2 * j - 5) * double(b[static_cast<std::size_t>(j)]) / 70.0;
  for (int j = 0; j < m; ++j) {
    const double r = c0 + c1 * (2 * j - 5) - b[static_cast<std::size_t>(j)];
    ss += r * r;
  }
  EXPECT_NEAR(e.x[0], c0, 1e-4);
  EXPECT_NEAR(e.x[1], c1, 1e-4);
  EXPECT_NEAR(e.ss, ss, 1e-4);
  const double s2 = ss / (m - 2);
  EXPECT_NEAR(e.verr[0], std::sqrt(s2 / 6.0) / c0, 1e-3 * std::sqrt(s2 / 6.0) / c0);
  EXPECT_NEAR(e.verr[1], std::sqrt(s2 / 70.0) / c1, 1e-3 * std::sqrt(s2 / 70.0) / c1);
  EXPECT_FLOAT_EQ(e.corr[0], 100.0f);
  EXPECT_FLOAT_EQ(e.corr[3], 100.0f);
  EXPECT_NEAR(e.corr[1], 0.0f, 0.1f);
  EXPECT_NEAR(e.corr[2], 0.0f, 0.1f);
}

TEST(ErrorEstimates, OneVariableHasTheSingleCorrelationHundred) {
  const Estimates e = fit_linear(3, 1, {1.0f, 2.0f, 3.0f}, {1.1f, 1.9f, 3.2f});
  EXPECT_FLOAT_EQ(e.corr[0], 100.0f);
  EXPECT_GT(e.verr[0], 0.0f);
}

TEST(ErrorEstimates, CorrelationOfDependentColumnsAndNonPositiveDiagonals) {
  // covnor alone: a packed 3 x 3 matrix whose third diagonal is 0 is only scaled by 100 there.
  float c[9] = {4.0f, 2.0f, 1.0f, 2.0f, 9.0f, 3.0f, 1.0f, 3.0f, 0.0f};
  covnor(c, 3);
  EXPECT_FLOAT_EQ(c[0], 100.0f);
  EXPECT_FLOAT_EQ(c[4], 100.0f);
  EXPECT_NEAR(c[1], 100.0f * 2.0f / 6.0f, 1e-4f);  // (2,1): 2/sqrt(4*9)
  EXPECT_NEAR(c[3], 100.0f * 2.0f / 6.0f, 1e-4f);
  EXPECT_NEAR(c[2], 100.0f * 1.0f / 2.0f, 1e-4f);  // (3,1) divided by sqrt(4) only
  EXPECT_NEAR(c[7], 100.0f * 3.0f / 3.0f, 1e-4f);  // (2,3) divided by sqrt(9) only
  EXPECT_FLOAT_EQ(c[8], 0.0f);
}

}  // namespace
}  // namespace fitpkg
