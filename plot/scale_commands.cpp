// Commands X and Y: set the plot limits from two numbers, or show data and plot limits.
#include "plot/scale_commands.h"

#include <cstddef>
#include <string_view>

#include "fitpkg/state/fit_state.h"
#include "fitpkg/state/ranges.h"
#include "runtime/layout.h"

namespace plot {

namespace {

// One axis of the scale commands, a = cmdval(1) and b = cmdval(2): b > a sets the axis's plot
// limits (entries k and k+1 of plim); a = b (a bare command included) shows the data and plot
// limits with `show_layout`; b < a is refused. Returns true when the limits were shown.
bool scale_axis(std::size_t k, std::string_view label, std::string_view show_layout) {
  fitpkg::FitState& st = fitpkg::fit_state();
  const float a = st.tin.cmdval[0];
  const float b = st.tin.cmdval[1];
  auto& plim = st.pltlim.plim;
  const auto& dlim = st.pltlim.dlim;
  if (a == b) {
    runtime::write_layout(
        st.tin.outunit, show_layout, label, dlim[k], dlim[k + 1], plim[k], plim[k + 1]);
    return true;
  }
  if (b > a) {
    plim[k] = a;
    plim[k + 1] = b;
  } else {
    runtime::write_layout(st.tin.outunit, "(' ILLEGAL LIMITS (MIN => MAX)')");
  }
  return false;
}

}  // namespace

// X a b: the x plot limits; showing them also lays out the model-curve grid across them.
void ftxset(const runtime::Text<20>& xlabel) {
  // clang-format off
  if (scale_axis(0, xlabel.view(), "(' CURRENT DATA LIMITS:  X = ',A,/,'    XMIN = ',G12.4,'    XMAX = ',G12.4,/,/,' PLOT LIMITS:',/,'    XMIN = ',G12.4,'    XMAX = ',G12.4)")) {
    fitpkg::build_curve_grid();
  }
  // clang-format on
}

// Y a b: the same for the y plot limits, without a grid.
void ftyset(const runtime::Text<20>& ylabel) {
  // clang-format off
  scale_axis(2, ylabel.view(), "(' CURRENT DATA LIMITS:  Y = ',A,/,'    YMIN = ',G12.4,'    YMAX = ',G12.4,/,/,' PLOT LIMITS:',/,'    YMIN = ',G12.4,'    YMAX = ',G12.4)");
  // clang-format on
}

}  // namespace plot
