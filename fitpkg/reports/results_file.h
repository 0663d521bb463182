// The results file: every fit of the run at full precision in NAMEnnn.json, and the last fit's
// record for programs that write their own.
#pragma once

#include <span>

#include "fitpkg/engine/fit_driver.h"
#include "fitpkg/reports/fit_verdict.h"

namespace fitpkg {

// Makes the record of the fit just finished (fit state and outcome) with its warnings; keeps it
// as the last fit's record and, with the results switch at 1, adds it to the run's results file
// and rewrites the file atomically (a new file renamed over the old one, so that a run ended at
// any moment leaves the last complete file). The file's running number is the open listing's,
// else the next one of the listing files' counter, taken at the run's first fit. A file that
// cannot be written costs one console line and counts as lost work; the next fit tries again.
void record_fit(const FitOutcome& outcome, std::span<const VerdictLine> warnings);

// Empties the last fit's record (before commands that may make none).
void forget_last_fit_record();

// Forgets the run's fits and its file name (tests, and a program that starts a new run).
void reset_results_file();

}  // namespace fitpkg
