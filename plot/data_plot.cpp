// The data and fit plot: a frame scaled to points or limits, then markers, error bars or lines.
#include "plot/data_plot.h"

#include <cmath>
#include <cstdlib>

#include "fitpkg/state/fit_state.h"
#include "plot/page.h"
#include "plot/pg.h"
#include "runtime/channel.h"
#include "runtime/layout.h"

namespace plot {

namespace {

// A new page with the frame: the emblem in the lower-right corner (default layout) or the
// caller's viewport, the window exactly at the limits, the box, and the labels unless notitl
// is 2.0.
void draw_frame(float xmin,
                float xmax,
                float ymin,
                float ymax,
                std::string_view xlab,
                std::string_view ylab,
                std::string_view title) {
  const fitpkg::Spltc& sp = fitpkg::fit_state().spltc;
  erase();
  if (sp.vpx1 == 0.0f && sp.vpx2 == 0.0f) {
    pg::svp(0.858f, 0.968f, 0.0f, 0.105f);
    pg::swin(0.0f, 1.0f, 0.0f, 1.0f);
    pg::wnad(0.0f, 1.0f, 0.0f, 1.0f);
    pubess(0.95f, 1);
    pg::svp(0.15f, 0.85f, 0.1f, 0.8f);
  } else {
    pg::svp(sp.vpx1, sp.vpx2, sp.vpy1, sp.vpy2);
  }
  pg::swin(xmin, xmax, ymin, ymax);
  pg::box("ABCTNS", 0.0f, 4, "ABCTNSV", 0.0f, 4);
  if (sp.notitl != 2.0f) {
    pg::bbuf();
    pg::mtxt("T", 1.5f, 0.5f, 0.5f, title);
    pg::mtxt("B", 3.2f, 0.5f, 0.5f, xlab);
    pg::mtxt("L", 5.0f, 0.5f, 0.5f, ylab);
    pg::ebuf();
  }
}

}  // namespace

// A frame call (mode >= 0) checks its limits before anything is drawn, so a refused plot leaves
// the page as it was (no blank page or panel on a hardcopy unit). A data call draws markers of
// number |mode| (1..99) with optional error bars, or a polyline in line style |mode|/100 with the
// line style restored; it ends in the cursor loop when curson is set.
bool rsplt(const float x[],
           const float y[],
           const float e[],
           int n,
           int mode,
           int ierrb,
           std::string_view xlab,
           std::string_view ylab,
           std::string_view title) {
  fitpkg::Spltc& sp = fitpkg::fit_state().spltc;
  if (mode >= 0) {
    // Frame limits given directly as (x[0], x[1]) and (y[0], y[1]); otherwise the extremes of
    // the points, which stay at +-1e20 (and fail the check) when there are none.
    float xmin = 1.0e20f;
    float xmax = -1.0e20f;
    float ymin = 1.0e20f;
    float ymax = -1.0e20f;
    if (mode == 0 && n <= 2) {
      xmin = x[0];
      xmax = x[1];
      ymin = y[0];
      ymax = y[1];
    } else {
      for (int i = 0; i < n; ++i) {
        if (x[i] < xmin) xmin = x[i];
        if (x[i] > xmax) xmax = x[i];
        if (y[i] < ymin) ymin = y[i];
        if (y[i] > ymax) ymax = y[i];
      }
    }
    sp.wxmin = xmin;
    sp.wxmax = xmax;
    sp.wymin = ymin;
    sp.wymax = ymax;
    if (!tdlmr(xmin, xmax, 800.0f) || !tdlmr(ymin, ymax, 500.0f)) return false;
    sp.xscale = 1.0f / (xmax - xmin);
    sp.yscale = 1.0f / (ymax - ymin);
    draw_frame(xmin, xmax, ymin, ymax, xlab, ylab, title);
    if (mode == 0) return true;
  }

  const long k = mode < 0 ? -static_cast<long>(mode) : mode;
  if (k <= 99) {
    pg::bbuf();
    pg::point(n, x, y, static_cast<int>(k));
    pg::ebuf();
    if (ierrb != 0) {
      // One bar per call, unbuffered, from y + e down to y - e without end marks.
      for (int i = 0; i < n; ++i) {
        const float top = y[i] + e[i];
        const float bottom = y[i] - e[i];
        pg::erry(1, &x[i], &top, &bottom, 0.0f);
      }
    }
  } else {
    int ls = 1;
    pg::qls(ls);
    pg::sls(static_cast<int>(k / 100));
    pg::bbuf();
    pg::line(n, x, y);
    pg::ebuf();
    pg::sls(ls);
  }
  if (sp.curson != 0.0f) poscur();
  return true;
}

// The range check of a frame: the limits must be strictly increasing (NaN is not). Otherwise the
// diagnostic record goes to the console with the dimension the axis was to be scaled to.
bool tdlmr(float smi, float sma, float dim) {
  // Infinite limits would pass the comparison but give a frame the library cannot draw.
  if (smi < sma && std::isfinite(smi) && std::isfinite(sma)) return true;
  runtime::write_layout(runtime::kConsoleOut,
                        "(/,/,/,10X,'SMI =',E13.5,5X,'SMA =',E13.5,10X,'DIMENSION =',E13.5)",
                        smi,
                        sma,
                        dim);
  return false;
}

}  // namespace plot
