// Command O and the range filter that selects the points in use.
#pragma once

namespace fitpkg {

// Command O: checks the three (low, high) pairs typed in cmdval(1..6) and, when all active ones
// increase, stores them and runs the range filter. A bad pair changes nothing.
void ftonly();

// The range filter: copies the points read that lie in the fitting ranges (all of them when no
// range is active) and whose x, y and error are finite into the points in use, reports their
// count (and, when there are any, the count left out as not finite) unless quiet, lays out the
// model-curve positions outside the fitted region and sets ifirst, ilast and nfit.
void ftlimt(const float xread[],
            const float yread[],
            const float eread[],
            int nobs,
            float xuse[],
            float yuse[],
            float yerror[],
            int& nfit);

}  // namespace fitpkg
