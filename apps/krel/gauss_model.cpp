// The example model: a Gaussian peak on a sloping background.
#include <cmath>

#include "apps/krel/krel_program.h"

namespace krel {

void declare_model() {
  fitpkg::UserBlocks& u = fitpkg::user_blocks();
  u.tnpar = 5;
  u.tnames[0] = "CENTRE";
  u.tnames[1] = "SIGMA";
  u.tnames[2] = "FLAT BAK";
  u.tnames[3] = "SLOPE";
  u.tnames[4] = "HEIGHT";
  u.txaxis = "CHANNEL";
  u.tyaxis = "COUNTS";
  fitpkg::user_settings().vuser = 2.0f;
}

void gauss(int /*npar*/,
           const float p[],
           int n,
           const float x[],
           const float y[],
           const float /*e*/[],
           float yc[],
           float f[]) {
  for (int i = 0; i < n; ++i) {
    const float t = (x[i] - p[0]) / p[1];
    const float g = std::exp(-0.5f * t * t);
    yc[i] = g * p[4] + p[2] + p[3] * x[i];
    const float observed = y[i];  // y and f may be the same array
    f[i] = yc[i] - observed;
  }
}

}  // namespace krel
