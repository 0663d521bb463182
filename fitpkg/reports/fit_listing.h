// Command L: the listing of the last fit.
#pragma once

#include <span>

namespace fitpkg {

// Lists the last fit: on the console the parameter table (in pages of 20, pausing for RETURN
// when the screen shares the console), the fit controls, the residual figure, the fitting range
// and the goodness of fit; in the listing file (channel 16, opened by the caller) a page header,
// the same items and the scaled covariance matrix, and with an argument text beginning with F
// the table of the points in use. old holds the parameter values before the last fit.
void ftlist(std::span<const float> old);

}  // namespace fitpkg
