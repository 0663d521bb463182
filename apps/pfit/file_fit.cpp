// One data file fitted on the fit core, its record and its report.
#include "apps/pfit/file_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace pfit {

namespace {

// Carries one data file from reading to its report. fit_file reads and bins the points, settles
// the start values, bounds and roles, runs the fits and adds the peak checks; file_record and
// report_text then turn the resulting FileFit into JSON or text. The formula travels to the core
// as an untyped context pointer that the two model callbacks cast back, so it must stay alive
// during the fit. Parameters are matched by position throughout: the formula's names, the start
// values, the roles and the peaks' indices share one order.
std::string num(double v, int digits) { return fitcore::format_number(v, digits); }

// A value with all its significant digits shown, trailing zeros included.
std::string value_text(double v, int digits) {
  char b[64];
  // The # flag keeps the trailing zeros that %g would drop: 2.5 with 3 digits gives 2.50.
  std::snprintf(b, sizeof b, "%#.*g", digits, v);
  return b;
}

// Significant digits for a value with standard error err: enough that the first two significant
// digits of the error show, never fewer than 7.
int value_digits(double v, double err) {
  // The negated comparisons also catch NaN. Zero has no logarithm, and without a usable error
  // there is nothing to set the digits by.
  if (!(std::fabs(v) > 0.0) || !std::isfinite(v) || !(err > 0.0) || !std::isfinite(err)) return 7;
  // For 1234.5678 with error 0.0012 the exponents are 3 and -3, so d = 3 + 3 + 2 = 8, which prints
  // 1234.5678. The upper limit of 17 digits is enough to identify any double.
  const int d =
      static_cast<int>(std::floor(std::log10(std::fabs(v))) - std::floor(std::log10(err))) + 2;
  return std::clamp(d, 7, 17);
}

// The built-in peaks' checks: a centre outside the fitted x range, a width wider than it.
void peak_checks(const FormulaModel& formula, fitcore::FitResult& r) {
  const double range = r.x_high - r.x_low;
  const auto& p = r.parameters;
  for (const PeakCall& call : formula.peaks()) {
    // A negative index means that this part of the peak has no parameter to check; the same holds
    // for every part below.
    if (call.centre >= 0) {
      const auto& c = p[static_cast<std::size_t>(call.centre)];
      // The limits belong to the range: a centre exactly on one gives no warning.
      if (c.value < r.x_low || c.value > r.x_high) {
        r.warnings.push_back({"CENTRE_OUTSIDE",
                              call.function + " CENTRE " + c.name + " = " + num(c.value, 7) +
                                  " LIES OUTSIDE THE FITTED X RANGE: START IT INSIDE OR FIX IT"});
      }
    }
    if (call.width >= 0) {
      const auto& w = p[static_cast<std::size_t>(call.width)];
      // The built-in peaks take the width through its square or its magnitude, so a fit may end
      // at a negative one: the value is then not the width the record reports.
      if (w.value < 0.0) {
        r.warnings.push_back({"WIDTH_NEGATIVE",
                              call.function + " WIDTH " + w.name + " = " + num(w.value, 7) +
                                  " IS NEGATIVE: THE PEAK'S WIDTH IS ITS MAGNITUDE; START IT "
                                  "POSITIVE AND BOUND IT (--bounds " +
                                  w.name + "=0:)"});
      }
      // Tested apart from the sign, so a width of -30 on a range of 20 gets both warnings.
      if (std::fabs(w.value) > range) {
        r.warnings.push_back({"WIDTH_TOO_WIDE",
                              call.function + " WIDTH " + w.name + " = " + num(w.value, 7) +
                                  " IS WIDER THAN THE FITTED X RANGE: THE PEAK IS BACKGROUND TO "
                                  "THE DATA"});
      }
    }
  }
}

// A fit from one start whose end has the marks of a false minimum: a peak's centre outside the
// range, a negative width, a height of the other sign than the data's extremum there. It says
// so and suggests more starts.
void false_minimum_checks(const FormulaModel& formula, FileFit& f) {
  fitcore::FitResult& r = f.result;
  // The data's own sign at a peak: the point nearest its centre against the median of the
  // points in use (a cheap stand-in for the background there).
  std::vector<double> ys;
  // Only points inside the fitted ranges count; ys is a copy because the selection below reorders
  // it.
  for (std::size_t j = 0; j < f.data.size(); ++j) {
    if (fitcore::in_ranges(f.data.x[j], f.ranges)) ys.push_back(f.data.y[j]);
  }
  double median = 0.0;
  if (!ys.empty()) {
    // A partial sort is enough to put the middle element in place. An even count takes the upper
    // of the two middle values: 1, 2, 3, 4 gives 3.
    std::nth_element(ys.begin(), ys.begin() + static_cast<long>(ys.size() / 2), ys.end());
    median = ys[ys.size() / 2];
  }
  // Returns 1, -1 or 0 as the nearest point lies above, below or on the median. Of two points
  // equally near, the first wins; with no point in the ranges y stays the median and the result is
  // 0.
  auto data_sign_at = [&f, median](double centre) {
    double best = HUGE_VAL;
    double y = median;
    for (std::size_t j = 0; j < f.data.size(); ++j) {
      if (!fitcore::in_ranges(f.data.x[j], f.ranges)) continue;
      const double d = std::fabs(f.data.x[j] - centre);
      if (d < best) {
        best = d;
        y = f.data.y[j];
      }
    }
    return y > median ? 1.0 : y < median ? -1.0 : 0.0;
  };
  std::string marks;
  auto mark = [&marks](const std::string& m) { marks += (marks.empty() ? "" : ", ") + m; };
  for (const PeakCall& call : formula.peaks()) {
    if (call.centre >= 0) {
      const auto& c = r.parameters[static_cast<std::size_t>(call.centre)];
      if (c.value < r.x_low || c.value > r.x_high) mark(c.name + " OUTSIDE THE RANGE");
    }
    if (call.width >= 0 && r.parameters[static_cast<std::size_t>(call.width)].value < 0.0) {
      mark(r.parameters[static_cast<std::size_t>(call.width)].name + " NEGATIVE");
    }
    if (call.height >= 0 && call.centre >= 0) {
      const auto k = static_cast<std::size_t>(call.height);
      const double h = r.parameters[k].value;
      const double c = r.parameters[static_cast<std::size_t>(call.centre)].value;
      // With a median of 10 and a nearest point at 50 the sign is 1, so a height of -3 gives a
      // negative product and is marked. A sign of 0 never marks. A centre outside the range has
      // its own mark above and is not compared with the data.
      if (c >= r.x_low && c <= r.x_high && h * data_sign_at(c) < 0.0) {
        mark(r.parameters[k].name + " OF THE OTHER SIGN THAN THE DATA");
      }
    }
  }
  if (marks.empty()) return;
  // All marks are joined in one warning, however many peaks have them.
  r.warnings.push_back({"FALSE_MINIMUM",
                        "THE END HAS THE MARKS OF A FALSE MINIMUM (" + marks +
                            "): FIT FROM MORE STARTS WITH --starts 10"});
}

}  // namespace

