// A picture of a finished fit written to one file: data and model above, residuals below.
#pragma once

#include <string>
#include <vector>

namespace plot {

struct FitPicture {
  std::vector<double> x, y, e;           // the points (e empty: no errors)
  std::vector<char> in_use;              // per point: fitted (1) or outside the fitted ranges (0)
  std::vector<double> curve_x, curve_y;  // the model as a line, on a fine grid over the x range
  std::vector<double> residual;          // per point: (y - model)/e with errors, y - model without
  bool residuals_weighted = false;       // which of the two residual kinds
  std::string title;                     // e.g. the data file's name
  std::string subtitle;                  // e.g. the verdict's first line
  std::string x_label = "x", y_label = "y";
};

// Draws pic into path; the file type comes from the extension (.pdf, .png, .svg in any case;
// anything else is refused). The picture is drawn under a temporary name in the same directory
// and renamed over path only when complete, so a plot that cannot be written completely (full
// disk, a file-size limit, an unwritable directory) leaves no partial file, no temporary file and
// any earlier file at path as it was; it then returns false with one line in error naming path
// and the reason. The device is opened and closed within the call; a device selected before is
// selected again after.
bool write_fit_picture(const FitPicture& pic, const std::string& path, std::string& error);

}  // namespace plot
