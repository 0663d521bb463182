// One data file fitted on the fit core, its record and its report.
#include "apps/pfit/file_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pfit {

namespace {

std::string num(double v, int digits) { return fitcore::format_number(v, digits); }

// A value with all its significant digits shown, trailing zeros included.
std::string value_text(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%#.*g", digits, v);
  return b;
}

// Significant digits for a value with standard error err: enough that the first two significant
// digits of the error show, never fewer than 7.
int value_digits(double v, double err) {
  if (!(std::fabs(v) > 0.0) || !std::isfinite(v) || !(err > 0.0) || !std::isfinite(err)) return 7;
  const int d =
      static_cast<int>(std::floor(std::log10(std::fabs(v))) - std::floor(std::log10(err))) + 2;
  return std::clamp(d, 7, 17);
}

// The built-in peaks' checks: a centre outside the fitted x range, a width wider than it.
void peak_checks(const FormulaModel& formula, fitcore::FitResult& r) {
  const double range = r.x_high - r.x_low;
  const auto& p = r.parameters;
  for (const PeakCall& call : formula.peaks()) {
    if (call.centre >= 0) {
      const auto& c = p[static_cast<std::size_t>(call.centre)];
      if (c.value < r.x_low || c.value > r.x_high) {
        r.warnings.push_back({"CENTRE_OUTSIDE",
                              call.function + " CENTRE " + c.name + " = " + num(c.value, 7) +
                                  " LIES OUTSIDE THE FITTED X RANGE: START IT INSIDE OR FIX IT"});
      }
    }
    if (call.width >= 0) {
      const auto& w = p[static_cast<std::size_t>(call.width)];
      if (std::fabs(w.value) > range) {
        r.warnings.push_back({"WIDTH_TOO_WIDE",
                              call.function + " WIDTH " + w.name + " = " + num(w.value, 7) +
                                  " IS WIDER THAN THE FITTED X RANGE: THE PEAK IS BACKGROUND TO "
                                  "THE DATA"});
      }
    }
  }
}

}  // namespace

void formula_model_values(
    void* context, int, const double p[], int n, const double x[], double yc[]) {
  static_cast<const FormulaModel*>(context)->evaluate(p, n, x, yc);
}

std::vector<fitcore::Parameter> start_parameters(const FormulaModel& formula,
                                                 const CommandLine& c) {
  std::vector<fitcore::Parameter> params;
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
  if (!read_columns(file, c.columns, f.columns, f.error)) return f;
  bin_points(f.columns, c.bin);
  f.points_read = static_cast<int>(f.columns.x.size());
  if (f.points_read == 0) {
    f.error = "no points in " + file;
    return f;
  }
  if (f.columns.have_errors) {
    f.data = fitcore::make_data(f.columns.x, f.columns.y, f.columns.e);
  } else {
    f.data = fitcore::make_data(f.columns.x, f.columns.y, {});
  }
  f.read = true;
  const fitcore::Model model{formula_model_values,
                             const_cast<void*>(static_cast<const void*>(&formula))};
  fitcore::FitOptions options;
  options.max_evaluations = c.evals;
  const std::vector<fitcore::Parameter> params = start_parameters(formula, c);
  f.result = fitcore::fit(f.data, c.ranges, model, params, options);
  if (!f.result.fitted) {
    f.error = f.result.problem;
    return f;
  }
  peak_checks(formula, f.result);
  return f;
}

fitcore::Json file_record(const FileFit& f, const FormulaModel& formula, const CommandLine& c) {
  fitcore::Json j;
  j["file"] = f.file;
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
    ranges.push_back({std::isfinite(r.low) ? fitcore::Json(r.low) : fitcore::Json(nullptr),
                      std::isfinite(r.high) ? fitcore::Json(r.high) : fitcore::Json(nullptr)});
  }
  j["ranges"] = ranges;
  const fitcore::Json fit = fitcore::fit_record(f.result);
  for (auto it = fit.begin(); it != fit.end(); ++it) j[it.key()] = it.value();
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
  line("");
  std::size_t width = 9;
  for (const auto& p : r.parameters) width = std::max(width, p.name.size());
  char b[512];
  std::snprintf(b,
                sizeof b,
                " %-*s %24s %14s %10s  %s",
                static_cast<int>(width),
                "PARAMETER",
                "VALUE",
                "ERROR",
                "ERROR %",
                "STATE");
  line(b);
  for (const auto& p : r.parameters) {
    const std::string value = value_text(p.value, value_digits(p.value, p.error));
    const std::string error = p.free ? value_text(p.error, 3) : "-";
    const std::string percent = p.free && p.value != 0.0 && std::isfinite(p.error)
                                    ? value_text(100.0 * p.error / std::fabs(p.value), 3)
                                    : "-";
    std::snprintf(b,
                  sizeof b,
                  " %-*s %24s %14s %10s  %s",
                  static_cast<int>(width),
                  p.name.c_str(),
                  value.c_str(),
                  error.c_str(),
                  percent.c_str(),
                  p.free ? "free" : "fixed");
    line(b);
  }
  line("");
  line(" POINTS IN USE " + std::to_string(r.points_in_use) + ", DEGREES OF FREEDOM " +
       std::to_string(r.degrees_of_freedom));
  if (r.have_errors) {
    line(" CHI-SQUARED " + num(r.sum_of_squares, 10) + ", REDUCED CHI-SQUARED " +
         num(r.reduced_chi_squared, 6) + ", PROBABILITY " + num(r.probability, 6));
  } else {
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