void formula_model_values(
    void* context, int, const double p[], int n, const double x[], double yc[]) {
  // The context must be the pointer that formula_fit stored; the cast has no check of its own. The
  // parameter count goes unused.
  static_cast<const FormulaModel*>(context)->evaluate(p, n, x, yc);
}

void formula_jacobian_values(
    void* context, int, const double p[], int n, const double x[], double yc[], double jac[]) {
  static_cast<const FormulaModel*>(context)->evaluate_jacobian(p, n, x, yc, jac);
}

// Stops at the first problem found. Only names and start values given on the command line are
// tested here; guessed and default values are brought within the bounds later, in fit_file.
bool check_bounds(const FormulaModel& formula, const CommandLine& c, std::string& error) {
  const auto& names = formula.parameter_names();
  for (const CommandLine::Bound& b : c.bounds) {
    if (std::find(names.begin(), names.end(), b.name) == names.end()) {
      error = "--bounds names '" + b.name + "', which is not a parameter of the formula";
      return false;
    }
    for (const auto& [name, value] : c.starts) {
      // A start on a bound is accepted, and an infinite bound excludes no finite value. Each value
      // given for a name is tested, including one that a later value replaces in start_parameters.
      if (name == b.name && (value < b.lower || value > b.upper)) {
        error = "the start value " + name + "=" + num(value, 17) + " lies outside its bounds " +
                num(b.lower, 17) + ":" + num(b.upper, 17);
        return false;
      }
    }
  }
  return true;
}

