// Command O and the range filter ftlimt.
#include "fitpkg/reports/range_filter.h"

#include <cmath>

#include "fitpkg/state/fit_state.h"
#include "fitpkg/state/ranges.h"
#include "runtime/layout.h"

namespace fitpkg {

// Validates all three pairs before storing any, so a refusal leaves the previous ranges and points
// in use as they were.
void ftonly() {
  FitState& st = fit_state();
  const auto& v = st.tin.cmdval;
  int count = 0;
  for (std::size_t k = 0; k < 6; k += 2) {
    // A 0 0 pair is inactive: typing 1 5 0 0 0 0 gives a count of 1.
    if (v[k] == 0.0f && v[k + 1] == 0.0f) continue;
    // The negated test also refuses equal bounds (5 5) and a NaN bound, which a >= test would let
    // through.
    if (!(v[k] < v[k + 1])) {
      runtime::write_layout(st.tin.outunit, "(' RANGE MUST BE SET IN INCREASING ORDER')");
      st.flags.noplot = 0;
      return;
    }
    ++count;
  }
  // Must be stored before ftlimt runs, which reads the ranges from the shared state; a count of 0
  // turns range selection off.
  st.fitlim.nrange = count;
  for (std::size_t k = 0; k < 6; ++k) st.fitlim.frange[k] = v[k];
  ftlimt(st.reditc.xread.data(),
         st.reditc.yread.data(),
         st.reditc.eread.data(),
         st.obsdat.nobs,
         st.obsdat.xuse.data(),
         st.obsdat.yuse.data(),
         st.obsdat.yerror.data(),
         st.fitlim.nfit);
}

void ftlimt(const float xread[],
            const float yread[],
            const float eread[],
            int nobs,
            float xuse[],
            float yuse[],
            float yerror[],
            int& nfit) {
  FitState& st = fit_state();
  int n = 0;
  int not_finite = 0;
  for (int i = 0; i < nobs; ++i) {
    // Tested first, so points outside the ranges don't add to the not-finite count.
    if (st.fitlim.nrange != 0 && !in_active_range(st.fitlim, xread[i])) continue;
    // A point with a value that is not finite (a "nan" in a file) would make every residual of
    // the fit NaN: it is left out, and said so.
    if (!std::isfinite(xread[i]) || !std::isfinite(yread[i]) || !std::isfinite(eread[i])) {
      ++not_finite;
      continue;
    }
    xuse[n] = xread[i];
    yuse[n] = yread[i];
    yerror[n] = eread[i];
    ++n;
  }
  if (st.settings.quiet == 0) {
    if (not_finite > 0) {
      runtime::write_layout(st.tin.outunit,
                            "(' LEFT OUT ',I0,' POINTS WHOSE X, Y OR ERROR IS NOT FINITE')",
                            not_finite);
    }
    runtime::write_layout(
        st.tin.outunit, "(' THERE ARE ',I4,' DATA POINTS IN CURRENT FITTING RANGE')", n);
  }
  build_curve_grid();
  // 1-based and inclusive; with no points left, ilast is 0, below ifirst.
  st.fitlim.ifirst = 1;
  st.fitlim.ilast = n;
  // From ftonly, nfit refers to fitlim.nfit itself; the next line keeps the shared count right for
  // callers passing another variable.
  nfit = n;
  st.fitlim.nfit = n;
}

}  // namespace fitpkg
