// pfit: fits a formula typed on the command line to x, y, error columns of a data file.
#include "apps/pfit/batch.h"
#include "apps/pfit/pfit_program.h"
#include "apps/pfit/truth_checks.h"
#include "runtime/exit_status.h"

int main(int argc, char* argv[]) {
  pfit::Options options;
  pfit::BatchOptions batch;
  std::vector<char*> args;
  std::string error;
  if (!pfit::take_batch_options(argc, argv, batch, args, error)) return pfit::usage_error(error);
  if (!pfit::parse_options(static_cast<int>(args.size()), args.data(), options, error)) {
    return pfit::usage_error(error);
  }
  auto formula = pfit::FormulaModel::compile(options.formula, error);
  if (!formula) return pfit::usage_error(error);
  pfit::switch_on_truth(*formula);
  if (!pfit::declare_model(std::move(formula), options, error)) return pfit::usage_error(error);
  if (batch.on) return pfit::run_batch(batch);
  fitpkg::velmor("pfit", pfit::read_data, pfit::formula_residuals);
  return runtime::end_status();
}
