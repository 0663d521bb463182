// Commands X and Y: set the plot limits from two numbers, or show data and plot limits.
#include "plot/scale_commands.h"

#include "fitpkg/state/fit_state.h"
#include "fitpkg/state/ranges.h"
#include "runtime/layout.h"

namespace plot {

// X a b. b > a sets the x plot limits; a = b (a bare X included) shows the data and plot limits
// and lays out the model-curve grid across the plot limits; b < a is refused.
void ftxset(const runtime::Text<20>& xlabel) {
  fitpkg::FitState& st = fitpkg::fit_state();
  const float a = st.tin.cmdval[0];
  const float b = st.tin.cmdval[1];
  auto& plim = st.pltlim.plim;
  const auto& dlim = st.pltlim.dlim;
  if (a == b) {
    // clang-format off
    runtime::write_layout(st.tin.outunit, "(' CURRENT DATA LIMITS:  X = ',A,/,'    XMIN = ',G12.4,'    XMAX = ',G12.4,/,/,' PLOT LIMITS:',/,'    XMIN = ',G12.4,'    XMAX = ',G12.4)",
                          xlabel.view(), dlim[0], dlim[1], plim[0], plim[1]);
    // clang-format on
    fitpkg::build_curve_grid();
  } else if (b > a) {
    plim[0] = a;
    plim[1] = b;
  } else {
    runtime::write_layout(st.tin.outunit, "(' ILLEGAL LIMITS (MIN => MAX)')");
  }
}

// Y a b: the same for the y plot limits, without a grid.
void ftyset(const runtime::Text<20>& ylabel) {
  fitpkg::FitState& st = fitpkg::fit_state();
  const float a = st.tin.cmdval[0];
  const float b = st.tin.cmdval[1];
  auto& plim = st.pltlim.plim;
  const auto& dlim = st.pltlim.dlim;
  if (a == b) {
    // clang-format off
    runtime::write_layout(st.tin.outunit, "(' CURRENT DATA LIMITS:  Y = ',A,/,'    YMIN = ',G12.4,'    YMAX = ',G12.4,/,/,' PLOT LIMITS:',/,'    YMIN = ',G12.4,'    YMAX = ',G12.4)",
                          ylabel.view(), dlim[2], dlim[3], plim[2], plim[3]);
    // clang-format on
  } else if (b > a) {
    plim[2] = a;
    plim[3] = b;
  } else {
    runtime::write_layout(st.tin.outunit, "(' ILLEGAL LIMITS (MIN => MAX)')");
  }
}

}  // namespace plot
