// The readable form of the minimiser ftva05 and of the generalised inverse ftmb11: every step of
// the method as plain loops over 1-based indices, with no kernels, no fixed-count instances and
// no products formed ahead of the step that uses them. The engine's tests run every fit through
// both forms and require the same iterates, evaluation counts and final bits, so that the fast
// kernels of engine/minimiser_kernels.h stay a faithful rewriting of these loops.
//
// Both forms add every sum's terms in the same order, so they agree bit for bit at any -O level
// as long as no contraction or reassociation is allowed (-ffp-contract=off, no fast math).
#pragma once

#include <span>

#include "engine/minimiser.h"
#include "engine/residual_fn.h"

namespace fitpkg::reference {

// ftva05 with the engine's contract (engine/minimiser.h) less the report and the stop check:
// m residuals of n variables, x the start on entry and the best point on return, f its
// residuals, w at least va05_work_size(m, n) values laid out as the engine lays them out.
template <class Real>
BasicVa05Result<Real> ftva05(int m,
                             int n,
                             Real f[],
                             Real x[],
                             Real dstep,
                             Real dmax,
                             Real acc,
                             int maxcall,
                             std::span<Real> w,
                             BasicResidualFn<Real> calfun);

// ftmb11 with the engine's contract (engine/generalised_inverse.h).
template <class Real>
void ftmb11(int m, int n, Real a[], int ia, Real w[]);

}  // namespace fitpkg::reference
