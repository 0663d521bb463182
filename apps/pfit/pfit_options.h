// The command line of pfit.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apps/pfit/column_reader.h"

namespace pfit {

struct Options {
  std::string formula;                                // -m
  std::vector<std::pair<std::string, float>> starts;  // -p name=value,... in the order given
  Columns columns;                                    // -c X,Y[,E]
  int bin = 1;                                        // --bin k
  std::string data_file;                              // the one argument that is not an option
};

// Reads argv into o: pfit -m FORMULA [-p name=value,...] [-c X,Y[,E]] [--bin k] [datafile].
// An option's value may follow it as the next argument or be joined to it (-p=..., --bin=4).
// False with one line in error (no program name) on anything it cannot use.
bool parse_options(int argc, const char* const argv[], Options& o, std::string& error);

}  // namespace pfit
