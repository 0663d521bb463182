// ftserr and covnor: relative errors and correlations of the free variables after a fit.
#include "fitpkg/engine/error_estimates.h"

#include <cmath>

namespace fitpkg {

void ftserr(int m,
            int n,
            const float f[],
            const float x[],
            const float w[],
            float& ss,
            float covm[],
            float verr[]) {
  const long base = static_cast<long>(m) * n;  // G(i,k) at base + (k-1) n + (i-1)
  ss = 0.0f;
  for (int j = 0; j < m; ++j) ss += f[j] * f[j];
  for (int i = 0; i < n; ++i) {
    for (int l = 0; l < n; ++l) {
      float c = 0.0f;
      for (int k = 0; k < m; ++k)
        c += w[base + static_cast<long>(k) * n + i] * w[base + static_cast<long>(k) * n + l];
      // Dividing by both variables makes the figure independent of how they were scaled.
      covm[l * n + i] = c / (x[i] * x[l]);
    }
  }
  const float dof = static_cast<float>(m - n);
  for (int i = 0; i < n; ++i) verr[i] = std::sqrt(covm[i * n + i] * ss / dof);
}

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
