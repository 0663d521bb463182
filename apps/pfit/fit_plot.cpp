// The picture of one finished fit: the model on a fine grid and the residuals at the points.
#include "apps/pfit/fit_plot.h"

#include <algorithm>
#include <cmath>

#include "fitcore/fit.h"
#include "plot/fit_picture.h"

namespace pfit {

bool write_fit_plot(const FileFit& f,
                    const FormulaModel& formula,
                    const std::string& path,
                    std::string& error) {
  constexpr int kCurvePoints = 1000;
  const fitcore::FitResult& r = f.result;
  std::vector<double> p;
  for (const auto& par : r.parameters) p.push_back(par.value);
  plot::FitPicture pic;
  pic.x = f.data.x;
  pic.y = f.data.y;
  pic.e = f.data.e;
  const auto n = static_cast<int>(pic.x.size());
  std::vector<double> yc(pic.x.size());
  formula.evaluate(p.data(), n, pic.x.data(), yc.data());
  pic.in_use.resize(pic.x.size());
  pic.residual.resize(pic.x.size());
  pic.residuals_weighted = f.data.has_errors();
  for (std::size_t i = 0; i < pic.x.size(); ++i) {
    pic.residual[i] = pic.y[i] - yc[i];
    if (pic.residuals_weighted) pic.residual[i] /= pic.e[i];
  }
  for (std::size_t i = 0; i < pic.x.size(); ++i) {
    pic.in_use[i] = fitcore::in_ranges(pic.x[i], f.ranges) ? 1 : 0;
  }
  if (!pic.x.empty()) {
    const auto [lo, hi] = std::minmax_element(pic.x.begin(), pic.x.end());
    pic.curve_x.resize(kCurvePoints);
    for (int k = 0; k < kCurvePoints; ++k) {
      pic.curve_x[static_cast<std::size_t>(k)] =
          *lo + (*hi - *lo) * static_cast<double>(k) / (kCurvePoints - 1);
    }
    pic.curve_y.resize(kCurvePoints);
    formula.evaluate(p.data(), kCurvePoints, pic.curve_x.data(), pic.curve_y.data());
  }
  pic.title = f.file;
  const std::vector<std::string> verdict = fitcore::verdict_lines(r);
  if (!verdict.empty()) pic.subtitle = verdict.front().substr(1);
  return plot::write_fit_picture(pic, path, error);
}

}  // namespace pfit
