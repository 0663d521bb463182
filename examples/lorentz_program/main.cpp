// lorz: a user program of the fitting package that fits a Lorentzian peak on a flat
// background, weighting every point by its error.
//
// Build it against the installed package with pkg-config:
//   g++ main.cpp $(pkg-config --cflags --libs velmor) -o lorz
// Its data files hold a title line starting with '#', then lines of x, counts and error; further
// lines starting with '#' are comments.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fitpkg/velmor.h"
#include "runtime/exit_status.h"

namespace {

// The reader asks for the file name on the console, as every reader of the package does.
void read_peak(int& n, float x[], float y[], float e[], fitpkg::Text<50>& title) {
  n = 0;
  runtime::unit(runtime::kConsoleOut).put(" Data file : ");
  runtime::unit(runtime::kConsoleOut).flush();
  std::string name;
  if (!runtime::unit(runtime::kConsoleIn).get_line(name)) return;
  std::ifstream in(name);
  if (!in) {
    runtime::unit(runtime::kConsoleOut).put("\n cannot open " + name + "\n");
    return;
  }
  title = "";
  bool titled = false;
  for (std::string line; n < fitpkg::kMaxPoints && std::getline(in, line);) {
    if (!line.empty() && line[0] == '#') {
      if (!titled) {
        const auto start = line.find_first_not_of("# ");
        title = start == std::string::npos ? std::string() : line.substr(start);
        titled = true;
      }
      continue;
    }
    std::istringstream fields(line);
    if (fields >> x[n] >> y[n] >> e[n]) ++n;
  }
  runtime::unit(runtime::kConsoleOut).put("\n " + std::to_string(n) + " points read\n");
}

// yc = HEIGHT / (1 + ((x - CENTRE) / HALFWID)^2) + BACKGRND; the residual is weighted by the
// error of the point (a point without an error counts with weight 1).
void lorentzian(int /*npar*/,
                const float p[],
                int n,
                const float x[],
                const float y[],
                const float e[],
                float yc[],
                float f[]) {
  for (int i = 0; i < n; ++i) {
    const float t = (x[i] - p[0]) / p[1];
    yc[i] = p[2] / (1.0f + t * t) + p[3];
    const float weight = e[i] > 0.0f ? e[i] : 1.0f;
    f[i] = (yc[i] - y[i]) / weight;  // y is read before f is written: they may be one array
  }
}

}  // namespace

int main() {
  fitpkg::UserBlocks& u = fitpkg::user_blocks();
  u.tnpar = 4;
  u.tnames[0] = "CENTRE";
  u.tnames[1] = "HALFWID";
  u.tnames[2] = "HEIGHT";
  u.tnames[3] = "BACKGRND";
  u.txaxis = "ENERGY";
  u.tyaxis = "COUNTS";
  fitpkg::user_settings().vuser = 1.0f;
  fitpkg::velmor("lorz", read_peak, lorentzian);
  // 1 when something asked for was lost on the way (a save at the end, a hardcopy file).
  return runtime::end_status();
}
