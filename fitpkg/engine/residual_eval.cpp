// ftcalf: the residual function of the fit, with the residual figure and trial curves.
#include <cmath>

#include "fitpkg/engine/fit_driver.h"
#include "fitpkg/state/fit_state.h"
#include "plot/data_plot.h"
#include "plot/pg.h"
#include "runtime/layout.h"

namespace fitpkg {

// Ties (see the header): a parameter whose tie has no effect keeps its value.
int tie_variable(const FitState& st, float step_i, int free_before) {
  const float j_real = std::fabs(step_i);
  if (!(j_real >= 1.0f) || j_real >= static_cast<float>(st.functn.npar + 1)) return 0;
  const int j = static_cast<int>(j_real);
  const int k = st.cnstrn.varidx[static_cast<std::size_t>(j - 1)];
  return k >= 1 && k <= free_before ? k : 0;
}

void show_residual_label() { plot::pg::mtxt("RV", 1.0f, 1.0f, 0.0f, "RESIDUAL"); }

void show_residual_figure(float r, float coord) {
  const std::string text = runtime::format_text_args(11, "(G11.4)", r);
  float height = 0.0f;
  plot::pg::qch(height);
  plot::pg::sch(0.8f * height);
  plot::pg::mtxt("RV", 0.5f, coord, 0.0f, text);
  plot::pg::sch(height);
}

void ftcalf(int /*m*/, int /*n*/, float /*f*/[], const float x[], Model model) {
  FitState& st = fit_state();
  Caldat& cd = st.caldat;
  ++cd.ncalf;
  std::array<float, kMaxPar> q{};
  const Functn& fn = st.functn;
  int free_count = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(fn.npar); ++i) {
    q[i] = fn.par[i];
    if (fn.step[i] > 0.0f) {
      ++free_count;
      const int k = st.cnstrn.varidx[i];
      q[i] = fn.par[i] * x[k - 1] * fn.step[i];
    } else if (fn.step[i] < 0.0f) {
      const int k = tie_variable(st, fn.step[i], free_count);
      if (k != 0) {
        const auto j = static_cast<std::size_t>(std::fabs(fn.step[i])) - 1;
        q[i] = fn.par[i] * x[k - 1] * fn.step[j];
      }
    }
  }
  const Fitlim& fl = st.fitlim;
  model(fn.npar,
        q.data(),
        fl.nfit,
        st.obsdat.xuse.data(),
        st.obsdat.yuse.data(),
        st.obsdat.yerror.data(),
        cd.ycalcd.data(),
        cd.fmin.data());

  if (st.flags.noplot != 0) return;
  float sum = 0.0f;
  for (int i = fl.ifirst; i <= fl.ilast; ++i) {
    sum += cd.fmin[static_cast<std::size_t>(i - 1)] * cd.fmin[static_cast<std::size_t>(i - 1)];
  }
  // The figure is the root of the sum of squares over nfit - 1; a fit always has two points or
  // more, so the divisor is positive.
  const int span = fl.ilast - fl.ifirst;
  const float r = span > 0 ? std::sqrt(sum) / static_cast<float>(span) : 0.0f;
  if (cd.ncalf == 1) show_residual_label();
  show_residual_figure(r, 1.0f - 0.03f * static_cast<float>(cd.ncalf + 1));
  // The trial curve; no cursor read in the middle of a fit.
  const float curson = st.spltc.curson;
  st.spltc.curson = 0.0f;
  plot::rsplt(st.obsdat.xuse.data(),
              cd.ycalcd.data(),
              cd.ycalcd.data(),
              fl.nfit,
              -100,
              0,
              st.pltlic.xlabel,
              st.pltlic.ylabel,
              st.pltlic.dtitle);
  st.spltc.curson = curson;
}

}  // namespace fitpkg
