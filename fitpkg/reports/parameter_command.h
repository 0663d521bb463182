// Command V: list the parameter table, set a parameter's value and step, or set a fit control.
#pragma once

#include <array>

#include "fitpkg/velmor.h"

namespace fitpkg {

// V n v s with the numbers in cmdval. n <= 0 lists every parameter (value, old value, step,
// % deviation), the fit controls and the fitting range; 1 <= n <= npar sets par(n) = v and,
// unless s < -npar (a tie to a parameter that does not exist), step(n) = s; n = 100, 200 or 300
// with v > 0 sets the maximum step, the accuracy or the substep. Anything else does nothing.
// old holds the values before the last fit.
void ftvals(int npar,
            const std::array<Text<8>, kMaxPar>& parnam,
            std::array<float, kMaxPar>& par,
            std::array<float, kMaxPar>& step,
            const std::array<float, kMaxPar>& old);

// The console lines of the points in use and the fitting ranges, shown by V and L.
void write_range_summary(int unit);

}  // namespace fitpkg
