// Error estimates of the free variables from the inverse the minimiser leaves behind.
#pragma once

namespace fitpkg {

// From the m residuals f and the n variables x of the best point, and the first m columns of
// the generalised inverse G that ftva05 left in w (G(i,k) at w[m*n + k*n + i], 0-based): ss =
// the sum of squares of f; covm (packed, leading dimension n) = G G^T scaled by 1/(x(i) x(l));
// verr(i) = sqrt(covm(i,i) ss/(m - n)), the relative standard error of variable i. Needs m > n.
// All arithmetic is in Real, the precision of the minimiser that left w.
template <class Real>
void ftserr(int m,
            int n,
            const Real f[],
            const Real x[],
            const Real w[],
            Real& ss,
            Real covm[],
            Real verr[]);

extern template void ftserr<float>(
    int, int, const float[], const float[], const float[], float&, float[], float[]);
extern template void ftserr<double>(
    int, int, const double[], const double[], const double[], double&, double[], double[]);

// Turns the packed n x n matrix covm into correlations in per cent: rows and columns with a
// positive diagonal are scaled to a unit diagonal, then everything is multiplied by 100.
void covnor(float covm[], int n);

}  // namespace fitpkg
