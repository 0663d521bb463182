// pfit: fits a formula typed on the command line to x, y, error columns of a data file.
#include "apps/pfit/pfit_program.h"
#include "runtime/exit_status.h"

int main(int argc, char* argv[]) {
  pfit::Options options;
  std::string error;
  if (!pfit::parse_options(argc, argv, options, error)) return pfit::usage_error(error);
  auto formula = pfit::FormulaModel::compile(options.formula, error);
  if (!formula) return pfit::usage_error(error);
  if (!pfit::declare_model(std::move(formula), options, error)) return pfit::usage_error(error);
  fitpkg::velmor("pfit", pfit::read_data, pfit::formula_residuals);
  return runtime::end_status();
}