std::vector<fitcore::Parameter> start_parameters(const FormulaModel& formula,
                                                 const CommandLine& c) {
  std::vector<fitcore::Parameter> params;
  // The loop follows the formula's names, not the order of the options, so that position i means
  // the same parameter everywhere.
  for (const std::string& name : formula.parameter_names()) {
    double start = 1.0;
    for (const auto& [given, value] : c.starts) {
      if (given == name) start = value;  // the last one given wins
    }
    params.push_back({name, start, true});
  }
  return params;
}

FileFit fit_file(const std::string& file, const FormulaModel& formula, const CommandLine& c) {
  FileFit f;
  f.file = file;
  f.ranges = c.ranges;
  // On this return and the next, read is still false and error says why; the caller gets a FileFit
  // without a result.
  if (!read_columns(file, c.columns, f.columns, f.error)) return f;
  // The averaging comes before the count, so points_read and the fit both refer to averaged
  // points.
  bin_points(f.columns, c.bin);
  f.points_read = static_cast<int>(f.columns.x.size());
  if (f.points_read == 0) {
    f.error = "no points in " + file;
    return f;
  }
  // The errors are handed on only when the file gave them; otherwise the fit is unweighted.
  if (f.columns.have_errors) {
    f.data = fitcore::make_data(f.columns.x, f.columns.y, f.columns.e);
  } else {
    f.data = fitcore::make_data(f.columns.x, f.columns.y, {});
  }
  // Set before the fit, so a fit that fails later still has read true, with error telling the
  // reason.
  f.read = true;
  const FormulaFit how = formula_fit(formula, c.method, c.evals, c.loss, c.loss_scale);
  // Start values: given, guessed from the points in use, or 1; then kept within the bounds.
  // Guessing costs more than a fit of a single peak: only when some parameter has no value.
  const auto& names = formula.parameter_names();
  // One value given for every name is enough; a single missing one sends all of them through
  // guess_starts, which receives the given values as well.
  const bool all_given = std::all_of(names.begin(), names.end(), [&c](const std::string& n) {
    return std::any_of(
        c.starts.begin(), c.starts.end(), [&n](const auto& g) { return g.first == n; });
  });
  if (all_given) {
    const std::vector<fitcore::Parameter> given = start_parameters(formula, c);
    f.starts.clear();
    for (const fitcore::Parameter& q : given) f.starts.push_back({q.start, StartFrom::kGiven});
  } else {
    f.starts = guess_starts(formula, f.data.x, f.data.y, c.ranges, c.starts);
  }
  std::vector<fitcore::Parameter> params = start_parameters(formula, c);
  std::vector<ParameterRole> roles(params.size(), ParameterRole::kOther);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // f.starts needs one entry for each parameter, in the order of params, since the index is not
    // checked.
    params[i].start = f.starts[i].value;
    for (const CommandLine::Bound& b : c.bounds) {
      if (b.name == params[i].name) {
        params[i].lower = b.lower;
        params[i].upper = b.upper;
      }
    }
    // The bounds must be set first, and lower must not exceed upper, as std::clamp requires. A
    // guess of 12 with bounds 0:10 starts at 10, while f.starts keeps the 12 and where it came
    // from.
    params[i].start = std::clamp(params[i].start, params[i].lower, params[i].upper);
    // Every guessed parameter is first called background; mark_peak_roles then overwrites those
    // that belong to a peak. In the other order the peaks' roles would be lost.
    if (f.starts[i].from == StartFrom::kGuessed) roles[i] = ParameterRole::kBackground;
  }
  mark_peak_roles(formula, roles);
  StartsOutcome outcome = fit_from_starts(
      f.data, c.ranges, how.model, params, roles, how.options, c.start_count, kStartsSeed);
  f.result = std::move(outcome.best);
  f.start_count = outcome.count;
  f.winner = outcome.winner;
  f.reached_best = outcome.reached_best;
  // The checks below index the result's parameters, so they are skipped when there is no fit.
  if (!f.result.fitted) {
    f.error = f.result.problem;
    return f;
  }
  add_fit_checks(formula, f);
  return f;
}

