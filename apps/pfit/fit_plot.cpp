// The picture of one finished fit: the model and its peaks on a fine grid, the band of the
// model from the covariance, and the residuals at the points.
#include "apps/pfit/fit_plot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "fitcore/fit.h"

namespace pfit {

namespace {

constexpr int kCurvePoints = 1000;

// The formula at p over the points x.
std::vector<double> values(const FormulaModel& formula,
                           const std::vector<double>& p,
                           const std::vector<double>& x) {
  std::vector<double> y(x.size());
  formula.evaluate(p.data(), static_cast<int>(x.size()), x.data(), y.data());
  return y;
}

// The +-1 standard deviation band of the model on the grid x: var = g^T C g over the free
// parameters not at a bound (a parameter at its bound has no covariance). Empty when there is
// no covariance or an entry of it that is used is not finite (a parameter not determined).
void model_band(const fitcore::FitResult& r,
                const FormulaModel& formula,
                const std::vector<double>& p,
                const std::vector<double>& x,
                const std::vector<double>& model,
                plot::FitPicture& pic) {
  const std::size_t nfree = r.free_parameters.size();
  if (nfree == 0 || r.covariance.size() != nfree * nfree || x.empty()) return;
  std::vector<std::size_t> rows;  // positions in the matrices of the parameters taken
  for (std::size_t a = 0; a < nfree; ++a) {
    const auto k = static_cast<std::size_t>(r.free_parameters[a]);
    if (k < r.parameters.size() && r.parameters[k].at_bound == 0) rows.push_back(a);
  }
  if (rows.empty()) return;
  for (const std::size_t a : rows) {
    for (const std::size_t b : rows) {
      if (!std::isfinite(r.covariance[a * nfree + b])) return;
    }
  }
  const std::size_t n = x.size();
  std::vector<double> yc(n);
  std::vector<double> jac(p.size() * n);
  formula.evaluate_jacobian(p.data(), static_cast<int>(n), x.data(), yc.data(), jac.data());
  pic.band_low.resize(n);
  pic.band_high.resize(n);
  std::vector<double> g(rows.size());
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      g[i] = jac[static_cast<std::size_t>(r.free_parameters[rows[i]]) * n + j];
    }
    double var = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      double row = 0.0;
      for (std::size_t k = 0; k < rows.size(); ++k) {
        row += r.covariance[rows[i] * nfree + rows[k]] * g[k];
      }
      var += g[i] * row;
    }
    const double sd = std::sqrt(std::max(var, 0.0));  // NaN stays NaN: no band there
    pic.band_low[j] = model[j] - sd;
    pic.band_high[j] = model[j] + sd;
  }
}

// The built-in peaks of the formula on the grid x, each with the background under it. Peaks
// are told apart by their height parameters (peaks that share one are drawn as one); the
// background is the formula with every height at 0, known only when every peak has a height
// parameter: otherwise each peak is drawn alone, as the formula less the formula without it.
// A single peak on a background is the model itself and is not drawn again.
void model_peaks(const FormulaModel& formula,
                 const std::vector<double>& p,
                 const std::vector<double>& x,
                 const std::vector<double>& model,
                 plot::FitPicture& pic) {
  std::map<int, std::string> heights;  // height parameter -> name of its peaks
  bool every_height = !formula.peaks().empty();
  int number = 0;
  for (const PeakCall& peak : formula.peaks()) {
    ++number;
    if (peak.height < 0 || static_cast<std::size_t>(peak.height) >= p.size()) {
      every_height = false;
      continue;
    }
    std::string& name = heights[peak.height];
    name += (name.empty() ? "" : " + ") + peak.function + " " + std::to_string(number);
  }
  if (heights.empty()) return;
  std::vector<double> background;
  if (every_height) {
    std::vector<double> q = p;
    for (const auto& entry : heights) q[static_cast<std::size_t>(entry.first)] = 0.0;
    background = values(formula, q, x);
    const bool zero =
        std::all_of(background.begin(), background.end(), [](double v) { return v == 0.0; });
    if (!zero) pic.background = background;
  }
  if (heights.size() == 1 && every_height) return;
  for (const auto& [height, name] : heights) {
    std::vector<double> q = p;
    q[static_cast<std::size_t>(height)] = 0.0;
    const std::vector<double> without = values(formula, q, x);
    plot::ComponentCurve curve;
    curve.name = name;
    curve.y.resize(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
      curve.y[j] = model[j] - without[j] + (background.empty() ? 0.0 : background[j]);
    }
    pic.components.push_back(std::move(curve));
  }
}

}  // namespace

plot::FitPicture fit_picture(const FileFit& f, const FormulaModel& formula) {
  const fitcore::FitResult& r = f.result;
  std::vector<double> p;
  for (const auto& par : r.parameters) p.push_back(par.value);
  plot::FitPicture pic;
  pic.x = f.data.x;
  pic.y = f.data.y;
  pic.e = f.data.e;
  pic.title = f.file;
  if (!f.columns.x_name.empty()) pic.x_label = f.columns.x_name;
  if (!f.columns.y_name.empty()) pic.y_label = f.columns.y_name;
  pic.in_use.resize(pic.x.size());
  for (std::size_t i = 0; i < pic.x.size(); ++i) {
    pic.in_use[i] = fitcore::in_ranges(pic.x[i], f.ranges) ? 1 : 0;
  }
  for (const fitcore::Range& range : f.ranges) pic.ranges.emplace_back(range.low, range.high);
  if (r.fitted) {
    const std::vector<std::string> verdict = fitcore::verdict_lines(r);
    if (!verdict.empty()) {
      pic.subtitle = verdict.front();
      if (pic.subtitle.starts_with(' ')) pic.subtitle.erase(0, 1);
    }
  }
  // Without a value for every parameter there is no model to draw: the points alone.
  if (p.size() != formula.parameter_names().size()) return pic;
  const std::vector<double> yc = values(formula, p, pic.x);
  pic.residual.resize(pic.x.size());
  pic.residuals_weighted = f.data.has_errors();
  for (std::size_t i = 0; i < pic.x.size(); ++i) {
    pic.residual[i] = pic.y[i] - yc[i];
    if (pic.residuals_weighted) pic.residual[i] /= pic.e[i];
  }

  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const double x : pic.x) {
    if (!std::isfinite(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (lo <= hi) {
    pic.curve_x.resize(kCurvePoints);
    for (int k = 0; k < kCurvePoints; ++k) {
      pic.curve_x[static_cast<std::size_t>(k)] =
          lo + (hi - lo) * static_cast<double>(k) / (kCurvePoints - 1);
    }
    pic.curve_y = values(formula, p, pic.curve_x);
    if (r.fitted) model_band(r, formula, p, pic.curve_x, pic.curve_y, pic);
    model_peaks(formula, p, pic.curve_x, pic.curve_y, pic);
  }
  return pic;
}

bool write_fit_plot(const FileFit& f,
                    const FormulaModel& formula,
                    const std::string& path,
                    std::string& error) {
  return plot::write_fit_picture(fit_picture(f, formula), path, error);
}

}  // namespace pfit
