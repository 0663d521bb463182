// pfit's verdict checks of the built-in peaks: centre inside the data, width within the range.
#include "apps/pfit/truth_checks.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fitpkg/velmor.h"
#include "runtime/layout.h"

namespace pfit {

namespace {

// One call of a built-in peak: which parameters hold its centre and its width.
struct Peak {
  std::string function;  // gauss, lorentz or pvoigt
  std::size_t centre = 0;
  std::size_t width = 0;
};
std::vector<Peak> peaks;

// The calls of gauss, lorentz or pvoigt whose centre and width are parameters of the formula.
std::vector<Peak> find_peaks(const FormulaModel& formula) {
  std::vector<Peak> found;
  for (const PeakCall& call : formula.peaks()) {
    if (call.centre < 0 || call.width < 0) continue;
    found.push_back({call.function,
                     static_cast<std::size_t>(call.centre),
                     static_cast<std::size_t>(call.width)});
  }
  return found;
}

// One line of a layout, without its line end.
template <class... A>
std::string line_of(std::string_view layout, const A&... a) {
  std::string text = runtime::format_layout_args(layout, a...);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The verdict hook: each peak's centre inside the fitted x range, its width within it.
void peak_checks(const fitpkg::FitView& fit, fitpkg::VerdictWarning warn) {
  const float range = fit.xhigh - fit.xlow;
  for (const Peak& p : peaks) {
    if (p.centre >= fit.par.size() || p.width >= fit.par.size()) continue;
    const float c = fit.par[p.centre];
    const float w = fit.par[p.width];
    const std::string centre_name(fit.name[p.centre].trimmed());
    const std::string width_name(fit.name[p.width].trimmed());
    if (c < fit.xlow || c > fit.xhigh) {
      warn("CENTRE_OUTSIDE",
           line_of("(A,' CENTRE ',A,' = ',A,' LIES OUTSIDE THE FITTED X "
                   "RANGE: START IT INSIDE OR FIX IT')",
                   p.function,
                   centre_name,
                   c));
    }
    if (std::fabs(w) > range) {
      warn("WIDTH_TOO_WIDE",
           line_of("(A,' WIDTH ',A,' = ',A,' IS WIDER THAN THE FITTED X "
                   "RANGE: THE PEAK IS BACKGROUND TO THE DATA')",
                   p.function,
                   width_name,
                   w));
    }
  }
}

}  // namespace

void switch_on_truth(const FormulaModel& formula) {
  fitpkg::UserSettings& s = fitpkg::user_settings();
  s.converge = 1;
  s.verdict = 1;
  s.results = 1;
  fitpkg::user_blocks().model = formula.text();
  peaks = find_peaks(formula);
  fitpkg::hooks().ftverd = peak_checks;
}

}  // namespace pfit
