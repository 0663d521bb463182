// A long run of the package with the results file on: COUNT fits of a straight line through
// velmor_script(), each adding its record to the run's bnchNNN.json in the working directory.
// Prints the count, the seconds of the fits and the size of the file. Not a test:
// results_file_bench.sh runs it for several counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fitpkg/velmor.h"

namespace {

void line_reader(int& n, float x[], float y[], float e[], fitpkg::Text<50>& title) {
  n = 50;
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i);
    y[i] = 2.0f * x[i] + 1.0f + 0.1f * static_cast<float>((i * 7) % 5 - 2);
    e[i] = 0.1f;
  }
  title.assign("a straight line");
}

void line_model(int,
                const float p[],
                int n,
                const float x[],
                const float y[],
                const float[],
                float yc[],
                float f[]) {
  for (int i = 0; i < n; ++i) {
    yc[i] = p[0] * x[i] + p[1];
    f[i] = yc[i] - y[i];
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 250;
  // A second argument 0 runs the same fits without the results file: the cost of the fits.
  const int results = argc > 2 ? std::atoi(argv[2]) : 1;
  fitpkg::UserBlocks& u = fitpkg::user_blocks();
  u.tnpar = 2;
  u.tnames[0] = "A";
  u.tnames[1] = "B";
  u.model = "a*x + b";
  fitpkg::user_settings().converge = true;
  fitpkg::user_settings().results =
      results != 0 ? fitpkg::ResultsRecord::kFile : fitpkg::ResultsRecord::kNone;
  std::string transcript;
  std::string commands = "R\n";
  for (int k = 0; k < count; ++k) commands += "V 1 1 1\nV 2 1 1\nF 200\n";
  const auto start = std::chrono::steady_clock::now();
  fitpkg::velmor_script("bnch", line_reader, line_model, commands, transcript);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    if (e.path().extension() == ".json") bytes = e.file_size();
  }
  std::printf("%d\t%.3f\t%ju\n", count, took.count(), bytes);
  return 0;
}
