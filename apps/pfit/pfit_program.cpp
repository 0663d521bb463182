// pfit's model routine, its start values and the record of the formula beside the save file.
#include "apps/pfit/pfit_program.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "runtime/layout.h"

namespace pfit {

namespace {

// What the hooks need, fixed once before the dialogue.
struct Program {
  std::unique_ptr<FormulaModel> formula;
  std::vector<float> start;           // start value of each parameter
  std::vector<bool> given;            // whether -p gave it
  bool save_file_had_values = false;  // the save file existed with something in it at start-up
};
Program program;

// The formula the save file was written for; empty when there is no record.
std::string saved_formula() {
  std::ifstream in(kFormulaFile);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// Start-up, after the save file was read: its values stand when it was saved for this formula
// (values given with -p replace them); otherwise every parameter starts from its start value
// with the default step, and a save file for another formula is said to be left unused.
void start_values(int npar, float par[], float step[]) {
  const bool same = program.save_file_had_values && saved_formula() == program.formula->text();
  const auto count = static_cast<std::size_t>(npar);
  if (!same && program.save_file_had_values) {
    runtime::write_layout(runtime::kConsoleOut,
                          "(' SAVE FILE ',A,' WAS NOT WRITTEN FOR THIS FORMULA - NOT USED')",
                          std::string_view(kSaveFile));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!same || program.given[i]) par[i] = program.start[i];
    if (!same) step[i] = kDefaultStep;
  }
}

// After a save: the formula into its record, written whole under a new name and renamed.
void record_formula(std::string_view /*file_name*/) {
  const std::string temp = std::string(kFormulaFile) + ".new";
  bool ok = false;
  if (std::FILE* f = std::fopen(temp.c_str(), "w")) {
    const std::string& text = program.formula->text();
    ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fputc('\n', f) != EOF;
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok || std::rename(temp.c_str(), kFormulaFile) != 0) {
    std::remove(temp.c_str());
    runtime::write_layout(
        runtime::kConsoleOut, "(' CANNOT WRITE FORMULA FILE ',A)", std::string_view(kFormulaFile));
  }
}

// Before a fit: free parameters at 0 cannot move, since steps are relative to the value.
void warn_zero_starts(int npar, const float par[], const float step[]) {
  std::string names;
  const auto& all = program.formula->parameter_names();
  for (std::size_t i = 0; i < static_cast<std::size_t>(npar) && i < all.size(); ++i) {
    if (step[i] > 0.0f && par[i] == 0.0f) names += " " + all[i];
  }
  if (names.empty()) return;
  runtime::write_layout(runtime::kConsoleOut,
                        "(' FREE PARAMETERS AT 0 CANNOT MOVE:',A,' - GIVE THEM A VALUE WITH V')",
                        names);
}

}  // namespace

int usage_error(const std::string& message) {
  runtime::write_layout(runtime::kErrorUnit, "(' pfit: ',A)", message);
  runtime::flush_all();
  return kUsageStatus;
}

bool declare_model(std::unique_ptr<FormulaModel> formula, const Options& o, std::string& error) {
  const auto& names = formula->parameter_names();
  // The formula has no such limits; the dialogue's tables have.
  if (names.size() > kMaxParameters) {
    error = "the dialogue holds at most " + std::to_string(kMaxParameters) +
            " parameters; the formula has " + std::to_string(names.size());
    return false;
  }
  for (const std::string& name : names) {
    if (name.size() > kMaxNameLength) {
      error = "parameter name '" + name + "' is longer than the " + std::to_string(kMaxNameLength) +
              " characters the dialogue holds";
      return false;
    }
  }
  program.start.assign(names.size(), kDefaultStart);
  program.given.assign(names.size(), false);
  for (const auto& [name, value] : o.starts) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      error = "-p names '" + name + "', which is not a parameter of the formula";
      return false;
    }
    const auto k = static_cast<std::size_t>(it - names.begin());
    program.start[k] = value;
    program.given[k] = true;
  }
  if (names.empty()) {
    error = "the formula has no parameter to fit";
    return false;
  }
  if (!formula->uses_x()) {
    runtime::write_layout(runtime::kConsoleOut,
                          "(' WARNING: THE FORMULA DOES NOT USE x - THE MODEL IS A CONSTANT')");
  }
  fitpkg::UserBlocks& u = fitpkg::user_blocks();
  u.tnpar = static_cast<int>(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) u.tnames[i] = names[i];
  struct stat sb {};
  program.save_file_had_values = ::stat(kSaveFile, &sb) == 0 && sb.st_size > 0;
  program.formula = std::move(formula);

  fitpkg::SessionHooks& h = fitpkg::session_hooks();
  h.startv = start_values;
  h.saved = record_formula;
  h.prefit = warn_zero_starts;
  set_reader_options(o.columns, o.bin);
  if (!o.data_file.empty()) fitpkg::first_command("R " + o.data_file);
  return true;
}

void formula_residuals(int /*npar*/,
                       const float p[],
                       int n,
                       const float x[],
                       const float y[],
                       const float e[],
                       float yc[],
                       float f[]) {
  program.formula->evaluate(p, n, x, yc);
  for (int i = 0; i < n; ++i) {
    const float d = yc[i] - y[i];  // y and f may be the same array
    f[i] = e[i] != 0.0f ? d / e[i] : d;
  }
}

}  // namespace pfit
