// One data file fitted on the fit core: read, fitted, checked, and its record and report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/pfit/column_reader.h"
#include "apps/pfit/command_line.h"
#include "apps/pfit/formula_model.h"
#include "apps/pfit/multi_start.h"
#include "apps/pfit/start_guess.h"
#include "fitcore/fit.h"
#include "fitcore/record.h"

namespace pfit {

struct FileFit {
  std::string file;                    // the name as given
  bool read = false;                   // the file was read and held points
  std::string error;                   // why it was not read or not fitted (one line)
  ColumnData columns;                  // what the reader found
  int points_read = 0;                 // points after binning
  fitcore::Data data;                  // the points handed to the core
  std::vector<fitcore::Range> ranges;  // the fitted x ranges (none: every point)
  fitcore::FitResult result;
  std::vector<StartValue> starts;  // the first start of every parameter and where it came from
  int start_count = 1;             // starts made (--starts)
  int winner = 0;                  // the start (0-based) whose fit is the result
  int reached_best = 1;            // starts that reached the best objective

  // Fitted and converged: the exit status of a fit is 0 only then.
  bool ok() const { return read && result.converged(); }
};

// Parameters of formula with their start values: from -p, else 1.
std::vector<fitcore::Parameter> start_parameters(const FormulaModel& formula, const CommandLine& c);

// Reads file and fits formula to it as the command line says; the peak checks of the formula's
// built-in peaks join the verdict's warnings. formula is used from this thread only.
FileFit fit_file(const std::string& file, const FormulaModel& formula, const CommandLine& c);

// The checks of a finished fit f of formula that join its verdict's warnings: the built-in
// peaks' centres and widths against the fitted range and, after a fit from one start, the marks
// of a false minimum.
void add_fit_checks(const FormulaModel& formula, FileFit& f);

// The fit core's model on formula and the options of a fit: method "lm", "va05" or empty
// (Levenberg-Marquardt where the formula has derivatives, the derivative-free method
// otherwise), the evaluation count, the loss by name ("linear", "soft_l1", "cauchy") and its
// scale. The model's context is formula, which must outlive the fit.
struct FormulaFit {
  fitcore::Model model;
  fitcore::FitOptions options;
};
FormulaFit formula_fit(const FormulaModel& formula,
                       const std::string& method,
                       int evals,
                       const std::string& loss,
                       double loss_scale);

// The roles of the parameters for the further starts: those of the formula's built-in peaks
// (height, centre, width, shape) over the ones given in roles.
void mark_peak_roles(const FormulaModel& formula, std::vector<ParameterRole>& roles);

// The seed of the further starts (--starts), the same for every run, one-shot, batch or session,
// so that a run is reproducible.
constexpr std::uint64_t kStartsSeed = 20270102;

// The record of one file: "file" first (with "file_bytes" when the name is not UTF-8), the
// formula, points read and skipped, the ranges (null: an open side), then the fit's record, or
// "error" when the file was not read.
fitcore::Json file_record(const FileFit& f, const FormulaModel& formula, const CommandLine& c);

// The report of a one-shot fit for people, line by line.
std::string report_text(const FileFit& f, const FormulaModel& formula);

// The model at the parameters p over the points x, and with its Jacobian (the core's model
// callables; context is the FormulaModel).
void formula_model_values(
    void* context, int npar, const double p[], int n, const double x[], double yc[]);
void formula_jacobian_values(
    void* context, int npar, const double p[], int n, const double x[], double yc[], double jac[]);

// Checks made before any file is read: every --bounds name is a parameter and every start value
// given lies within its bounds. False with one line in error.
bool check_bounds(const FormulaModel& formula, const CommandLine& c, std::string& error);

}  // namespace pfit
