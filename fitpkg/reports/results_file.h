// The results file: every fit of the run at full precision in NAMEnnn.json, and the last fit's
// record for programs that write their own.
#pragma once

#include <span>

#include "fitpkg/engine/fit_driver.h"
#include "fitpkg/reports/fit_verdict.h"

namespace fitpkg {

// Makes the record of the fit just finished (fit state and outcome) with its warnings; keeps it
// as the last fit's record and, with the results switch at 1, adds it to the run's results file.
// The first fit creates the file whole and never replaces a file of that name (another run's):
// it takes the counter's next number instead. Each later fit adds its record, one line, in
// place of the closing line, with one write: the file is a complete document between fits, and
// a fit costs the size of its own record, not of the run. The file's running number is the open
// listing's, else the next one of the listing files' counter, taken at the run's first fit. A
// file that cannot be written costs one console line and counts as lost work; the next fit
// tries again with every record still missing. Text that is not UTF-8 is taken as Latin-1;
// nothing throws through the fit.
void record_fit(const FitOutcome& outcome, std::span<const VerdictLine> warnings);

// Empties the last fit's record (before commands that may make none).
void forget_last_fit_record();

// Forgets the run's fits and its file name (tests, and a program that starts a new run).
void reset_results_file();

}  // namespace fitpkg
