// ftffff: the fit driver of commands F and P.
#include "fitpkg/engine/fit_driver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/error_estimates.h"
#include "engine/minimiser.h"
#include "engine/restart_rule.h"
#include "fitpkg/dialogue/command_reader.h"
#include "fitpkg/reports/fit_verdict.h"
#include "fitpkg/reports/goodness_of_fit.h"
#include "fitpkg/reports/results_file.h"
#include "fitpkg/state/fit_state.h"
#include "plot/data_plot.h"
#include "plot/pg.h"
#include "runtime/interrupt.h"
#include "runtime/layout.h"

namespace fitpkg {

static_assert(kWorkSize >= va05_work_size(kMaxPoints, kMaxPar),
              "the work space must hold the largest fit: every point, every parameter free");

namespace {

void call_model(Model model, const float p[]) {
  FitState& st = fit_state();
  model(st.functn.npar,
        p,
        st.fitlim.nfit,
        st.obsdat.xuse.data(),
        st.obsdat.yuse.data(),
        st.obsdat.yerror.data(),
        st.caldat.ycalcd.data(),
        st.caldat.fmin.data());
}

// F or P with no iteration count: the curve of the current parameters and its residual figure
// (root of the sum of squares over nfit) at the top of the right edge.
void evaluate(Model model) {
  FitState& st = fit_state();
  call_model(model, st.functn.par.data());
  const int nfit = st.fitlim.nfit;
  float sum = 0.0f;
  for (std::size_t i = 0; i < static_cast<std::size_t>(nfit); ++i) {
    sum += st.caldat.fmin[i] * st.caldat.fmin[i];
  }
  // With no point in use there is nothing to measure: the figure shows 0.
  const float r = nfit > 0 ? std::sqrt(sum) / static_cast<float>(nfit) : 0.0f;
  plot::rsplt(st.obsdat.xuse.data(),
              st.caldat.ycalcd.data(),
              st.caldat.ycalcd.data(),
              nfit,
              -100,
              0,
              st.pltlic.xlabel,
              st.pltlic.ylabel,
              st.pltlic.dtitle);
  show_residual_label();
  show_residual_figure(r, 0.94f);
}

// Unpack: the parameter values at the minimiser's variables, their errors in per cent of the
// values the variables were scaled from (pdev), and their standard errors (outcome.error).
void unpack_parameters(FitState& st, FitOutcome& outcome) {
  Functn& fn = st.functn;
  Errorc& er = st.errorc;
  int count = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(fn.npar); ++i) {
    er.pdev[i] = 0.0f;
    if (fn.step[i] == 0.0f) continue;
    if (fn.step[i] > 0.0f) {
      ++count;
      const auto k = static_cast<std::size_t>(st.cnstrn.varidx[i] - 1);
      fn.par[i] = fn.par[i] * fn.step[i] * fn.pwork[k];
      er.pdev[i] = fn.step[i] * 100.0f * fn.pwork[k] * er.verr[k];
      outcome.error[i] = std::fabs(fn.par[i]) * er.verr[k];
    } else {
      const int kv = tie_variable(st, fn.step[i], count);
      if (kv != 0) {
        const auto k = static_cast<std::size_t>(kv - 1);
        const auto j = static_cast<std::size_t>(std::fabs(fn.step[i])) - 1;
        fn.par[i] = fn.par[i] * fn.step[j] * fn.pwork[k];
        er.pdev[i] = fn.step[j] * 100.0f * fn.pwork[k] * er.verr[k];
        outcome.error[i] = std::fabs(fn.par[i]) * er.verr[k];
      }
    }
  }
}

// A variable whose column of the minimiser's last Jacobian (work[j*nvar + k]) is zero throughout
// has no influence on the model: the inverse gives it an error of 0, but the data do not
// determine it. Its parameter, and a tie it drives, get an infinite error in outcome.error (what
// the verdict, the results record and the program's hook see; the listing keeps its figures).
void mark_without_influence(const FitState& st, FitOutcome& outcome) {
  const Functn& fn = st.functn;
  const int nvar = st.errorc.nvar;
  const int nfit = st.fitlim.nfit;
  std::array<bool, kMaxPar> no_influence{};
  for (int k = 0; k < nvar; ++k) {
    bool influence = false;
    for (int j = 0; j < nfit && !influence; ++j) {
      influence = st.work[static_cast<std::size_t>(j * nvar + k)] != 0.0f;
    }
    no_influence[static_cast<std::size_t>(k)] = !influence;
  }
  int count = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(fn.npar); ++i) {
    int kv = 0;
    if (fn.step[i] > 0.0f) {
      kv = st.cnstrn.varidx[i];
      ++count;
    } else if (fn.step[i] < 0.0f) {
      kv = tie_variable(st, fn.step[i], count);
    }
    if (kv >= 1 && no_influence[static_cast<std::size_t>(kv - 1)]) {
      outcome.error[i] = std::numeric_limits<float>::infinity();
    }
  }
}

