// decay: a user program of the fitting package that fits an exponential decay on a constant.
// Its reader takes lines of x, y and error from a file named at the prompt.
#include <cmath>
#include <cstdio>
#include <string>

#include "fitpkg/velmor.h"
#include "runtime/exit_status.h"

namespace {

void read_columns(int& n, float x[], float y[], float e[], fitpkg::Text<50>& title) {
  n = 0;
  std::printf(" File with x y error lines : ");
  std::fflush(stdout);
  std::string name;
  if (!runtime::unit(runtime::kConsoleIn).get_line(name)) return;
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (f == nullptr) {
    std::printf(" cannot open %s\n", name.c_str());
    return;
  }
  while (n < fitpkg::kMaxPoints && std::fscanf(f, "%f %f %f", &x[n], &y[n], &e[n]) == 3) ++n;
  std::fclose(f);
  title = name;
  std::printf(" %d points\n", n);
}

void decay(int,
           const float p[],
           int n,
           const float x[],
           const float y[],
           const float e[],
           float yc[],
           float f[]) {
  for (int i = 0; i < n; ++i) {
    yc[i] = p[0] * std::exp(-x[i] / p[1]) + p[2];
    const float weight = e[i] > 0.0f ? e[i] : 1.0f;
    f[i] = (yc[i] - y[i]) / weight;  // read y before writing f: they may be one array
  }
}

}  // namespace

int main() {
  fitpkg::UserBlocks& u = fitpkg::user_blocks();
  u.tnpar = 3;
  u.tnames[0] = "AMPLITUD";
  u.tnames[1] = "LIFETIME";
  u.tnames[2] = "CONSTANT";
  u.txaxis = "TIME";
  u.tyaxis = "RATE";
  fitpkg::user_settings().vuser = 1.5f;
  fitpkg::velmor("dcay", read_columns, decay);
  // 1 when something asked for was lost on the way (a save at the end, a hardcopy file).
  return runtime::end_status();
}
