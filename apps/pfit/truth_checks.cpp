// pfit's verdict checks of the built-in peaks: centre inside the data, width within the range.
#include "apps/pfit/truth_checks.h"

#include <algorithm>
#include <cctype>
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

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

// The arguments of the call whose "(" is at text[open], split at the commas of its own level.
std::vector<std::string> call_arguments(std::string_view text, std::size_t open) {
  std::vector<std::string> args;
  int depth = 0;
  std::size_t from = open + 1;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) {
      args.push_back(trimmed(text.substr(from, i - from)));
      break;
    }
    if (c == ',' && depth == 1) {
      args.push_back(trimmed(text.substr(from, i - from)));
      from = i + 1;
    }
  }
  return args;
}

// Every call of gauss, lorentz or pvoigt whose centre and width (third and fourth arguments)
// are parameters of the formula.
std::vector<Peak> find_peaks(const FormulaModel& formula) {
  const std::string& text = formula.text();
  const auto& names = formula.parameter_names();
  auto index_of = [&names](const std::string& name, std::size_t& k) {
    const auto it = std::find(names.begin(), names.end(), name);
    k = static_cast<std::size_t>(it - names.begin());
    return it != names.end();
  };
  std::vector<Peak> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!std::isalpha(static_cast<unsigned char>(text[i])) ||
        (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
      continue;
    }
    std::size_t end = i;
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
      ++end;
    }
    const std::string word = text.substr(i, end - i);
    std::size_t open = end;
    while (open < text.size() && text[open] == ' ') ++open;
    if ((word == "gauss" || word == "lorentz" || word == "pvoigt") && open < text.size() &&
        text[open] == '(') {
      const auto args = call_arguments(text, open);
      Peak p;
      p.function = word;
      if (args.size() >= 4 && index_of(args[2], p.centre) && index_of(args[3], p.width)) {
        found.push_back(p);
      }
    }
    i = end - 1;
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
