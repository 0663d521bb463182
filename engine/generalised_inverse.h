// The generalised (Moore-Penrose) inverse of a matrix of full row rank, in place.
#pragma once

namespace fitpkg {

// Replaces the M x N matrix A (M <= N, full row rank, column-major with leading dimension ia)
// by the transpose of its generalised inverse, (A A^T)^-1 A, using Householder reflections
// with largest-row and largest-element pivoting. w holds 2M + N values of work space. All
// arithmetic is in Real (float for the package, double for the double-precision engine); no
// rank test: a zero pivot is not detected.
template <class Real>
void ftmb11(int m, int n, Real a[], int ia, Real w[]);

extern template void ftmb11<float>(int, int, float[], int, float[]);
extern template void ftmb11<double>(int, int, double[], int, double[]);

}  // namespace fitpkg