FormulaFit formula_fit(const FormulaModel& formula,
                       const std::string& method,
                       int evals,
                       const std::string& loss,
                       double loss_scale) {
  // The core's context is a plain void pointer, hence the cast; both callbacks turn it back into a
  // const FormulaModel and do not modify it.
  void* context = const_cast<void*>(static_cast<const void*>(&formula));
  // Levenberg-Marquardt where the formula has derivatives (or where it is asked for: then the
  // Jacobian comes from differences), the derivative-free method otherwise.
  const bool lm = method == "lm" || (method.empty() && formula.has_jacobian());
  FormulaFit f{{formula_model_values, context, lm ? formula_jacobian_values : nullptr}, {}};
  f.options.max_evaluations = evals;
  f.options.method = lm ? fitcore::Method::kLevenbergMarquardt : fitcore::Method::kVa05;
  // A name that is neither soft_l1 nor cauchy falls back to the linear loss, so names have to be
  // checked before this call.
  f.options.loss = loss == "soft_l1"  ? fitcore::Loss::kSoftL1
                   : loss == "cauchy" ? fitcore::Loss::kCauchy
                                      : fitcore::Loss::kLinear;
  f.options.loss_scale = loss_scale;
  return f;
}

void mark_peak_roles(const FormulaModel& formula, std::vector<ParameterRole>& roles) {
  // roles must already have one entry per parameter. A parameter used in several places keeps the
  // role written last: by the later peak, and within one peak by the later entry of parts.
  for (const PeakCall& call : formula.peaks()) {
    const std::pair<int, ParameterRole> parts[] = {{call.height, ParameterRole::kHeight},
                                                   {call.centre, ParameterRole::kCentre},
                                                   {call.width, ParameterRole::kWidth},
                                                   {call.shape, ParameterRole::kShape}};
    for (const auto& [k, role] : parts) {
      if (k >= 0) roles[static_cast<std::size_t>(k)] = role;
    }
  }
}

void add_fit_checks(const FormulaModel& formula, FileFit& f) {
  peak_checks(formula, f.result);
  // The false-minimum warning advises more starts, so it is left out when several were made. Both
  // checks read the result, and this one also the data and ranges of f, so these must be filled in
  // first.
  if (f.start_count == 1) false_minimum_checks(formula, f);
}

