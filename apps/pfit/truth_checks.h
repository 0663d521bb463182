// pfit's switches for fits that tell the truth, and its own checks of the built-in peaks.
#pragma once

#include "apps/pfit/formula_model.h"

namespace pfit {

// Turns on fit to convergence, the verdict and the results file, names the formula as the
// results file's model, and adds to the verdict, for each call of a built-in peak whose centre
// and width are plain parameters, a centre outside the fitted x range and a width wider than
// that range. formula must outlive the dialogue.
void switch_on_truth(const FormulaModel& formula);

}  // namespace pfit
