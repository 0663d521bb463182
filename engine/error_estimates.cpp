// ftserr and covnor: relative errors and correlations of the free variables after a fit.
#include "engine/error_estimates.h"

#include <cmath>

namespace fitpkg {

// G G^T sums over the m columns of G, which are stored one after the other: the n x n sums run
// side by side, column outer, each adding its terms in column order.
template <class Real>
void ftserr(int m,
            int n,
            const Real f[],
            const Real x[],
            const Real w[],
            Real& ss,
            Real covm[],
            Real verr[]) {
  const Real* const g = w + static_cast<long>(m) * n;  // G(i,k) at g[(k-1) n + (i-1)]
  ss = 0;
  for (int j = 0; j < m; ++j) ss += f[j] * f[j];
  for (int k = 0; k < n * n; ++k) covm[k] = 0;
  for (int k = 0; k < m; ++k) {
    const Real* const gk = g + static_cast<long>(k) * n;
    for (int l = 0; l < n; ++l) {
      for (int i = 0; i < n; ++i) covm[l * n + i] += gk[i] * gk[l];
    }
  }
  // Dividing by both variables makes the figure independent of how they were scaled.
  for (int l = 0; l < n; ++l) {
    for (int i = 0; i < n; ++i) covm[l * n + i] = covm[l * n + i] / (x[i] * x[l]);
  }
  const Real dof = static_cast<Real>(m - n);
  for (int i = 0; i < n; ++i) verr[i] = std::sqrt(covm[i * n + i] * ss / dof);
}

template void ftserr<float>(
    int, int, const float[], const float[], const float[], float&, float[], float[]);
template void ftserr<double>(
    int, int, const double[], const double[], const double[], double&, double[], double[]);

void covnor(float covm[], int n) {
  for (int i = 0; i < n; ++i) {
    const float s = std::sqrt(covm[i * n + i]);
    if (s > 0.0f) {
      for (int l = 0; l < n; ++l) covm[l * n + i] = covm[l * n + i] / s;  // row i
      for (int l = 0; l < n; ++l) covm[i * n + l] = covm[i * n + l] / s;  // column i
    }
  }
  for (int k = 0; k < n * n; ++k) covm[k] = covm[k] * 100.0f;
}

}  // namespace fitpkg
