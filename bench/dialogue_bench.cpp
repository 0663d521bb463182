// Costs of the dialogue's text handling: writing formatted lines, decoding command lines and
// reading free-form numbers.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "fitpkg/dialogue/command_reader.h"
#include "runtime/layout.h"

namespace {

void BM_WriteParameterLine(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // The layout's two G12.4 items take the floats and A8 takes the text, which is already padded
    // to eight characters.
    out = runtime::format_layout_args(
        "(1X,2G12.4,5X,A8)", 1.23456f, -2.0f, std::string_view("CENTRE  "));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteParameterLine);

void BM_WriteMinimiserTable(benchmark::State& state) {
  std::array<runtime::Value, 20> v;
  // Integers sit at even slots and floats at odd ones, matching the layout's I5,E17.8 pairs: i =
  // 18 stores 10 and 1.8. The ten pairs go through the five-pair group twice.
  for (std::size_t i = 0; i < v.size(); i += 2) {
    v[i] = static_cast<std::int32_t>(i / 2 + 1);
    v[i + 1] = 0.1f * static_cast<float>(i);
  }
  for (auto _ : state) {
    std::string out = runtime::format_layout("(/,/,4X,'I',7X,'X(I)',/,/,5(I5,E17.8))", v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteMinimiserTable);

void BM_DecodeCommandLine(benchmark::State& state) {
  std::array<float, 10> v{};
  const std::string typed = "3 1.5E2 -0.25 1d-1 7 8 9 10 11 12";
  for (auto _ : state) {
    // Each pass starts from a fresh copy blank-padded to 80 characters, so the timing includes the
    // copy and padding as well as the decoding. The ten typed numbers match the size of v.
    std::string line = typed;
    line.resize(80, ' ');
    int ierr = 0;
    fitpkg::ftfdcd(v, line, ierr);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecodeCommandLine);

void BM_ReadFreeFormGroup(benchmark::State& state) {
  std::array<float, 10> v{};
  std::array<runtime::Target, 10> t;
  // Each target points into v, so v must outlive t; the text holds one number per target.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = &v[i];
  const std::string text = "56.6 7.52 58.5 7.65 64.7 8.04 54.3 7.37 57.4 7.58";
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime::read_list_text(text, t));
  }
}
BENCHMARK(BM_ReadFreeFormGroup);

}  // namespace
