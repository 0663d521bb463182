// A small plotting program for the window tests: one frame on unit 1 over 0..100 by 0..10 in the
// default layout, a marker, then the cursor loop; it reports the remembered positions at the end.
#include "fitpkg/state/fit_state.h"
#include "plot/data_plot.h"
#include "plot/device_manager.h"
#include "runtime/channel.h"
#include "runtime/layout.h"

int main() {
  int ierr = 0;
  plot::pgnopn(1, " ", ierr);
  if (ierr != 0) return 3;
  const float frame_x[] = {0.0f, 100.0f};
  const float frame_y[] = {0.0f, 10.0f};
  plot::rsplt(frame_x, frame_y, frame_y, 2, 0, 0, "X", "Y", "cursor");

  fitpkg::FitState& st = fitpkg::fit_state();
  st.spltc.curson = 1.0f;
  const float px[] = {50.0f};
  const float py[] = {5.0f};
  plot::rsplt(px, py, py, 1, -2, 0, "X", "Y", "cursor");

  runtime::write_layout(runtime::kConsoleOut, "('NCUR',I4)", st.cursorc.ncur);
  for (int i = 0; i < st.cursorc.ncur; ++i) {
    const auto k = static_cast<std::size_t>(i);
    runtime::write_layout(
        runtime::kConsoleOut, "('MARK',2F12.4)", st.cursorc.xcur[k], st.cursorc.ycur[k]);
  }
  plot::pgnend(1);
  runtime::flush_all();
  return 0;
}
