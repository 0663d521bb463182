// pfit's one fit: the report on standard output, the record and the picture where asked.
#include "apps/pfit/one_shot.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/pfit/file_fit.h"
#include "apps/pfit/fit_plot.h"
#include "apps/pfit/output_file.h"

namespace pfit {

// Fits the one file and turns the outcome into text, files and an exit status. The status starts
// from the fit and can only rise to 1, so a failing output does not stop the later ones. Standard
// output is gathered in one string and written last.
int run_one(const CommandLine& c, const FormulaModel& formula) {
  const FileFit f = fit_file(c.files.front(), formula, c);
  int status = f.ok() ? 0 : 1;
  std::string out;
  if (!f.read) {
    std::fprintf(stderr, "pfit: %s\n", f.error.c_str());
  } else if (!f.result.fitted) {
    std::fprintf(stderr, "pfit: %s: no fit: %s\n", f.file.c_str(), f.error.c_str());
  } else {
    out = report_text(f, formula);
  }
  std::string error;
  // The record is made even when reading or fitting failed.
  if (!c.results.empty()) {
    const std::string line = fitcore::json_line(file_record(f, formula, c)) + "\n";
    if (c.results == "-") {
      out += line;
    } else {
      OutputFile file;
      const bool opened = file.open(c.results, error);
      if (opened) file.write(line);
      // A failed open has already filled error; calling commit then would replace its reason with
      // a vaguer one.
      if (!opened || !file.commit(error)) {
        std::fprintf(stderr, "pfit: %s\n", error.c_str());
        status = 1;
      }
    }
  }
  if (!c.plot.empty() && f.read && f.result.fitted) {
    if (!write_fit_plot(f, formula, c.plot, error)) {
      std::fprintf(stderr, "pfit: %s\n", error.c_str());
      status = 1;
    }
  }
  if (!write_all(STDOUT_FILENO, out)) {
    std::fprintf(stderr, "pfit: cannot write standard output: %s\n", std::strerror(errno));
    status = 1;
  }
  return status;
}

}  // namespace pfit
