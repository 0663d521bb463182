// The data and fit plot: frames scaled to points or limits, markers, lines and error bars.
#pragma once

#include <string_view>

namespace plot {

// Draws on the selected device. mode >= 0 starts a new page with a frame (mode 0: from the
// limits (x[0],x[1]),(y[0],y[1]) when n <= 2, else from the extremes of the points); 1..99 then
// draws markers of that number, >= 100 a polyline in line style mode/100. Negative modes draw into
// the existing frame. ierrb non-zero adds vertical error bars of half-length e to markers.
// Returns false when the frame's limits are impossible: the range check has written its
// diagnostic record and nothing was drawn; the caller decides whether to stop.
bool rsplt(const float x[], const float y[], const float e[], int n, int mode, int ierrb,
           std::string_view xlab, std::string_view ylab, std::string_view title);

// Range check of a frame: true when smi < sma; otherwise writes the diagnostic record with dim.
bool tdlmr(float smi, float sma, float dim);

}  // namespace plot
