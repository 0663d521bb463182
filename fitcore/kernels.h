// The fit core's inner loops over the points: dot products, updates of a column and the normal
// matrix J^T J. Each sums in a fixed order (four lanes, then the lanes, then the leftover rows),
// so every machine computes the same bits whether the lanes go through one wide register or
// two narrow ones.
#pragma once

namespace fitcore::internal {

// The least pivot of a normal matrix scaled to a unit diagonal that the fit core factors by
// Cholesky: below it (a condition number of J above about 10^4) the rounding of J^T J would
// show in R's digits, and a QR factorisation of J is used instead.
constexpr double kCholeskyPivot = 1e-8;

// sum over k < len of a[k] * b[k].
double dot(const double* a, const double* b, int len);

// y[k] -= f * a[k] for k < len.
void subtract_multiple(double* y, const double* a, double f, int len);

// col[k] = src[k] * dp / e[k] (e null: src[k] * dp) for k < len; col may be src. Returns 0
// when every col[k] is finite, else NaN.
double scale_column(double* col, const double* src, double dp, const double* e, int len);

// 0 when every v[k], k < len, is finite, else NaN.
double finite_probe(const double* v, int len);

// a = J^T J (the upper triangle, by columns: a[i + j n] for i <= j; the rest is 0) and
// g = J^T f, for J m x n by columns.
void normal_equations(int m, int n, const double* jac, const double* f, double* a, double* g);

// The pivoted Cholesky factorisation of a normal matrix A = J^T J scaled to a unit diagonal:
// P^T D^-1 A D^-1 P = R^T R with D = diag(norms), norms[j] = sqrt(A_jj), the norm of column j
// of J. A is held in the upper triangle of a by columns (a[i + j n], i <= j) and replaced by R;
// perm[j] (0-based) is the column of J that became column j. At each step the largest remaining
// diagonal element is the pivot, as the largest remaining column in a QR factorisation with
// column pivoting. False when a column of J is zero or not finite or a pivot falls under
// min_pivot (the scaled matrix is too near singular for the normal equations to keep R's digits).
bool normal_cholesky(int n, double* a, double* norms, int* perm, double min_pivot);

}  // namespace fitcore::internal