fitcore::Json file_record(const FileFit& f, const FormulaModel& formula, const CommandLine& c) {
  fitcore::Json j;
  j["file"] = f.file;
  // JSON text has to be UTF-8, so a name in other bytes is also given in an escaped form.
  if (!fitcore::valid_utf8(f.file)) j["file_bytes"] = fitcore::escaped_bytes(f.file);
  j["model"] = formula.text();
  if (!f.read) {
    j["error"] = f.error;
    return j;
  }
  j["points_read"] = f.points_read;
  j["lines_skipped"] = {{"not_finite", f.columns.nonfinite},
                        {"short", f.columns.short_lines},
                        {"bad", f.columns.bad_lines},
                        {"bad_error", f.data.bad_errors}};
  fitcore::Json ranges = fitcore::Json::array();
  for (const fitcore::Range& r : c.ranges) {
    // JSON has no infinity, so an open side becomes null: a range from 5 upwards is written as [5,
    // null].
    ranges.push_back({std::isfinite(r.low) ? fitcore::Json(r.low) : fitcore::Json(nullptr),
                      std::isfinite(r.high) ? fitcore::Json(r.high) : fitcore::Json(nullptr)});
  }
  j["ranges"] = ranges;
  fitcore::Json fit = fitcore::fit_record(f.result);
  if (fit.contains("parameters")) {
    // Both lengths are tested, so a record with more parameters than known starts is left without
    // the extra entries' origin.
    for (std::size_t i = 0; i < fit["parameters"].size() && i < f.starts.size(); ++i) {
      fit["parameters"][i]["start_from"] = start_from_code(f.starts[i].from);
    }
  }
  // The fit's entries are lifted to the top level. One named like an entry set above would replace
  // it, so the names must stay distinct.
  for (auto it = fit.begin(); it != fit.end(); ++it) j[it.key()] = it.value();
  // The winner is stored from 0 and shown from 1, here and in the report.
  j["starts"] = {
      {"count", f.start_count}, {"winner", f.winner + 1}, {"reached_best", f.reached_best}};
  fitcore::Json differences = fitcore::Json::array();
  for (const int k : formula.difference_parameters()) {
    differences.push_back(formula.parameter_names()[static_cast<std::size_t>(k)]);
  }
  if (f.result.method == fitcore::Method::kLevenbergMarquardt) {
    j["difference_parameters"] = differences;
  }
  return j;
}

