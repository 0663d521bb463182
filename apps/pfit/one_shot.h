// pfit's one fit: read one file, fit it to convergence, print the report, write what was asked.
#pragma once

#include "apps/pfit/command_line.h"
#include "apps/pfit/formula_model.h"

namespace pfit {

// Returns the exit status: 0 when the fit converged and every output asked for was written,
// 1 otherwise (the reason on the error stream).
int run_one(const CommandLine& c, const FormulaModel& formula);

}  // namespace pfit
