// The derivative-free least-squares minimiser ftva05: a trust-region hybrid of Marquardt and
// steepest-descent steps on a difference Jacobian kept up to date by rank-one corrections.
//
// Contract.
//  - m residuals of n variables, m > n >= 1. The residual function writes f[0..m-1] for the
//    point x[0..n-1]; ftva05 hands it its own f and x arrays, which it also uses as scratch
//    between evaluations.
//  - On entry x is the starting point. On return x is the best point found and f its residuals.
//  - dstep is the difference step of the Jacobian and of the independence steps; dmax the
//    longest step allowed; acc the absolute accuracy: the iteration ends when the sum of squares
//    is at most acc or cannot be reduced by more than acc; maxcall limits the evaluations (at
//    least n + 1 are always made: the start and one difference step per variable).
//  - prlev is the print level of the report written to `report_unit` (0: none). When it was 0
//    on entry it returns the end state: 0 done, 1 no decrease, 2 evaluation limit, 3 a residual
//    function that returned a sum of squares that is not finite (the best finite point is
//    returned), 4 stopped on request. A non-zero prlev is returned unchanged.
//  - w is the work space, at least va05_work_size(m, n) values. On return it holds the latest
//    Jacobian (w[0..m*n-1], J(j,i) at j*n + i, 0-based) and, from w[m*n] on, the generalised
//    inverse G of [J; lambda I] (G(i,k) at m*n + k*n + i), which the error estimates read.
//  - stop, when given, is asked before every evaluation after the first: true ends the run at
//    once, like the evaluation limit, with the best point so far (prlev returns 4 when it was 0).
//  - Nothing is allocated; all arithmetic is in the real type of f and x, in the order of the
//    steps. The package runs it in single precision (float); the double instance is the same
//    method for programs that call the engine directly (engine/least_squares.h).
#pragma once

#include <span>
#include <type_traits>

#include "engine/residual_fn.h"

namespace fitpkg {

// Values of work space that a fit of m residuals and n variables needs.
constexpr long va05_work_size(long m, long n) { return 2 * m * n + 2 * n * n + 5 * n + 2 * m; }

enum class Va05End { kDone, kNoDecrease, kLimit, kNonFinite, kStopped };

// Asked before each evaluation: true stops the run (an interrupt by the user).
using StopCheck = bool (*)();

template <class Real>
struct BasicVa05Result {
  Va05End end = Va05End::kDone;
  int ncall = 0;                // residual evaluations made
  bool have_best = false;       // a point with a finite sum of squares was found
  bool inverse_formed = false;  // the work space holds a Jacobian and its inverse
  Real sbest = -1;              // sum of squares at the best point; -1 when none
};
using Va05Result = BasicVa05Result<float>;

// The real type is that of f and x; the other arguments take it from them, so a call with a
// float array and a lambda reads as it did before the method had a double instance.
template <class Real>
BasicVa05Result<Real> ftva05(int m,
                             int n,
                             Real f[],
                             Real x[],
                             std::type_identity_t<Real> dstep,
                             std::type_identity_t<Real> dmax,
                             std::type_identity_t<Real> acc,
                             int maxcall,
                             int& prlev,
                             std::type_identity_t<std::span<Real>> w,
                             std::type_identity_t<BasicResidualFn<Real>> calfun,
                             int report_unit,
                             StopCheck stop = nullptr);

// The same iteration always through its instance for any variable count, the one ftva05 runs
// above kLargestFixedCount (engine/fixed_count.h): the tests and the engine benchmark compare
// it with the fixed-count instances at the small counts. Same contract and results as ftva05.
template <class Real>
BasicVa05Result<Real> ftva05_any_count(int m,
                                       int n,
                                       Real f[],
                                       Real x[],
                                       std::type_identity_t<Real> dstep,
                                       std::type_identity_t<Real> dmax,
                                       std::type_identity_t<Real> acc,
                                       int maxcall,
                                       int& prlev,
                                       std::type_identity_t<std::span<Real>> w,
                                       std::type_identity_t<BasicResidualFn<Real>> calfun,
                                       int report_unit,
                                       StopCheck stop = nullptr);

extern template Va05Result ftva05<float>(int,
                                         int,
                                         float[],
                                         float[],
                                         float,
                                         float,
                                         float,
                                         int,
                                         int&,
                                         std::span<float>,
                                         BasicResidualFn<float>,
                                         int,
                                         StopCheck);
extern template BasicVa05Result<double> ftva05<double>(int,
                                                       int,
                                                       double[],
                                                       double[],
                                                       double,
                                                       double,
                                                       double,
                                                       int,
                                                       int&,
                                                       std::span<double>,
                                                       BasicResidualFn<double>,
                                                       int,
                                                       StopCheck);

extern template Va05Result ftva05_any_count<float>(int,
                                                   int,
                                                   float[],
                                                   float[],
                                                   float,
                                                   float,
                                                   float,
                                                   int,
                                                   int&,
                                                   std::span<float>,
                                                   BasicResidualFn<float>,
                                                   int,
                                                   StopCheck);
extern template BasicVa05Result<double> ftva05_any_count<double>(int,
                                                                 int,
                                                                 double[],
                                                                 double[],
                                                                 double,
                                                                 double,
                                                                 double,
                                                                 int,
                                                                 int&,
                                                                 std::span<double>,
                                                                 BasicResidualFn<double>,
                                                                 int,
                                                                 StopCheck);

}  // namespace fitpkg
