// pfit: fits a formula typed on the command line to x, y, error columns of data files.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/pfit/batch.h"
#include "apps/pfit/command_line.h"
#include "apps/pfit/file_fit.h"
#include "apps/pfit/one_shot.h"
#include "apps/pfit/output_file.h"
#include "apps/pfit/session.h"

namespace {

int usage(const std::string& message) {
  std::fprintf(stderr, "pfit: %s\n", message.c_str());
  return pfit::kUsageStatus;
}

// The fits on the fit core: the command line, the formula and the checks made before any file
// is read, then one fit, the batch or (with -i) the session.
int run_core(int argc, char* argv[], bool session) {
  // A closed output or a file-size limit is a failure to report, never a signal death; a run
  // ended by a signal leaves no temporary file.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  pfit::remove_temporaries_on_signals();
  pfit::CommandLine c;
  c.session = session;
  std::string error;
  if (!pfit::parse_command_line(argc, argv, c, error)) return usage(error);
  if (c.help) {
    std::fputs(pfit::help_text(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  if (c.version) {
    std::printf("pfit %s\n", PFIT_VERSION);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  if (session) return pfit::run_session(c);
  auto formula = pfit::FormulaModel::compile(c.formula, error);
  if (!formula) return usage(error);
  const auto& names = formula->parameter_names();
  if (names.empty()) return usage("the formula has no parameter to fit");
  for (const auto& [name, value] : c.starts) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      return usage("-p names '" + name + "', which is not a parameter of the formula");
    }
  }
  if (!pfit::check_bounds(*formula, c, error)) return usage(error);
  // An output that names a data file would destroy it.
  for (const std::string& file : c.files) {
    for (const std::string* out : {&c.results, &c.plot}) {
      if (!out->empty() && *out != "-" && pfit::same_file(*out, file)) {
        return usage("the output " + *out + " is the data file " + file + ": refused");
      }
    }
  }
  for (const std::string& w : formula->warnings())
    std::fprintf(stderr, "pfit: warning: %s\n", w.c_str());
  if (!formula->uses_x()) {
    std::fprintf(stderr, "pfit: warning: the formula does not use x: the model is a constant\n");
  }
  std::fflush(stderr);
  return c.batch ? pfit::run_batch(c, *formula) : pfit::run_one(c, *formula);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<char*> rest;
  bool session = false;
  bool files_only = false;  // after "--" every argument is a file, "-i" too
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--") == 0) files_only = true;
    if (i > 0 && !files_only && std::strcmp(argv[i], "-i") == 0) {
      session = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  return run_core(static_cast<int>(rest.size()), rest.data(), session);
}
