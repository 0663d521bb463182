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
//  - Nothing is allocated; all arithmetic is single precision, in the order of the steps.
#pragma once

#include <span>

#include "fitpkg/engine/residual_fn.h"

namespace fitpkg {

// Values of work space that a fit of m residuals and n variables needs.
constexpr long va05_work_size(long m, long n) { return 2 * m * n + 2 * n * n + 5 * n + 2 * m; }

enum class Va05End { kDone, kNoDecrease, kLimit, kNonFinite, kStopped };

// Asked before each evaluation: true stops the run (an interrupt by the user).
using StopCheck = bool (*)();

struct Va05Result {
  Va05End end = Va05End::kDone;
  int ncall = 0;                // residual evaluations made
  bool have_best = false;       // a point with a finite sum of squares was found
  bool inverse_formed = false;  // the work space holds a Jacobian and its inverse
  float sbest = -1.0f;          // sum of squares at the best point; -1 when none
};

Va05Result ftva05(int m,
                  int n,
                  float f[],
                  float x[],
                  float dstep,
                  float dmax,
                  float acc,
                  int maxcall,
                  int& prlev,
                  std::span<float> w,
                  ResidualFn calfun,
                  int report_unit,
                  StopCheck stop = nullptr);

}  // namespace fitpkg
