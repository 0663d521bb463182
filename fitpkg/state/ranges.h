// Rules on the fitting ranges shared by the range filter and the plot scale commands.
#pragma once

namespace fitpkg {

struct Fitlim;

// True when x lies inside at least one active (low, high) pair of the fitting ranges, bounds
// included; a pair whose values are both 0 is inactive.
bool in_active_range(const Fitlim& fitlim, float x);

// Lays out the model-curve positions: 200 steps of (plim(2) - plim(1)) / 202 from plim(1); a
// position is kept when a range is in use and it lies in none, or when it lies outside the data's
// x span. Writes xext and next of the shared state.
void build_curve_grid();

}  // namespace fitpkg
