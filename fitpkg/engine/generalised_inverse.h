// The generalised (Moore-Penrose) inverse of a matrix of full row rank, in place.
#pragma once

namespace fitpkg {

// Replaces the M x N matrix A (M <= N, full row rank, column-major with leading dimension ia)
// by the transpose of its generalised inverse, (A A^T)^-1 A, using Householder reflections
// with largest-row and largest-element pivoting. w holds 2M + N values of work space. Single
// precision throughout; no rank test: a zero pivot is not detected.
void ftmb11(int m, int n, float a[], int ia, float w[]);

}  // namespace fitpkg
