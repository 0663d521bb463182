// The package without the dialogue: command lines run from a text, for programs that fit many
// data sets in one process.
#include <algorithm>
#include <cstdio>
#include <string>

#include "fitpkg/reports/results_file.h"
#include "fitpkg/state/fit_state.h"
#include "fitpkg/velmor.h"
#include "plot/device_manager.h"
#include "runtime/channel.h"

namespace fitpkg {

namespace {

constexpr int kHardcopyUnit = 2;  // the plot unit of command P

}  // namespace

void velmor_script(std::string_view name,
                   Reader reader,
                   Model model,
                   std::string_view commands,
                   std::string& transcript) {
  FitState& st = fit_state();
  forget_last_fit_record();
  st.reditc.nread = 0;
  runtime::Channel& in = runtime::unit(runtime::kConsoleIn);
  runtime::Channel& out = runtime::unit(runtime::kConsoleOut);
  in.attach_source(std::string(commands));
  out.attach_sink(&transcript);
  // Without the exit path's question and closing: the next call goes on where this one ends.
  const int closex = st.settings.closex;
  st.settings.closex = 0;
  velmor(name, reader, model);
  st.settings.closex = closex;
  in.attach(stdin);
  out.attach(stdout);
}

void set_parameters(std::span<const float> par, std::span<const float> step) {
  Functn& fn = fit_state().functn;
  const std::size_t n = std::min({par.size(), step.size(), static_cast<std::size_t>(fn.npar)});
  for (std::size_t i = 0; i < n; ++i) {
    fn.par[i] = par[i];
    fn.step[i] = step[i];
  }
}

void get_parameters(std::span<float> par, std::span<float> step) {
  const Functn& fn = fit_state().functn;
  const std::size_t n = std::min({par.size(), step.size(), static_cast<std::size_t>(fn.npar)});
  for (std::size_t i = 0; i < n; ++i) {
    par[i] = fn.par[i];
    step[i] = fn.step[i];
  }
}

bool hardcopy_file(std::string_view file) {
  plot::pgnend(kHardcopyUnit);
  if (file.empty()) return true;
  int ierr = 0;
  plot::pgnopn(kHardcopyUnit, file, ierr);
  return ierr == 0;
}

}  // namespace fitpkg
