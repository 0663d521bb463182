// A user program for the tests at a terminal: krel's reader and model under the name "slow",
// with every model call slowed down and logged, so that a fit lasts long enough to be
// interrupted and its best point can be found afterwards. Each call appends one line to
// evaluations.log in the working directory: the sum of squared residuals (what the fit
// minimises), then the parameter values.
#include <time.h>

#include <cstdio>

#include "apps/krel/krel_program.h"
#include "runtime/exit_status.h"

namespace {

void slow_gauss(int npar,
                const float p[],
                int n,
                const float x[],
                const float y[],
                const float e[],
                float yc[],
                float f[]) {
  krel::gauss(npar, p, n, x, y, e, yc, f);
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += f[i] * f[i];
  if (std::FILE* log = std::fopen("evaluations.log", "a")) {
    std::fprintf(log, "%.9g", static_cast<double>(sum));
    for (int k = 0; k < npar; ++k) std::fprintf(log, " %.9g", static_cast<double>(p[k]));
    std::fputc('\n', log);
    std::fclose(log);
  }
  const timespec pause{0, 40 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

}  // namespace

int main() {
  krel::declare_model();
  fitpkg::velmor("slow", krel::gsread, slow_gauss);
  return runtime::end_status();
}
