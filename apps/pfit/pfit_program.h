// pfit: the user program that fits a formula to columns read from a file.
#pragma once

#include <memory>
#include <string>

#include "apps/pfit/dialogue_reader.h"
#include "apps/pfit/formula_model.h"
#include "apps/pfit/pfit_options.h"
#include "fitpkg/velmor.h"

namespace pfit {

inline constexpr int kUsageStatus = 2;        // errors before the dialogue starts
inline constexpr float kDefaultStep = 0.1f;   // relative step of every parameter at the start
inline constexpr float kDefaultStart = 1.0f;  // a parameter without a start value
inline constexpr const char* kSaveFile = "pfit.ffn";             // the package's save file
inline constexpr const char* kFormulaFile = "pfit.ffn.formula";  // the formula it was saved for

// Writes "pfit: message" on the error stream and gives the status of an error before the dialogue.
int usage_error(const std::string& message);

// Declares the model of formula to the package (names, steps, hooks), the reader's columns and
// the first command R for the data file. False with one line in error when a -p name is not a
// parameter of the formula. Writes the warning for a formula without x. Keeps formula alive.
bool declare_model(std::unique_ptr<FormulaModel> formula, const Options& o, std::string& error);

// The model handed to the package: yc from the formula, f = (yc - y)/e where e is not 0, else
// f = yc - y.
void formula_residuals(int npar,
                       const float p[],
                       int n,
                       const float x[],
                       const float y[],
                       const float e[],
                       float yc[],
                       float f[]);

}  // namespace pfit
