// Checks on a picture of krel's fit of the example spectrum drawn while fitting: the bundle of
// trial curves over the data, the column of residual figures right of the frame, the fit number
// below it and the residual curve around 80 per cent of the frame's height.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/plot/plot_fixtures.h"

namespace fit_picture {

// Commands up to the fit: read the example spectrum (copied in as peak.dat), plot limits x -2..2
// and y 0..80, and a start near the peak (CENTRE, SIGMA, FLAT BAK, SLOPE, HEIGHT, all free).
std::string commands_before_fit();

// Parameter values of the last parameter table on the console; empty when there is none.
std::vector<float> last_parameter_values(const std::string& console, int npar);

// Where the plotting surface lies in the picture: normalised device coordinates 0..1 span these
// pixel bounds (the whole page of a PostScript render; the window less its margin).
struct Surface {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// Expects on the picture, with the frame at 0.15..0.85 by 0.1..0.8 of the surface and the window
// -2..2 by 0..80: several trial curves crossing every gap between markers of the peak region;
// RESIDUAL and one figure per evaluation as text lines right of the frame, the first at 0.94 of
// the frame's height and each next 0.03 lower; "FIT #" below the box from its left edge; and the
// residual curve through 64 + model - data at every point, the model taken from `par`.
void expect_fit_drawn(const plot_testing::Picture& p,
                      const Surface& s,
                      const std::vector<float>& par,
                      int evaluations,
                      const std::filesystem::path& data_file);

}  // namespace fit_picture
