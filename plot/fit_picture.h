// A picture of a finished fit: the data with the model, its components and its +-1 standard
// deviation band above, the residuals on their own axis below; drawn on the device in use or
// written to one file. And the overview of a series of fits: each parameter against the file.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace plot {

// One component of the model (a peak of the formula) as a curve on the picture's grid curve_x,
// the background included when the model has one.
struct ComponentCurve {
  std::string name;       // e.g. "gauss 1"; not drawn, for traces and tests
  std::vector<double> y;  // on curve_x
};

struct FitPicture {
  std::vector<double> x, y, e;           // the points (e empty: no errors)
  std::vector<char> in_use;              // per point: fitted (1) or outside the fitted ranges (0)
  std::vector<double> curve_x, curve_y;  // the model as a line, on a fine grid over the x range
  // The model -+ one standard deviation on curve_x (empty: no band, e.g. no covariance).
  std::vector<double> band_low, band_high;
  std::vector<double> background;                 // on curve_x; empty when the model has none
  std::vector<ComponentCurve> components;         // one per peak of the model; may be empty
  std::vector<std::pair<double, double>> ranges;  // the fitted x ranges (none: every point)
  std::vector<double> residual;     // per point: (y - model)/e with errors, y - model without
  bool residuals_weighted = false;  // which of the two residual kinds
  std::string title;                // e.g. the data file's name
  std::string subtitle;             // e.g. the verdict's first line
  std::string x_label = "x", y_label = "y";
};

// Draws pic on the device that is selected now, on a new page (the first page of a device just
// opened; the next page of a file; a cleared picture in a window that stays open), buffered so
// that a window shows it whole. The colour indices 16 and up that the picture uses are set here;
// the device stays open and selected.
void draw_fit_picture(const FitPicture& pic);

// Draws pic into path; the file type comes from the extension (.pdf, .png, .svg in any case;
// anything else is refused). The picture is drawn under a temporary name in the same directory
// and renamed over path only when complete, so a plot that cannot be written completely (full
// disk, a file-size limit, an unwritable directory) leaves no partial file, no temporary file and
// any earlier file at path as it was; it then returns false with one line in error naming path
// and the reason. The device is opened and closed within the call; a device selected before is
// selected again after.
bool write_fit_picture(const FitPicture& pic, const std::string& path, std::string& error);

// The fitted values of one parameter over a series of fits, one per file in the order given.
struct ParameterSeries {
  std::string name;
  std::vector<double> value, error;  // per file; NaN where the file gave no value or no error
};

// Writes the overview of a series of fits to path (a .pdf, .png or .svg as for a picture): one
// panel per parameter, its value with error bars against the file's index (1, 2, ...), as many
// panels to a page as fit well and further pages as needed (a PNG or SVG holds one page:
// panels are then shared out over the one page). Atomic as write_fit_picture; false with one
// line in error.
bool write_parameter_overview(const std::vector<ParameterSeries>& series,
                              const std::string& title,
                              const std::string& path,
                              std::string& error);

}  // namespace plot
