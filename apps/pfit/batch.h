// pfit --batch: many data files fitted without a dialogue by worker processes, one JSON line each.
#pragma once

#include <string>
#include <vector>

namespace pfit {

struct BatchOptions {
  bool on = false;                 // --batch was given
  std::vector<std::string> files;  // the data files, in the order given
  std::string results;             // --results FILE: where the lines go (empty: standard output)
  std::string plots;               // --plots DIR: a PDF of each finished fit there (empty: none)
  int jobs = 1;                    // -j N worker processes
  int evals = 2000;                // --evals N: the evaluation count of each fit
};

// Takes --batch FILE..., --results FILE, --plots DIR, -j N and --evals N out of argv (every
// argument after --batch that is not an option is a data file) and leaves the rest, argv[0]
// first, in `rest` for the other options. False with one line in error on a bad value, or on a
// batch option without --batch.
bool take_batch_options(
    int argc, char* argv[], BatchOptions& b, std::vector<char*>& rest, std::string& error);

// Runs the batch with the model already declared: forks the workers (each runs the package's
// start-up once and fits its share of the files from the start values), writes one line per file
// in the order given, as soon as it and every file before it are done, and returns the exit
// status: 0 when every file was fitted, 1 when one could not be read or fitted (its line says
// why) or the lines could not be written.
int run_batch(const BatchOptions& b);

}  // namespace pfit
