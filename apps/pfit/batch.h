// pfit --batch: many data files fitted on the fit core by worker processes, one JSON line each.
#pragma once

#include "apps/pfit/command_line.h"
#include "apps/pfit/formula_model.h"

namespace pfit {

// Fits every file of c.files from the same start values, each in a worker process (file i goes
// to worker i mod N), and writes one JSON line per file to --results (or standard output) in the
// order of the files, each as soon as it and every file before it are done. A worker that dies
// fails the files it had not finished. With --plots DIR each fit is drawn to DIR/NAME.pdf and,
// at the end, DIR/overview.pdf shows each free parameter against the file's index. Returns the
// exit status: 0 when every fit converged and every output was written, 1 otherwise.
int run_batch(const CommandLine& c, const FormulaModel& formula);

}  // namespace pfit
