// ftvals: the parameter command V.
#include "fitpkg/reports/parameter_command.h"

#include <vector>

#include "fitpkg/dialogue/command_reader.h"
#include "fitpkg/state/fit_state.h"
#include "plot/page.h"
#include "runtime/layout.h"

namespace fitpkg {

namespace {

// Carries out one V command from the numbers already in cmdval. ftvals picks the action from the
// first number: list the table, change one parameter, or change a fit control. list_table clears
// the screen, writes the parameters and controls, and ends with write_range_summary, which takes
// its unit as an argument so that other listings can use it too.
void list_table(int npar,
                const std::array<Text<8>, kMaxPar>& parnam,
                const std::array<float, kMaxPar>& par,
                const std::array<float, kMaxPar>& step,
                const std::array<float, kMaxPar>& old) {
  FitState& st = fit_state();
  plot::terase();
  st.flags.noplot = 0;
  const int out = st.tin.outunit;
  runtime::write_layout(out, "(' VELMOR ',A4,' TITLE:',A)", st.fitcon.vpktxt, st.pltlic.dtitle);
  // One record group for the whole table: two label values, then six per parameter.
  std::vector<runtime::Value> v;
  // Three parameters make 2 + 18 = 20 values.
  v.reserve(2 + 6 * static_cast<std::size_t>(npar));
  v.emplace_back(st.pltlic.ylabel.view());
  v.emplace_back(st.pltlic.xlabel.view());
  for (std::size_t i = 0; i < static_cast<std::size_t>(npar); ++i) {
    v.emplace_back(static_cast<std::int32_t>(i + 1));
    v.emplace_back(parnam[i].view());
    v.emplace_back(par[i]);
    v.emplace_back(old[i]);
    v.emplace_back(step[i]);
    v.emplace_back(st.errorc.pdev[i]);
  }
  // The layout's last group repeats while values remain, giving one row per parameter; the order
  // of the values above must match its fields.
  runtime::write_layout(
      runtime::unit(out),
      "(' FITTING Y : ',A,'   VERSUS X : ',A,/,' NUMBER  PARAMETER   VALUE    (  OLD VALUE )     "
      "STEP    ',' % DEVIATION ',/,(1H ,I4,3X,A8,2X,G12.4,'(',G12.4,')',G12.4,F10.2))",
      std::span<const runtime::Value>(v));
  // The numbers 100, 200 and 300 shown here are those ftvals accepts as n.
  runtime::write_layout(
      out,
      "(1X,' 100',5X,'MAXIMUM STEP ',G12.4,'   300  SUBSTEP',F10.5,/,'  200',5X,'ACCURACY    ',"
      "G12.4)",
      st.fitcon.dmax,
      st.fitcon.hsub,
      st.fitcon.acc);
  write_range_summary(out);
}

}  // namespace

void write_range_summary(int unit) {
  const FitState& st = fit_state();
  const auto& fr = st.fitlim.frange;
  // The six bounds print as three low-to-high pairs on one line.
  runtime::write_layout(unit,
                        "(' THERE ARE ',I4,' POINTS IN THE CURRENT',' RANGE SET BY \"ONLY\" "
                        "COMMAND.',/,' CURRENT LIMITS (IF RANGE IS NON-ZERO) ARE : ',/,3(1X,"
                        "G10.3,' TO',G10.3))",
                        st.fitlim.nfit,
                        fr[0],
                        fr[1],
                        fr[2],
                        fr[3],
                        fr[4],
                        fr[5]);
}

void ftvals(int npar,
            const std::array<Text<8>, kMaxPar>& parnam,
            std::array<float, kMaxPar>& par,
            std::array<float, kMaxPar>& step,
            const std::array<float, kMaxPar>& old) {
  FitState& st = fit_state();
  st.prompt.nomenu = 0;
  // Set by a plain listing too; ftplot_data refuses to run while this is 0.
  st.flags.parok = 1;
  const auto& cv = st.tin.cmdval;
  const int n = command_integer(cv[0]);
  const float v = cv[1];
  const float s = cv[2];
  if (n <= 0) {
    list_table(npar, parnam, par, step, old);
    return;
  }
  if (n <= npar) {
    st.prompt.nomenu = 1;
    par[static_cast<std::size_t>(n - 1)] = v;
    // With npar = 5 a step of -5 is stored and -6 is refused, but the new value has been stored
    // either way.
    if (s < -static_cast<float>(npar)) {
      runtime::write_layout(
          st.tin.outunit,
          "(' ONLY ',I3,' PARAMETERS TO CONSTRAIN - NEGATIVE',' STEP INPUT IGNORED')",
          npar);
    } else {
      step[static_cast<std::size_t>(n - 1)] = s;
    }
    return;
  }
  // The negated test also turns away NaN. Other numbers above npar, such as 150, match none of the
  // lines below and change no control.
  if (!(v > 0.0f)) return;
  if (n == 100) st.fitcon.dmax = v;
  if (n == 200) st.fitcon.acc = v;
  if (n == 300) st.fitcon.hsub = v;
}

}  // namespace fitpkg
