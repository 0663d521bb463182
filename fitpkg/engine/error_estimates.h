// Error estimates of the free variables from the inverse the minimiser leaves behind.
#pragma once

namespace fitpkg {

// From the m residuals f and the n variables x of the best point, and the first m columns of
// the generalised inverse G that ftva05 left in w (G(i,k) at w[m*n + k*n + i], 0-based): ss =
// the sum of squares of f; covm (packed, leading dimension n) = G G^T scaled by 1/(x(i) x(l));
// verr(i) = sqrt(covm(i,i) ss/(m - n)), the relative standard error of variable i. Needs m > n.
void ftserr(int m,
            int n,
            const float f[],
            const float x[],
            const float w[],
            float& ss,
            float covm[],
            float verr[]);

// Turns the packed n x n matrix covm into correlations in per cent: rows and columns with a
// positive diagonal are scaled to a unit diagonal, then everything is multiplied by 100.
void covnor(float covm[], int n);

}  // namespace fitpkg
