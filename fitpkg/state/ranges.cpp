// The fitting-range test and the model-curve grid.
#include "fitpkg/state/ranges.h"

#include "fitpkg/state/fit_state.h"

namespace fitpkg {

bool in_active_range(const Fitlim& fitlim, float x) {
  for (int k = 0; k < kMaxRanges; ++k) {
    const float lo = fitlim.frange[2 * k];
    const float hi = fitlim.frange[2 * k + 1];
    if (lo == 0.0f && hi == 0.0f) continue;
    if (x >= lo && x <= hi) return true;
  }
  return false;
}

void build_curve_grid() {
  FitState& st = fit_state();
  const auto& plim = st.pltlim.plim;
  const auto& dlim = st.pltlim.dlim;
  const float dx = (plim[1] - plim[0]) / 202.0f;
  float x = plim[0];
  st.extplt.next = 0;
  for (int i = 0; i < kMaxCurve; ++i) {
    x = x + dx;  // accumulated in single precision, as the positions have always been laid out
    const bool outside_ranges = st.fitlim.nrange != 0 && !in_active_range(st.fitlim, x);
    if (outside_ranges || x < dlim[0] || x > dlim[1]) {
      st.extplt.xext[static_cast<std::size_t>(st.extplt.next)] = x;
      ++st.extplt.next;
    }
  }
}

}  // namespace fitpkg
