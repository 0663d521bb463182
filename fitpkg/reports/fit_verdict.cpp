// The verdict after F and P: the end line and the warnings, with the program's hook.
#include "fitpkg/reports/fit_verdict.h"

#include <algorithm>
#include <cmath>

#include "engine/verdict_rules.h"
#include "fitpkg/state/fit_state.h"
#include "runtime/layout.h"

namespace fitpkg {

namespace {

// Turns the result of a finished fit into warning lines and prints them below a line telling how
// the fit ended. fit_warnings reads the shared fit state and the outcome, passes them to
// verdict_findings, words each finding through warning(), and then lets the program's hook append
// its own lines to the same vector. write_verdict changes nothing in the list: it prints the end
// line and then the warnings in the order they were collected. The fit state must already hold the
// covariances and the chi-squared figures when fit_warnings runs.
constexpr std::size_t kMaxWarningText = 120;

// The text of one warning from its layout literal, without the line end.
template <class... Args>
VerdictLine warning(std::string_view code, std::string_view layout, const Args&... args) {
  // The arguments fill the layout here, so the stored text is final and write_verdict can print it
  // without knowing which rule produced it.
  std::string text = runtime::format_layout_args(layout, args...);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {std::string(code), std::move(text)};
}

// The warnings a program's hook hands over while it runs.
// A warning of the program's check_fit hook, into the verdict's lines.
void add_program_warning(void* verdict, std::string_view code, std::string_view text) {
  // The untyped pointer must be the vector that fit_warnings hands over with this function; the
  // cast cannot check it. Both texts are copied, so the hook's buffers need to last only for the
  // call. The text is cut to 120 characters, the code is not.
  static_cast<std::vector<VerdictLine>*>(verdict)->push_back(
      {std::string(code), std::string(text.substr(0, std::min(text.size(), kMaxWarningText)))});
}

// True when some point in use carries an error of its own (0 and 1.0 mean none).
bool errors_given(const FitState& st) {
  // Only the first nfit entries are in use. One point with a real error is enough, matching
  // ftchsq, which skips points with 0 or 1.0 one by one.
  for (std::size_t i = 0; i < static_cast<std::size_t>(st.fitlim.nfit); ++i) {
    const float e = st.obsdat.yerror[i];
    if (e != 0.0f && e != 1.0f) return true;
  }
  return false;
}

}  // namespace

std::vector<VerdictLine> fit_warnings(const FitOutcome& outcome) {
  const FitState& st = fit_state();
  const Functn& fn = st.functn;
  const auto npar = static_cast<std::size_t>(fn.npar);
  std::vector<VerdictLine> lines;

  // The rules see every parameter: free ones (step > 0) and ties (step < 0) are judged, and the
  // correlations are those of the free variables, by the names of the parameters they drive.
  std::array<bool, kMaxPar> free{};
  std::array<bool, kMaxPar> judged{};
  for (std::size_t i = 0; i < npar; ++i) {
    free[i] = fn.step[i] > 0.0f;
    judged[i] = fn.step[i] != 0.0f;
  }
  const int nvar = st.errorc.nvar;
  std::array<std::string_view, kMaxPar> var_name{};
  for (std::size_t i = 0; i < npar; ++i) {
    // varidx counts from 1 and the names from 0: if the fifth parameter has index 2, its name goes
    // to var_name[1]. Indices outside 1..nvar are skipped, and where two parameters share an index
    // the later one gives the name.
    const int k = st.cnstrn.varidx[i];
    if (k >= 1 && k <= nvar)
      var_name[static_cast<std::size_t>(k - 1)] = st.functc.parnam[i].trimmed();
  }
  auto correlation = [&st, nvar](int r, int c) {
    // The matrix is packed with nvar entries per row, not kMaxPar, and scaled by 100. With nvar =
    // 3, r = 2 and c = 1 read entry 7, and a stored 98.5 becomes 0.985.
    return st.errorc.covm[static_cast<std::size_t>(r * nvar + c)] / 100.0f;
  };
  // The chi-squared probability means something only with errors of the points.
  const Chichi& ch = st.chichi;
  // Both conditions on the probability prevent false warnings. With ndf <= 0 ftchsq leaves chprob
  // at 0, which would look like a very bad fit; with no errors given chi-squared is 0 and the
  // probability comes out as 1, which would look like overestimated errors.
  const auto findings = verdict_findings<float>(std::span<const bool>(free.data(), npar),
                                                std::span<const bool>(judged.data(), npar),
                                                std::span<const float>(outcome.start.data(), npar),
                                                std::span<const float>(fn.par.data(), npar),
                                                std::span<const float>(outcome.error.data(), npar),
                                                true,
                                                nvar,
                                                correlation,
                                                ch.ndf > 0 && errors_given(st),
                                                ch.chprob);
  for (const VerdictFinding<float>& f : findings) {
    // The index counts parameters for the first two rules but free variables for kCorrelated,
    // hence parnam there and var_name here; the chi-squared rules do not use it.
    const auto i = static_cast<std::size_t>(f.i);
    switch (f.rule) {
      case VerdictRule::kZeroStart:
        lines.push_back(warning("ZERO_START",
                                "('PARAMETER ',A,' STARTED AT 0 AND COULD NOT MOVE: GIVE IT A "
                                "START VALUE OTHER THAN 0')",
                                st.functc.parnam[i].trimmed()));
        break;
      case VerdictRule::kUndetermined:
        // An infinite error is tested first, since it has no percentage to print.
        if (std::isinf(outcome.error[i])) {
          lines.push_back(warning("UNDETERMINED",
                                  "('PARAMETER ',A,' IS NOT DETERMINED BY THE DATA: IT HAS NO "
                                  "EFFECT ON THE MODEL')",
                                  st.functc.parnam[i].trimmed()));
        } else if (f.value < 1.0e6f) {
          // The bound keeps the rounded percentage well inside 32 bits; 123.6 prints as 124%.
          lines.push_back(warning("UNDETERMINED",
                                  "('PARAMETER ',A,' IS NOT DETERMINED BY THE DATA: STANDARD "
                                  "ERROR ',I0,'% OF ITS VALUE')",
                                  st.functc.parnam[i].trimmed(),
                                  static_cast<std::int32_t>(std::lround(f.value))));
        } else {
          // A value that is not a number also ends here, because its comparison with the bound is
          // false.
          lines.push_back(warning("UNDETERMINED",
                                  "('PARAMETER ',A,' IS NOT DETERMINED BY THE DATA: STANDARD "
                                  "ERROR OVER 1000000% OF ITS VALUE')",
                                  st.functc.parnam[i].trimmed()));
        }
        break;
      case VerdictRule::kCorrelated:
        lines.push_back(warning("CORRELATED",
                                "(A,' AND ',A,' ARE CORRELATED (',F6.3,'): THE DATA CANNOT TELL "
                                "THEM APART; FIX ONE OR TIE IT TO THE OTHER')",
                                var_name[i],
                                var_name[static_cast<std::size_t>(f.j)],
                                f.value));
        break;
      case VerdictRule::kChi2Low:
        // The exponent form keeps tiny probabilities readable: 2.0E-07 would print as 0.00000 with
        // F8.5.
        lines.push_back(warning("CHI2_LOW",
                                "('CHI-SQUARED PROBABILITY',1X,E9.2,' IS BELOW 0.001: THE MODEL "
                                "OR THE ERRORS DO NOT DESCRIBE THE DATA')",
                                f.value));
        break;
      case VerdictRule::kChi2High:
        lines.push_back(warning("CHI2_HIGH",
                                "('CHI-SQUARED PROBABILITY',F8.5,' IS ABOVE 0.999: THE ERRORS ARE "
                                "OVERESTIMATED')",
                                f.value));
        break;
    }
  }

  const auto hook = hooks().check_fit;
  if (hook != nullptr) {
    float xlow = 0.0f;
    float xhigh = 0.0f;
    const auto nfit = static_cast<std::size_t>(st.fitlim.nfit);
    // With no points, minmax_element would return the end of the range, which must not be
    // dereferenced; both limits then stay 0.
    if (nfit > 0) {
      // The points are searched because nothing here relies on xuse being sorted.
      const auto [lo, hi] = std::minmax_element(st.obsdat.xuse.begin(),
                                                st.obsdat.xuse.begin() + static_cast<long>(nfit));
      xlow = *lo;
      xhigh = *hi;
    }
    // The view only borrows: its spans point into the fit state and the outcome, so a hook that
    // needs the values later must copy them.
    FitView view;
    view.npar = fn.npar;
    view.name = std::span<const Text<8>>(st.functc.parnam.data(), npar);
    view.par = std::span<const float>(fn.par.data(), npar);
    view.start = std::span<const float>(outcome.start.data(), npar);
    view.step = std::span<const float>(fn.step.data(), npar);
    view.error = std::span<const float>(outcome.error.data(), npar);
    view.x = std::span<const float>(st.obsdat.xuse.data(), nfit);
    view.xlow = xlow;
    view.xhigh = xhigh;
    // The hook runs last, so its warnings follow the built-in ones. It receives the address of a
    // local vector and must not keep it after returning.
    hook(hooks().check_fit_context, view, VerdictWarning{add_program_warning, &lines});
  }
  return lines;
}

void write_verdict(const FitOutcome& outcome, std::span<const VerdictLine> warnings) {
  const int out = fit_state().tin.outunit;
  switch (outcome.end) {
    case FitEnd::kConverged:
      runtime::write_layout(out,
                            "(' FIT CONVERGED AFTER ',I0,' EVALUATIONS (',I0,' RESTARTS): SUM OF "
                            "SQUARES',E12.5,' ->',E12.5)",
                            outcome.evaluations,
                            outcome.restarts,
                            outcome.s0,
                            outcome.s);
      break;
    case FitEnd::kLimit:
      // This line reports the limit itself, maxcall, not the count of evaluations made.
      runtime::write_layout(
          out, "(' FIT NOT CONVERGED: LIMIT OF ',I0,' EVALUATIONS REACHED')", outcome.maxcall);
      break;
    case FitEnd::kNoDecrease:
      runtime::write_layout(out,
                            "(' FIT NOT CONVERGED: NO FURTHER DECREASE FOUND AFTER ',I0,"
                            "' EVALUATIONS')",
                            outcome.evaluations);
      break;
    case FitEnd::kInterrupted:
      runtime::write_layout(
          out, "(' FIT NOT CONVERGED: INTERRUPTED AFTER ',I0,' EVALUATIONS')", outcome.evaluations);
      break;
    case FitEnd::kNonFinite:
      runtime::write_layout(out,
                            "(' FIT NOT CONVERGED: MODEL VALUES NOT FINITE AT EVALUATION ',I0)",
                            outcome.evaluations);
      break;
    case FitEnd::kStillImproving:
      runtime::write_layout(
          out, "(' FIT NOT CONVERGED: STILL IMPROVING AFTER ',I0,' RESTARTS')", outcome.restarts);
      break;
  }
  for (const VerdictLine& w : warnings) {
    // The text goes in as an argument, not as part of the layout, so quotes or brackets in a
    // hook's warning print as they are.
    runtime::write_layout(out, "(' WARNING: ',A)", std::string_view(w.text));
  }
}

}  // namespace fitpkg
