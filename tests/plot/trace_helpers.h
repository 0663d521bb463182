// Helpers of the tests that read the plot seam's call trace.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fitpkg/state/fit_state.h"
#include "plot/pg.h"
#include "runtime/channel.h"

namespace plot_testing {

// Lines of the trace whose first word is `word`.
inline std::vector<std::string> calls(const std::vector<std::string>& trace,
                                      std::string_view word) {
  std::vector<std::string> out;
  for (const std::string& line : trace) {
    const std::string_view first = std::string_view(line).substr(0, line.find(' '));
    if (first == word) out.push_back(line);
  }
  return out;
}

// Position of the first line equal to `line` at or after `from`; -1 when absent.
inline int find_line(const std::vector<std::string>& trace, std::string_view line, int from = 0) {
  for (std::size_t i = static_cast<std::size_t>(from); i < trace.size(); ++i) {
    if (trace[i] == line) return static_cast<int>(i);
  }
  return -1;
}

// A fresh shared state, the trace recorded and the console captured; no device open, so the
// seam only records.
class TracedPlot : public ::testing::Test {
 protected:
  void SetUp() override {
    fitpkg::reset_fit_state();
    plot::pg::set_trace(&trace);
    runtime::unit(runtime::kConsoleOut).attach_sink(&console);
  }
  void TearDown() override {
    plot::pg::set_trace(nullptr);
    plot::pg::set_cursor_source(nullptr);
    runtime::reset_units();
  }
  std::vector<std::string> trace;
  std::string console;
};

}  // namespace plot_testing
