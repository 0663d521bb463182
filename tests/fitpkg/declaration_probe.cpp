// A user program whose declarations come from its arguments: parameter count, program name
// (default "prob"), and "seq" to set sequences mode. Used to test start-up checks and settings.
#include <cstdlib>
#include <string>

#include "fitpkg/velmor.h"

namespace {

void no_reader(int& n, float[], float[], float[], fitpkg::Text<50>& title) {
  n = 0;
  title = "NO DATA";
}

void flat_model(int,
                const float p[],
                int n,
                const float[],
                const float y[],
                const float[],
                float yc[],
                float f[]) {
  for (int i = 0; i < n; ++i) {
    yc[i] = p[0];
    f[i] = yc[i] - y[i];
  }
}

}  // namespace

int main(int argc, char** argv) {
  fitpkg::user_blocks().tnpar = argc > 1 ? std::atoi(argv[1]) : 1;
  const std::string name = argc > 2 ? argv[2] : "prob";
  if (argc > 3 && std::string(argv[3]) == "seq") fitpkg::user_settings().seqmod = 1;
  fitpkg::velmor(name == "blank" ? "    " : name, no_reader, flat_model);
  return 0;
}
