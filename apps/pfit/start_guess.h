// Start values of a formula's parameters guessed from the data: its background and its peaks.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apps/pfit/formula_model.h"
#include "fitcore/fit.h"

namespace pfit {

// Where a start value came from: typed by the user, guessed from the data, or the plain 1.
enum class StartFrom { kGiven, kGuessed, kDefault };

struct StartValue {
  double value = 1.0;
  StartFrom from = StartFrom::kDefault;
};

// Start values of every parameter of formula, in the order of parameter_names(). A value given
// by name always wins (the last one of a name). A parameter without one that plays a part the
// formula's top-level sum shows is guessed from the points in use (x, y within the ranges):
//  - background terms: a constant c0, a slope c1*x or x*c1, a power c2*x^2 or x^2*c2 ("**"
//    as "^"), each with an optional leading sign; fitted by linear least squares to the points
//    off the peaks (the lower envelope of the data, the upper one where the peaks are dips),
//    the given ones and every other term whose parameters are all given held as they are;
//  - a term that is a whole built-in peak call (gauss, lorentz, pvoigt of x, optionally signed):
//    its plain-parameter height, centre, width (from the full width at half maximum) and shape
//    (0.5), from the most prominent extrema of the data less the background, as many as the
//    formula has peaks and assigned in order of x; where the centre is given, from the extremum
//    near that centre instead.
// Every other parameter starts at 1 (kDefault), as does everything when no point is in use.
std::vector<StartValue> guess_starts(const FormulaModel& formula,
                                     std::span<const double> x,
                                     std::span<const double> y,
                                     std::span<const fitcore::Range> ranges,
                                     const std::vector<std::pair<std::string, double>>& given);

// "given", "guessed" or "default".
const char* start_from_code(StartFrom from);

}  // namespace pfit
