// Fits from several seeded starts; the best kept, the first judged against it.
#include "apps/pfit/multi_start.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace pfit {

namespace {

// Points of the data in use: their x range, the mean spacing and the span of y.
struct Scale {
  // The defaults stand as they are when fewer than two points lie in the ranges, so the draws
  // still have an interval to work on.
  double x_low = 0.0, x_high = 1.0, spacing = 0.01, y_span = 1.0;
};

Scale data_scale(const fitcore::Data& data, std::span<const fitcore::Range> ranges) {
  Scale s;
  std::vector<double> xs;
  double y_low = HUGE_VAL, y_high = -HUGE_VAL;
  for (std::size_t j = 0; j < data.size(); ++j) {
    if (!fitcore::in_ranges(data.x[j], ranges)) continue;
    xs.push_back(data.x[j]);
    y_low = std::min(y_low, data.y[j]);
    y_high = std::max(y_high, data.y[j]);
  }
  // One point gives neither an x range nor a spacing, and the division by size - 1 below needs at
  // least two.
  if (xs.size() < 2) return s;
  const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
  s.x_low = *lo;
  s.x_high = *hi;
  // Mean gap, whatever the order of the points: 101 points from 0 to 10 give 0.1.
  s.spacing = (s.x_high - s.x_low) / static_cast<double>(xs.size() - 1);
  // Flat data has no span, so the level stands in, but at least 1: y = 50 throughout gives 50, y =
  // 0.2 gives 1.
  s.y_span = y_high > y_low ? y_high - y_low : std::max(std::fabs(y_high), 1.0);
  return s;
}

// One further start of parameter p.
double draw(const fitcore::Parameter& p, ParameterRole role, const Scale& s, std::mt19937_64& g) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // With both bounds finite the role is ignored and the draw is uniform between them; one finite
  // bound acts only through the clamp at the end.
  if (std::isfinite(p.lower) && std::isfinite(p.upper)) {
    return p.lower + (p.upper - p.lower) * unit(g);
  }
  const double range = std::max(s.x_high - s.x_low, s.spacing);
  double v = p.start;
  switch (role) {
    case ParameterRole::kCentre:
      v = s.x_low + range * unit(g);
      break;
    case ParameterRole::kWidth: {
      // Widths are drawn evenly in the logarithm, from two spacings to half the range, so narrow
      // and broad peaks are tried alike. Spacing 0.1 over a range of 10 gives 0.2 to 5, and unit =
      // 0.5 gives 1.
      const double lo = std::log(std::max(2.0 * s.spacing, 1e-12 * range));
      // With few points two spacings can exceed half the range; the upper end is then raised to
      // the lower one.
      const double hi = std::log(std::max(0.5 * range, std::exp(lo)));
      v = std::exp(lo + (hi - lo) * unit(g));
      break;
    }
    case ParameterRole::kHeight:
      // Keeps the sign of the given start (zero counts as positive), with a size from 0.1 to 2
      // times the y span.
      v = (p.start < 0.0 ? -1.0 : 1.0) * 2.0 * s.y_span * (0.05 + 0.95 * unit(g));
      break;
    case ParameterRole::kShape:
      v = unit(g);
      break;
    case ParameterRole::kBackground:
      v = p.start + 0.5 * s.y_span * (2.0 * unit(g) - 1.0);
      break;
    case ParameterRole::kOther:
      // A nonzero start is scaled by a factor between 1/e and e and so keeps its sign; zero cannot
      // be scaled and is replaced by a value from -1 to 1.
      v = p.start != 0.0 ? p.start * std::exp(2.0 * unit(g) - 1.0) : 2.0 * unit(g) - 1.0;
      break;
  }
  // A start outside the bounds would not be fitted: keep inside.
  return std::clamp(v, p.lower, p.upper);
}

// NaN marks a failed fit: it compares false with everything, so it is never counted as reaching
// the best.
double objective_of(const fitcore::FitResult& r) {
  return r.fitted ? r.objective : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// The standard deviation of chi-square, sqrt(2 dof), scaled by objective / dof: 100 at 50 degrees
// of freedom gives 10 * 2 = 20.
double objective_noise(const fitcore::FitResult& r) {
  if (r.degrees_of_freedom <= 0) return 0.0;
  const double dof = r.degrees_of_freedom;
  return std::sqrt(2.0 * dof) * r.objective / dof;
}

StartsOutcome fit_from_starts(const fitcore::Data& data,
                              std::span<const fitcore::Range> ranges,
                              const fitcore::Model& model,
                              std::span<const fitcore::Parameter> parameters,
                              std::span<const ParameterRole> roles,
                              const fitcore::FitOptions& options,
                              int count,
                              std::uint64_t seed) {
  StartsOutcome out;
  out.count = std::max(count, 1);
  // Start 0 is the caller's own, unchanged, and the one the later starts are judged against.
  out.best = fitcore::fit(data, ranges, model, parameters, options);
  out.first_objective = objective_of(out.best);
  out.objectives.push_back(out.first_objective);
  if (out.count == 1) return out;
  const Scale s = data_scale(data, ranges);
  std::mt19937_64 g(seed);
  std::vector<fitcore::Parameter> start(parameters.begin(), parameters.end());
  for (int k = 1; k < out.count; ++k) {
    for (std::size_t i = 0; i < start.size(); ++i) {
      // Fixed parameters keep their value and use up no random numbers.
      if (!start[i].free) continue;
      const ParameterRole role = i < roles.size() ? roles[i] : ParameterRole::kOther;
      // Drawn from the caller's parameters, not from the previous start, so the starts do not
      // wander off from one to the next.
      start[i].start = draw(parameters[i], role, s, g);
    }
    fitcore::FitResult r = fitcore::fit(data, ranges, model, start, options);
    const double obj = objective_of(r);
    // Failed fits are stored too, which keeps the index equal to the number of the start.
    out.objectives.push_back(obj);
    // The best is a fit that converged lower; a fit that did not converge never displaces one
    // that did.
    const bool better = r.fitted && std::isfinite(obj) &&
                        (!out.best.fitted || (r.converged() && !out.best.converged()) ||
                         (r.converged() == out.best.converged() && obj < objective_of(out.best)));
    if (better) {
      out.best = std::move(r);
      out.winner = k;
    }
  }
  const double best = objective_of(out.best);
  const double noise = objective_noise(out.best);
  out.reached_best = 0;
  for (const double obj : out.objectives) {
    // Equal within a thousandth of the noise: best 100 with noise 20 accepts up to 100.02. The
    // relative 1e-9 takes over when the noise is zero.
    if (std::isfinite(obj) && obj <= best + std::max(noise * 1e-3, 1e-9 * std::fabs(best))) {
      ++out.reached_best;
    }
  }
  // The negated comparison lets a NaN first objective through as well. With best 100 and noise 20,
  // a first objective up to 160 gives no warning.
  if (out.winner != 0 && std::isfinite(best) && !(out.first_objective <= best + 3.0 * noise)) {
    out.best.warnings.push_back(
        {"LOCAL_MINIMUM",
         "THE FIRST START ENDED AT " + fitcore::format_number(out.first_objective, 7) +
             ", ANOTHER START REACHED " + fitcore::format_number(best, 7) + " (START " +
             std::to_string(out.winner + 1) + " OF " + std::to_string(out.count) +
             "): THE FIRST START STOPPED IN A LOCAL MINIMUM; THE BEST FIT IS REPORTED"});
  }
  return out;
}

}  // namespace pfit
