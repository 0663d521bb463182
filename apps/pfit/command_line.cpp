// The command line of pfit's fits on the fit core.
#include "apps/pfit/command_line.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "apps/pfit/option_values.h"

namespace pfit {

namespace {

// Upper ends for the whole-number options. The check and its message both use the constant, so
// changing one here keeps the two in step.
constexpr int kMaxBin = 1000000;
constexpr int kMaxJobs = 256;
constexpr int kMaxEvals = 100000000;
constexpr int kMaxStarts = 10000;

// std::from_chars takes no leading '+', so one is dropped first; a lone "+" is left in place and
// fails. The number must fill the whole text and be finite: "1.5x", "", "inf" and "1e999" are all
// refused. On failure v may already have been written, so callers must not use it.
bool parse_double(std::string_view s, double& v) {
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

// "name=value,name=value".
bool parse_starts(std::string_view s, CommandLine& c, std::string& error) {
  // Each round takes the text up to the next comma, or all that is left when there is none. A
  // trailing comma, as in "a=1,", leaves an empty last item, which is refused. Items ahead of a
  // bad one are already in c.starts by then.
  while (true) {
    const std::size_t comma = s.find(',');
    const std::string_view item = s.substr(0, comma);
    const std::size_t eq = item.find('=');
    double v = 0.0;
    // The test for a missing '=' has to come first: npos + 1 wraps to 0, so a bare "5" would
    // otherwise be parsed whole as the value.
    if (eq == std::string_view::npos || eq == 0 || !parse_double(item.substr(eq + 1), v)) {
      error = "-p wants name=value with a finite number: '" + std::string(item) + "'";
      return false;
    }
    c.starts.emplace_back(std::string(item.substr(0, eq)), v);
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// "LO:HI"; an empty side is open.
bool parse_range(std::string_view s, fitcore::Range& r, std::string& error) {
  const std::size_t colon = s.find(':');
  const std::string_view lo = s.substr(0, colon);
  const std::string_view hi = colon == std::string_view::npos ? "" : s.substr(colon + 1);
  // Both ends start out open and a side that is present overwrites its own: "2:" gives 2 to
  // +infinity. Since parse_double refuses "inf", leaving a side empty is the only way to open it.
  r.low = -HUGE_VAL;
  r.high = HUGE_VAL;
  // A lone ":" is refused because it would limit nothing. Whether low lies above high is not
  // tested here; parse_bounds does that itself.
  const bool ok = colon != std::string_view::npos && (lo.empty() || parse_double(lo, r.low)) &&
                  (hi.empty() || parse_double(hi, r.high)) && !(lo.empty() && hi.empty());
  if (!ok) {
    error = "--range wants LO:HI (either side may be empty): '" + std::string(s) + "'";
    return false;
  }
  return true;
}

// The picture's file type comes from its extension.
bool plot_type_known(std::string_view path) {
  // The last dot counts, and only when no '/' follows it: in "out.d/fit" the dot belongs to a
  // directory, so the path has no extension.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  std::string ext(path.substr(dot + 1));
  // The cast matters because std::tolower is undefined for negative values, which a byte above
  // 0x7f can be where char is signed.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext == "pdf" || ext == "png" || ext == "svg";
}

// "name=LO:HI,name=LO:HI"; a side may be empty.
bool parse_bounds(std::string_view s, CommandLine& c, std::string& error) {
  while (true) {
    const std::size_t comma = s.find(',');
    const std::string_view item = s.substr(0, comma);
    const std::size_t eq = item.find('=');
    fitcore::Range r;
    // parse_range words its message for --range, so that text is dropped and one naming --bounds
    // is written instead.
    std::string ignored;
    if (eq == std::string_view::npos || eq == 0 || !parse_range(item.substr(eq + 1), r, ignored)) {
      error = "--bounds wants name=LO:HI with a number on at least one side: '" +
              std::string(item) + "'";
      return false;
    }
    // Equal ends pass, so "w=2:2" is accepted. An open side is infinite and can't trip this test.
    if (r.low > r.high) {
      error = "--bounds " + std::string(item) + ": the lower bound is above the upper one";
      return false;
    }
    c.bounds.push_back({std::string(item.substr(0, eq)), r.low, r.high});
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// This list and the chain of names in parse_arguments must agree. A name added only here would
// fall through to the chain's last branch and be stored as the --plots directory; one added only
// there would be refused as unknown.
bool takes_value(std::string_view name) {
  for (const char* o : {"-m",
                        "-p",
                        "-c",
                        "--bin",
                        "--range",
                        "--evals",
                        "--results",
                        "--plot",
                        "--plots",
                        "-j",
                        "--method",
                        "--bounds",
                        "--loss",
                        "--loss-scale",
                        "--starts"}) {
    if (name == o) return true;
  }
  return false;
}

// The message quotes arguments as given; a control character in one (a line end, an escape)
// is written as \n, \t or \xNN, so that the message stays one line on a terminal.
std::string one_line(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, don't compare as below
    // 0x20 and pass through unchanged.
    const auto u = static_cast<unsigned char>(ch);
    if (u == '\n') {
      out += "\\n";
    } else if (u == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // The high four bits give the first digit and the low four the second: an escape, 0x1b,
      // becomes \x1b.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Works in two stages: the loop stores each option as it comes, then the checks after it judge the
// combination, so options and files may be mixed in any order. On failure c keeps whatever was
// stored before the error.
bool parse_arguments(int argc, const char* const argv[], CommandLine& c, std::string& error) {
  bool have_formula = false;
  bool files_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" and an empty argument count as files too. After "--" everything does, which lets
    // a file name begin with '-'.
    if (files_only || arg.size() < 2 || arg[0] != '-') {
      c.files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      files_only = true;
      continue;
    }
    std::string_view name = arg;
    std::string_view value;
    bool joined = false;
    const std::size_t eq = arg.find('=');
    // -p name=value holds '=' itself: only "-x=" and "--name=" join a value.
    if (eq != std::string_view::npos && (eq == 2 || arg.substr(0, 2) == "--")) {
      // The split is at the first '=', so "--bounds=w=0:5" gives the value "w=0:5" and "-p=a=1"
      // gives "a=1".
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      joined = true;
    }
    if (name == "--help" || name == "-h") {
      // Parsing goes on after this, so a bad option later on the line is still an error.
      c.help = true;
      continue;
    }
    if (name == "--version") {
      c.version = true;
      continue;
    }
    if (name == "--batch") {
      c.batch = true;
      continue;
    }
    // Tested before a value is fetched, so an unknown option is reported itself rather than a
    // missing value after it.
    if (!takes_value(name)) {
      error = "unknown option '" + std::string(arg) + "'";
      return false;
    }
    if (!joined) {
      if (i + 1 >= argc) {
        error = "option " + std::string(name) + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, so "--range -5:5" works although the
      // value starts with '-'. Advancing i keeps the loop from reading it again.
      value = argv[++i];
    }
    if (name == "-m") {
      c.formula = std::string(value);
      // A flag rather than a test for empty text: -m with an empty value still counts as given.
      // When -m is repeated the last one wins, while -p, --range and --bounds add up.
      have_formula = true;
    } else if (name == "-p") {
      if (!parse_starts(value, c, error)) return false;
    } else if (name == "-c") {
      if (!parse_columns(value, c.columns, error)) return false;
    } else if (name == "--bin") {
      if (!parse_int(value, 1, kMaxBin, c.bin)) {
        error = "--bin wants a whole number of points from 1 to " + std::to_string(kMaxBin);
        return false;
      }
    } else if (name == "--range") {
      fitcore::Range r;
      if (!parse_range(value, r, error)) return false;
      c.ranges.push_back(r);
    } else if (name == "--evals") {
      if (!parse_int(value, 1, kMaxEvals, c.evals)) {
        error = "--evals wants a whole number from 1 to " + std::to_string(kMaxEvals);
        return false;
      }
    } else if (name == "-j") {
      if (!parse_int(value, 1, kMaxJobs, c.jobs)) {
        error = "-j wants a whole number from 1 to " + std::to_string(kMaxJobs);
        return false;
      }
    } else if (name == "--method") {
      if (value != "lm" && value != "va05") {
        error = "--method wants lm or va05, not '" + std::string(value) + "'";
        return false;
      }
      c.method = std::string(value);
    } else if (name == "--bounds") {
      if (!parse_bounds(value, c, error)) return false;
    } else if (name == "--loss") {
      if (value != "linear" && value != "soft_l1" && value != "cauchy") {
        error = "--loss wants linear, soft_l1 or cauchy, not '" + std::string(value) + "'";
        return false;
      }
      c.loss = std::string(value);
    } else if (name == "--loss-scale") {
      // Zero and negative numbers parse well but are refused by the second test.
      if (!parse_double(value, c.loss_scale) || !(c.loss_scale > 0.0)) {
        error = "--loss-scale wants a positive number, not '" + std::string(value) + "'";
        return false;
      }
    } else if (name == "--starts") {
      if (!parse_int(value, 1, kMaxStarts, c.start_count)) {
        error = "--starts wants a whole number from 1 to " + std::to_string(kMaxStarts);
        return false;
      }
    } else if (value.empty()) {
      // Only --results, --plot and --plots get this far. An empty path must stop here, because the
      // checks below read an empty c.plot or c.plots as the option not being given.
      error = "option " + std::string(name) + " needs a value";
      return false;
    } else if (name == "--results") {
      c.results = std::string(value);
    } else if (name == "--plot") {
      c.plot = std::string(value);
    } else {
      // takes_value let the name through and the others are handled above, so this is --plots.
      c.plots = std::string(value);
    }
  }
  // Returns ahead of the combination checks, so that --help works without a formula or a data
  // file.
  if (c.help || c.version) return true;
  // A session is settled before the formula check, since it may start without a formula and
  // without a file.
  if (c.session) {
    // Jobs are compared with 1, so an explicit "-j 1" passes here and in the single fit below.
    if (c.batch || !c.plots.empty() || c.jobs != 1) {
      error = "--batch, --plots and -j do not go with -i";
      return false;
    }
    if (!c.plot.empty() && !plot_type_known(c.plot)) {
      error = "--plot draws a .pdf, .png or .svg file, not '" + c.plot + "'";
      return false;
    }
    if (c.files.size() > 1) {
      error = "-i starts on one data file at most, not " + std::to_string(c.files.size());
      return false;
    }
    return true;
  }
  if (!have_formula) {
    error = "no formula: pfit -m FORMULA [options] DATAFILE (pfit --help tells more)";
    return false;
  }
  if (c.batch) {
    if (c.files.empty()) {
      error = "--batch wants at least one data file";
      return false;
    }
    // A batch refuses --plot outright, so its file type is checked only for a single fit or a
    // session.
    if (!c.plot.empty()) {
      error = "--plot draws one fit; a batch takes --plots DIR";
      return false;
    }
  } else {
    if (!c.plot.empty() && !plot_type_known(c.plot)) {
      error = "--plot draws a .pdf, .png or .svg file, not '" + c.plot + "'";
      return false;
    }
    if (c.files.size() != 1) {
      error = c.files.empty()
                  ? "no data file: pfit -m FORMULA [options] DATAFILE"
                  : "one data file without --batch, not " + std::to_string(c.files.size());
      return false;
    }
    if (!c.plots.empty() || c.jobs != 1) {
      error = "--plots and -j go with --batch";
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_command_line(int argc, const char* const argv[], CommandLine& c, std::string& error) {
  // The messages above quote arguments raw; escaping them at this one exit covers every failure,
  // including those of the helpers.
  if (parse_arguments(argc, argv, c, error)) return true;
  error = one_line(error);
  return false;
}

// Returns a string literal, which the caller must not free. Its option list and defaults are plain
// text, not built from the tables and limits above, so a change to an option has to be repeated
// here.
const char* help_text() {
  // clang-format off
  return
"usage: pfit -m FORMULA [options] DATAFILE            fit once, print a report\n"
"       pfit -m FORMULA [options] --batch FILE...     fit every file, one JSON line each\n"
"       pfit -i [-m FORMULA] [options] [DATAFILE]     an interactive session; the options\n"
"                                                     are its start, its command help\n"
"                                                     lists the commands\n"
"       pfit --help | --version\n"
"\n"
"The formula is an expression in x and parameters: + - * / ^ (or **), numbers, parentheses,\n"
"exp log log10 sqrt sin cos tan asin acos atan sinh cosh tanh abs min max floor ceil, pi,\n"
"and the peaks gauss(x,h,c,s), lorentz(x,h,c,w) and pvoigt(x,h,c,w,eta). Every other name\n"
"is a parameter.\n"
"\n"
"options:\n"
"  -p name=value,...   start values (peaks and background are guessed, others start at 1)\n"
"  -c X,Y[,E]          the columns of x, y and the error of y (default 1,2 and 3 if present)\n"
"  --range LO:HI       fit only points with LO <= x <= HI; any number; a side may be empty\n"
"  --bin k             average groups of k neighbouring points first\n"
"  --evals N           model evaluations allowed per fit (default 2000)\n"
"  --method lm|va05    Levenberg-Marquardt on exact derivatives (the default where the\n"
"                      formula has them) or the derivative-free method\n"
"  --bounds name=LO:HI,...  keep parameters in intervals (a side may be empty: w=0:)\n"
"  --loss linear|soft_l1|cauchy  robust loss against spikes (default linear)\n"
"  --loss-scale s      residual (in errors, or in y without them) where the loss bends\n"
"  --starts N          N - 1 further starts, seeded; the best fit is kept\n"
"  --results FILE      JSON lines, one record per fitted file ('-': standard output)\n"
"  --plot FILE         draw the fit to FILE (.pdf, .png or .svg)\n"
"  --batch             every argument that is not an option is a data file\n"
"  -j N                batch: N worker processes\n"
"  --plots DIR         batch: DIR/NAME.pdf of every fit\n"
"\n"
"Errors of the points, where given, weight the fit (chi-squared); standard errors are from\n"
"the covariance scaled by the reduced chi-squared, the unscaled ones are in the record.\n"
"Nothing is written unless an option (or a command of the session) names it. Exit status:\n"
"0 when every fit converged, 1 when a file could not be read, a fit did not converge or an\n"
"output could not be written, 2 for a usage error. A session ends with 1 when its last fit\n"
"did not converge or, reading commands from a pipe or a file, when a command failed.\n";
  // clang-format on
}

}  // namespace pfit