std::string report_text(const FileFit& f, const FormulaModel& formula) {
  std::string out;
  auto line = [&out](const std::string& s) { out += s + "\n"; };
  const fitcore::FitResult& r = f.result;
  line(" DATA " + f.file + ": " + std::to_string(f.points_read) + " POINTS READ, " +
       std::to_string(r.points_in_use) + " IN USE (X FROM " + num(r.x_low, 7) + " TO " +
       num(r.x_high, 7) + ")");
  if (f.columns.nonfinite + f.columns.short_lines + f.columns.bad_lines > 0) {
    line(" LINES SKIPPED: " + std::to_string(f.columns.nonfinite) + " NOT FINITE, " +
         std::to_string(f.columns.short_lines) + " WITHOUT THE COLUMNS, " +
         std::to_string(f.columns.bad_lines) + " MALFORMED");
  }
  if (f.data.bad_errors > 0) {
    line(" " + std::to_string(f.data.bad_errors) +
         " POINTS SKIPPED: THEIR ERROR IS NOT POSITIVE AND FINITE");
  }
  line(r.have_errors ? " WEIGHTED BY THE ERRORS OF THE POINTS"
                     : " NO ERRORS GIVEN: THE FIT IS UNWEIGHTED");
  line(" FORMULA: " + formula.text());
  std::string names;
  for (const std::string& n : formula.parameter_names()) names += " " + n;
  line(" PARAMETERS:" + names);
  if (r.method == fitcore::Method::kLevenbergMarquardt) {
    std::string diff;
    for (const int k : formula.difference_parameters()) {
      diff += " " + formula.parameter_names()[static_cast<std::size_t>(k)];
    }
    // Three cases: without a Jacobian of the formula all derivatives are differences, whatever
    // diff holds; with one and an empty diff they are exact; with one and some names in diff,
    // those parameters are listed.
    line(diff.empty() || !formula.has_jacobian()
             ? std::string(formula.has_jacobian()
                               ? " METHOD LEVENBERG-MARQUARDT ON EXACT DERIVATIVES"
                               : " METHOD LEVENBERG-MARQUARDT ON DIFFERENCE DERIVATIVES")
             : " METHOD LEVENBERG-MARQUARDT; DERIVATIVES BY DIFFERENCES FOR" + diff);
  } else {
    line(" METHOD va05 (DERIVATIVE-FREE)");
  }
  if (r.loss != fitcore::Loss::kLinear) {
    line(std::string(" LOSS ") + fitcore::loss_code(r.loss) + ", SCALE " + num(r.loss_scale, 6) +
         ": OBJECTIVE " + num(r.start_objective, 7) + " -> " + num(r.objective, 10));
  }
  if (f.start_count > 1) {
    line(" STARTS " + std::to_string(f.start_count) + ": THE BEST FROM START " +
         std::to_string(f.winner + 1) + ", REACHED BY " + std::to_string(f.reached_best));
  }
  line("");
  // 9 is the length of the heading PARAMETER; a longer name widens the column for all rows.
  std::size_t width = 9;
  for (const auto& p : r.parameters) width = std::max(width, p.name.size());
  char b[512];
  // The heading and the rows below use the same format string; change both together or the columns
  // no longer line up.
  std::snprintf(b,
                sizeof b,
                " %-*s %24s %14s %10s  %-5s %14s  %s",
                static_cast<int>(width),
                "PARAMETER",
                "VALUE",
                "ERROR",
                "ERROR %",
                "STATE",
                "START",
                "FROM");
  line(b);
  for (std::size_t i = 0; i < r.parameters.size(); ++i) {
    const auto& p = r.parameters[i];
    const std::string value = value_text(p.value, value_digits(p.value, p.error));
    // A fixed parameter, or one held at a bound, shows a dash in place of an error.
    const bool with_error = p.free && p.at_bound == 0;
    const std::string error = with_error ? value_text(p.error, 3) : "-";
    // The percentage is taken of the magnitude: -50 with error 0.5 gives 1.00. A value of zero
    // would divide by zero and gets a dash.
    const std::string percent = with_error && p.value != 0.0 && std::isfinite(p.error)
                                    ? value_text(100.0 * p.error / std::fabs(p.value), 3)
                                    : "-";
    // The bound is tested before the free flag, so a free parameter that ended on a bound shows
    // which one.
    const std::string state = p.at_bound < 0   ? "lower"
                              : p.at_bound > 0 ? "upper"
                              : p.free         ? "free"
                                               : "fixed";
    const char* from = i < f.starts.size() ? start_from_code(f.starts[i].from) : "given";
    std::snprintf(b,
                  sizeof b,
                  " %-*s %24s %14s %10s  %-5s %14s  %s",
                  static_cast<int>(width),
                  p.name.c_str(),
                  value.c_str(),
                  error.c_str(),
                  percent.c_str(),
                  state.c_str(),
                  num(p.start, 7).c_str(),
                  from);
    line(b);
  }
  line("");
  line(" POINTS IN USE " + std::to_string(r.points_in_use) + ", DEGREES OF FREEDOM " +
       std::to_string(r.degrees_of_freedom));
  if (r.have_errors) {
    line(" CHI-SQUARED " + num(r.sum_of_squares, 10) + ", REDUCED CHI-SQUARED " +
         num(r.reduced_chi_squared, 6) + ", PROBABILITY " + num(r.probability, 6));
  } else {
    // With no degrees of freedom left the variance is shown as infinite instead of dividing by
    // zero; a sum of 12 over 4 gives 3.
    line(" SUM OF SQUARES " + num(r.sum_of_squares, 10) + ", RESIDUAL VARIANCE " +
         num(r.degrees_of_freedom > 0 ? r.sum_of_squares / r.degrees_of_freedom : HUGE_VAL, 6));
  }
  line(" EVALUATIONS " + std::to_string(r.evaluations) + ", RESTARTS " +
       std::to_string(r.restarts));
  line(" ERRORS ARE STANDARD ERRORS FROM THE COVARIANCE SCALED BY THE REDUCED CHI-SQUARED");
  for (const std::string& v : fitcore::verdict_lines(r)) line(v);
  return out;
}

}  // namespace pfit
