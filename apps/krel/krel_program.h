// The example user program: a Gaussian peak on a sloping background, and its data reader.
#pragma once

#include "fitpkg/velmor.h"

namespace krel {

// Declares the model (5 parameters, their names, the axis titles) and the program version.
void declare_model();

// Reads a file of y and error pairs named at the console prompt: a title line, two skipped lines,
// then numbers in groups of ten (five points each), at most 1600 points; x = 0.1 i - 2.0. Never
// aborts: a file that cannot be opened, fewer than three lines, a malformed number or end of
// input at the prompt give a one-line message and the points of the complete groups read so far.
void gsread(int& n, float x[], float y[], float e[], fitpkg::Text<50>& title);

// yc = HEIGHT exp(-t^2/2) + FLAT BAK + SLOPE x with t = (x - CENTRE)/SIGMA; f = yc - y.
void gauss(int npar,
           const float p[],
           int n,
           const float x[],
           const float y[],
           const float e[],
           float yc[],
           float f[]);

}  // namespace krel