// At most this many restarts after the first start.
constexpr int kMaxRestarts = 10;

// True when any variable moved from `before` to x by more than 1/100 of its standard error,
// which is x * verr relative to the point the errors were estimated at.
bool moved_beyond_error(const float before[], const float x[], const float verr[], int nvar) {
  for (std::size_t k = 0; k < static_cast<std::size_t>(nvar); ++k) {
    const float sigma = std::fabs(before[k]) * verr[k];
    if (std::fabs(x[k] - before[k]) > 0.01f * sigma) return true;
  }
  return false;
}

}  // namespace

void ftffff(Model model) {
  FitState& st = fit_state();
  const int out = st.tin.outunit;
  const int iterations = command_integer(st.tin.cmdval[0]);
  if (iterations <= 0) {
    evaluate(model);
    return;
  }

  // Free parameters become scaled variables x(k) = 1/step, so the first evaluation reproduces
  // the parameters and a unit change of x(k) moves parameter i by step(i) times its value.
  Functn& fn = st.functn;
  Errorc& er = st.errorc;
  const auto npar = static_cast<std::size_t>(fn.npar);
  int& nvar = er.nvar;
  nvar = 0;
  for (std::size_t i = 0; i < npar; ++i) {
    st.cnstrn.varidx[i] = 0;
    if (fn.step[i] > 0.0f) {
      ++nvar;
      fn.pwork[static_cast<std::size_t>(nvar - 1)] = 1.0f / fn.step[i];
      st.cnstrn.varidx[i] = nvar;
    }
  }
  if (nvar == 0) {
    runtime::write_layout(out, "(' NO STEPS HAVE BEEN SET FOR ANY VARIABLE !')");
    return;
  }
  const int nfit = st.fitlim.nfit;
  if (nvar >= nfit) {
    runtime::write_layout(
        out, "(' ERROR- TRYING TOFIT',I5,' POINTS WITH',I5,' PARAMETERS')", nfit, nvar);
    return;
  }

  FitOutcome outcome;
  outcome.maxcall = iterations;
  std::copy_n(fn.par.begin(), npar, outcome.start.begin());
  call_model(model, fn.par.data());
  float s0 = 0.0f;
  for (std::size_t i = 0; i < static_cast<std::size_t>(nfit); ++i) {
    s0 += st.caldat.fmin[i] * st.caldat.fmin[i];
  }
  int& fitrep = st.fitrep.fitrep;
  fitrep = 0;
  if (st.tin.cmdval[2] != 0.0f) fitrep = command_integer(st.tin.cmdval[2]);
  const int print_level = fitrep;
  const int quiet = st.settings.quiet;
  if (quiet == 0) {
    runtime::write_layout(out, "($,' FITTING.....')");
    // On the screen while the fit runs, so that the user knows it can be interrupted.
    runtime::unit(out).flush();
  }

  auto residuals = [model](int m, int n, float f[], const float x[]) { ftcalf(m, n, f, x, model); };
  auto minimise = [&](int maxcall, float accuracy) {
    fitrep = print_level;
    return ftva05(nfit,
                  nvar,
                  st.caldat.fmin.data(),
                  fn.pwork.data(),
                  st.fitcon.hsub,
                  st.fitcon.dmax,
                  accuracy,
                  maxcall,
                  fitrep,
                  st.work,
                  residuals,
                  kListingUnit,
                  runtime::interrupt_pending);
  };
  // Fit to convergence: each restart is what typing F again does: the parameters take the best
  // point and the variables are scaled afresh (x = 1/step).
  std::array<float, kMaxPar> scaled_from{};  // parameter values the variables are scaled from
  std::array<float, kMaxPar> before{};       // the variables at the start of the restart
  RestartControls controls;
  controls.restart = st.settings.converge;
  controls.n = nvar;
  controls.max_evaluations = iterations;
  controls.max_restarts = kMaxRestarts;
  // Each start's absolute accuracy is the ACCURACY control times the sum of squares it starts
  // from, as when F is typed again.
  auto accuracy_of = [&st](float s) { return s * st.fitcon.acc * 0.001f; };
  auto prepare = [&] {
    // The relative standard errors at the best point judge how far the restart moves.
    float ss_before = 0.0f;
    ftserr(nfit,
           nvar,
           st.caldat.fmin.data(),
           fn.pwork.data(),
           st.work.data(),
           ss_before,
           er.covm.data(),
           er.verr.data());
    unpack_parameters(st, outcome);
    std::copy_n(fn.par.begin(), npar, scaled_from.begin());
    for (std::size_t i = 0; i < npar; ++i) {
      if (fn.step[i] > 0.0f) {
        fn.pwork[static_cast<std::size_t>(st.cnstrn.varidx[i] - 1)] = 1.0f / fn.step[i];
      }
    }
    std::copy_n(fn.pwork.begin(), nvar, before.begin());
  };
  auto moved = [&] {
    return moved_beyond_error(before.data(), fn.pwork.data(), er.verr.data(), nvar);
  };
  const StableFit<float> stable =
      fit_until_stable(controls, s0, minimise, accuracy_of, prepare, moved);
  const Va05Result& res = stable.last;
  const int evaluations = stable.evaluations;
  outcome.end = stable.end;
  outcome.restarts = stable.restarts;
  outcome.evaluations = evaluations;
  outcome.s0 = s0;
  outcome.s = res.sbest;
  if (quiet == 0) runtime::write_layout(out, "(/,/,' .....ENDED')");

  if (res.end == Va05End::kStopped) {
    // An interrupt ends the fit like an unfinished one: the best point is unpacked below.
    runtime::clear_interrupt();
    runtime::write_layout(out, "(' FIT INTERRUPTED AFTER ',I0,' EVALUATIONS')", evaluations);
  }
  if (res.end == Va05End::kNonFinite) {
    // Written whatever the print level: the user must learn that the model broke down.
    if (quiet == 0) {
      runtime::write_layout(
          out,
          "(' MODEL GAVE RESIDUALS THAT ARE NOT FINITE AT CALL',I5,' - BEST POINT KEPT')",
          evaluations);
    }
    // Without a finite point at all nothing of the fit is kept: parameters, errors and the
    // goodness of fit stay as they were.
    if (!res.have_best) {
      if (st.settings.verdict) write_verdict(outcome, {});
      return;
    }
  }

  // Error estimates need the inverse; a model that broke down before the first one was formed
  // leaves the estimates at zero.
  float ss = 0.0f;
  if (res.inverse_formed) {
    ftserr(nfit,
           nvar,
           st.caldat.fmin.data(),
           fn.pwork.data(),
           st.work.data(),
           ss,
           er.covm.data(),
           er.verr.data());
  } else {
    er.covm.fill(0.0f);
    er.verr.fill(0.0f);
  }

  // With a print level the report in the listing tells how the minimiser ended.
  // A restart's "no decrease" that confirmed convergence is no failure to report.
  if ((res.end == Va05End::kLimit || res.end == Va05End::kNoDecrease) && quiet == 0 &&
      print_level == 0 && outcome.end != FitEnd::kConverged) {
    if (fitrep == 1) runtime::write_layout(out, "('  NO MINIMUM FOUND')");
    if (fitrep == 2) {
      runtime::write_layout(out, "(' LIMIT OF',I3,' ITERATIONS REACHED.')", iterations);
    }
  }

  unpack_parameters(st, outcome);
  if (res.inverse_formed) mark_without_influence(st, outcome);
  // After restarts the variables were scaled from the last restart's values; the listing gives
  // errors in per cent of the values before the fit.
  if (outcome.restarts > 0) {
    for (std::size_t i = 0; i < npar; ++i) {
      if (outcome.start[i] != 0.0f) er.pdev[i] = er.pdev[i] * scaled_from[i] / outcome.start[i];
    }
  }
  covnor(er.covm.data(), nvar);
  call_model(model, fn.par.data());
  ftchsq(st.obsdat.xuse.data(),
         st.obsdat.yuse.data(),
         st.obsdat.yerror.data(),
         st.caldat.ycalcd.data(),
         nfit,
         nvar);

  outcome.fitted = true;
  if (st.settings.verdict || st.settings.results != ResultsRecord::kNone) {
    const std::vector<VerdictLine> warnings = fit_warnings(outcome);
    if (st.settings.verdict) write_verdict(outcome, warnings);
    if (st.settings.results != ResultsRecord::kNone) record_fit(outcome, warnings);
  }
}

}  // namespace fitpkg
