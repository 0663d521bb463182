// pfit -i: the formula declared to the package, whose dialogue then runs.
#include "apps/pfit/dialogue_main.h"

#include "apps/pfit/pfit_options.h"
#include "apps/pfit/pfit_program.h"
#include "apps/pfit/truth_checks.h"
#include "runtime/exit_status.h"

namespace pfit {

int run_dialogue(int argc, char* argv[]) {
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) return usage_error(error);
  auto formula = FormulaModel::compile(options.formula, error);
  if (!formula) return usage_error(error);
  switch_on_truth(*formula);
  if (!declare_model(std::move(formula), options, error)) return usage_error(error);
  fitpkg::velmor("pfit", read_data, formula_residuals);
  return runtime::end_status();
}

}  // namespace pfit
