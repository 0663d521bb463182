// The picture of one finished fit of pfit: data, model and residuals, drawn to a file.
#pragma once

#include <string>

#include "apps/pfit/file_fit.h"

namespace pfit {

// Draws the fit f of formula to path (.pdf, .png or .svg); false with one line in error when
// the picture could not be written completely (no partial file is left).
bool write_fit_plot(const FileFit& f,
                    const FormulaModel& formula,
                    const std::string& path,
                    std::string& error);

}  // namespace pfit
