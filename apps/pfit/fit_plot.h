// The picture of one finished fit of pfit: data, model, its peaks and its band, and residuals;
// built from the fit, drawn to a file or on the device in use.
#pragma once

#include <string>

#include "apps/pfit/file_fit.h"
#include "plot/fit_picture.h"

namespace pfit {

// The picture of the fit f of formula: the points and, at the values of f.result.parameters
// (one for each parameter of the formula; otherwise the points alone are drawn), their
// residuals; the model on a grid of 1000 points over the x range with its +-1 standard deviation
// band from the covariance (var f(x) = g^T C g, g the model's derivatives by the free parameters
// at x, exact where the formula has them); each built-in peak of the formula on the background,
// which is the formula with every peak's height set to 0; the fitted ranges; the file name as
// title, the verdict's first line under it, and the axes named after the file's columns when its
// header names them; the band and the verdict only where f.result holds a fit. formula is used
// from this thread only.
plot::FitPicture fit_picture(const FileFit& f, const FormulaModel& formula);

// Draws the fit f of formula to path (.pdf, .png or .svg); false with one line in error when
// the picture could not be written completely (no partial file is left).
bool write_fit_plot(const FileFit& f,
                    const FormulaModel& formula,
                    const std::string& path,
                    std::string& error);

}  // namespace pfit
