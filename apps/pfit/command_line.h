// The command line of pfit's fits on the fit core: one fit, a batch, help and version.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apps/pfit/column_reader.h"
#include "fitcore/fit.h"

namespace pfit {

inline constexpr int kUsageStatus = 2;  // a usage error, found before any file is read

struct CommandLine {
  bool help = false;                                   // --help, -h
  bool version = false;                                // --version
  bool session = false;  // -i (set before parsing): no formula or file needed, no batch
  std::string formula;                                 // -m
  std::vector<std::pair<std::string, double>> starts;  // -p name=value,... in the order given
  Columns columns;                                     // -c X,Y[,E]
  int bin = 1;                                         // --bin k
  std::vector<fitcore::Range> ranges;                  // --range LO:HI, any number
  int evals = 2000;                                    // --evals N
  std::string results;                                 // --results FILE ("-": standard output)
  std::string plot;                                    // --plot FILE (one fit)
  std::string plots;                                   // --plots DIR (batch)
  bool batch = false;                                  // --batch
  int jobs = 1;                                        // -j N
  std::vector<std::string> files;  // every argument that is not an option, in order
  std::string method;              // --method lm|va05 (empty: lm where the formula has derivatives)
  struct Bound {
    std::string name;
    double lower;  // -inf: open
    double upper;  // +inf: open
  };
  std::vector<Bound> bounds;    // --bounds name=LO:HI,...
  std::string loss = "linear";  // --loss linear|soft_l1|cauchy
  double loss_scale = 1.0;      // --loss-scale s
  int start_count = 1;          // --starts N
};

// Reads argv (argv[0] is the program) into c. Every argument that is not an option is a data
// file, wherever it stands; after "--" every argument is a file. An option's value follows it as
// the next argument or joined with '=' (--evals=500). False with one line in error on anything
// that cannot be used: an unknown option, a bad value, no formula, not exactly one file without
// --batch, options of the other mode. With c.session set beforehand (pfit -i) the formula and
// the one data file may be missing and the batch's options are refused.
bool parse_command_line(int argc, const char* const argv[], CommandLine& c, std::string& error);

// The text of --help.
const char* help_text();

}  // namespace pfit
