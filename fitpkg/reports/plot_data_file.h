// Command W: data, fit and model curve written to a plot-data file.
#pragma once

#include "fitpkg/velmor.h"

namespace fitpkg {

// W name: checks the name typed after the letter (up to five letters or digits become
// name.fpl), samples the model at 200 points over the x plot limits and writes the file with
// ftplfl. Every refusal is one console line.
void ftplot_data(Model model);

// Writes the plot-data file named by plfile: the title and axis labels, the counts, every point
// read, every point in use with its model value, and the n-point model curve. An existing file
// of that name is never touched or replaced; the file appears complete or not at all.
void ftplfl(const float xread[],
            const float yread[],
            const float eread[],
            int nobs,
            const float xuse[],
            const float yuse[],
            const float ycalcd[],
            int nfit,
            const float xfil[],
            const float yfil[],
            int n,
            int channel);

}  // namespace fitpkg
