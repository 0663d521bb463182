// pfit's interactive session: the state, the command words and the loop over them.
#include "apps/pfit/session.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/pfit/file_fit.h"
#include "apps/pfit/fit_plot.h"
#include "apps/pfit/option_values.h"
#include "apps/pfit/output_file.h"
#include "apps/pfit/session_input.h"
#include "apps/pfit/session_window.h"
#include "fitcore/record.h"

namespace pfit {

namespace {

// --- the state --------------------------------------------------------------------------------

// The points of the file read, as the session's options read them; never changed once read.
struct SessionData {
  std::string file;     // the name as given
  ColumnData columns;   // what the reader found
  fitcore::Data data;   // the points handed to the core
  int points_read = 0;  // after binning
};

struct SessionParameter {
  std::string name;
  double value = 1.0;                    // the start of the next fit; the end of the last one
  bool has_value = false;                // false: guessed from the data when a fit starts
  StartFrom from = StartFrom::kDefault;  // where the value came from, as the record tells
  bool free = true;
  double lower = -HUGE_VAL;  // -inf: open
  double upper = HUGE_VAL;   // +inf: open
};

// The options a fit is made with, the one-shot options of the same names.
struct SessionOptions {
  Columns columns;
  int bin = 1;
  int evals = 2000;
  std::string method;  // "lm", "va05"; empty: lm where the formula has derivatives
  std::string loss = "linear";
  double loss_scale = 1.0;
  int start_count = 1;
};

// A fit made in the session and the formula it was made with.
struct SessionFit {
  FileFit f;
  std::shared_ptr<const FormulaModel> formula;
};

// Everything undo brings back. Formula, data and fit are shared between snapshots: they never
// change once made.
struct SessionState {
  std::shared_ptr<const FormulaModel> formula;  // null: no model yet
  std::shared_ptr<const SessionData> data;      // null: no data yet
  std::vector<fitcore::Range> ranges;           // none: every point
  std::vector<SessionParameter> parameters;     // those of the formula, in its order
  SessionOptions options;
  std::shared_ptr<const SessionFit> fit;  // the last fit; null: none yet
  bool fit_current = false;               // nothing changed since that fit
  long id = 0;                            // the change that made this state
};

struct Session {
  SessionState state;
  std::vector<SessionState> undo_stack, redo_stack;
  long next_id = 1;                  // the id of the next change
  long saved_id = 0;                 // the state last saved (0: the starting state)
  bool terminal = false;             // read through the line editor
  bool failed = false;               // some command failed, from a pipe or a file
  bool quit = false;                 // quit was given
  int load_depth = 0;                // load files being read, one inside the other
  std::string results;               // --results: each fit's record ("-": standard output)
  std::vector<std::string> records;  // the records written to results so far
  std::string plot_file;             // --plot: the picture after each fit
  SessionInput* input = nullptr;
  SessionWindow window;
};

std::string num17(double v) { return fitcore::format_number(v, 17); }

bool parse_number(std::string_view s, double& v) {
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  const std::string text(s);
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && std::isfinite(v);
}

std::string_view trim(std::string_view s) {
  const std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// The words of s split at blanks.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t a = s.find_first_not_of(" \t", i);
    if (a == std::string_view::npos) break;
    std::size_t b = s.find_first_of(" \t", a);
    if (b == std::string_view::npos) b = s.size();
    out.emplace_back(s.substr(a, b - a));
    i = b;
  }
  return out;
}

SessionParameter* find_parameter(SessionState& st, std::string_view name) {
  for (SessionParameter& p : st.parameters) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// "LO:HI", either side empty (open) but not both unless allow_open.
bool parse_interval(std::string_view s, double& lo, double& hi, bool allow_open) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view a = trim(s.substr(0, colon)), b = trim(s.substr(colon + 1));
  lo = -HUGE_VAL;
  hi = HUGE_VAL;
  if (!a.empty() && !parse_number(a, lo)) return false;
  if (!b.empty() && !parse_number(b, hi)) return false;
  return allow_open || !(a.empty() && b.empty());
}

std::string interval_text(double lo, double hi) {
  return (std::isfinite(lo) ? num17(lo) : "") + ":" + (std::isfinite(hi) ? num17(hi) : "");
}

bool need_model(const Session& s, std::string& error) {
  if (s.state.formula) return true;
  error = "no model yet: model FORMULA first";
  return false;
}

bool need_data(const Session& s, std::string& error) {
  if (s.state.data) return true;
  error = "no data yet: read FILE first";
  return false;
}

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// --- views of the state -----------------------------------------------------------------------

const char* method_text(const SessionOptions& o) {
  return o.method.empty() ? "auto" : o.method.c_str();
}

std::string columns_text(const Columns& c) {
  if (!c.e_fixed) return "default";
  return std::to_string(c.x) + "," + std::to_string(c.y) +
         (c.e > 0 ? "," + std::to_string(c.e) : "");
}

std::string state_text(const SessionState& st) {
  std::string out;
  auto line = [&out](const std::string& t) {
    out += t.substr(0, t.find_last_not_of(' ') + 1) + "\n";
  };
  line(" MODEL: " + (st.formula ? st.formula->text() : std::string("(none)")));
  line(" DATA: " +
       (st.data ? st.data->file + ": " + std::to_string(st.data->points_read) + " POINTS READ"
                : std::string("(none)")));
  std::string ranges;
  for (const fitcore::Range& r : st.ranges) ranges += " " + interval_text(r.low, r.high);
  line(" RANGES:" + (ranges.empty() ? std::string(" EVERY POINT") : ranges));
  const SessionOptions& o = st.options;
  line(" OPTIONS: columns=" + columns_text(o.columns) + " bin=" + std::to_string(o.bin) +
       " evals=" + std::to_string(o.evals) + " method=" + method_text(o) + " loss=" + o.loss +
       " loss-scale=" + fitcore::format_number(o.loss_scale, 6) +
       " starts=" + std::to_string(o.start_count));
  if (st.parameters.empty()) return out;
  std::size_t width = 9;
  for (const SessionParameter& p : st.parameters) width = std::max(width, p.name.size());
  char b[512];
  std::snprintf(b,
                sizeof b,
                " %-*s %24s  %-5s  %-12s %s",
                static_cast<int>(width),
                "PARAMETER",
                "VALUE",
                "STATE",
                "FROM",
                "BOUNDS");
  line(b);
  for (const SessionParameter& p : st.parameters) {
    const std::string value = p.has_value ? num17(p.value) : "(guessed at the fit)";
    const std::string bounds =
        std::isfinite(p.lower) || std::isfinite(p.upper) ? interval_text(p.lower, p.upper) : "";
    std::snprintf(b,
                  sizeof b,
                  " %-*s %24s  %-5s  %-12s %s",
                  static_cast<int>(width),
                  p.name.c_str(),
                  value.c_str(),
                  p.free ? "free" : "fixed",
                  p.has_value ? start_from_code(p.from) : "-",
                  bounds.c_str());
    line(b);
  }
  return out;
}

// The current state as a finished fit for the picture and the columns: the last fit where
// nothing changed since, else the current values, not fitted.
FileFit state_view(const SessionState& st) {
  if (st.fit_current && st.fit) return st.fit->f;
  FileFit f;
  f.file = st.data->file;
  f.read = true;
  f.columns = st.data->columns;  // the column names of its header, for the axes
  f.points_read = st.data->points_read;
  f.data = st.data->data;
  f.ranges = st.ranges;
  fitcore::FitResult& r = f.result;
  r.fitted = false;
  r.problem = "THE VALUES SHOWN ARE NOT FITTED SINCE THE LAST CHANGE";
  r.have_errors = f.data.has_errors();
  bool any = false;
  for (std::size_t j = 0; j < f.data.size(); ++j) {
    const double x = f.data.x[j];
    if (!fitcore::in_ranges(x, f.ranges)) continue;
    r.x_low = any ? std::min(r.x_low, x) : x;
    r.x_high = any ? std::max(r.x_high, x) : x;
    any = true;
  }
  for (const SessionParameter& p : st.parameters) {
    fitcore::ParameterResult q;
    q.name = p.name;
    q.start = q.value = p.value;
    q.error = q.error_unscaled = std::nan("");
    q.free = p.free;
    q.lower = p.lower;
    q.upper = p.upper;
    r.parameters.push_back(q);
  }
  return f;
}

// The model at the state's values over the points.
std::vector<double> model_values(const SessionState& st) {
  std::vector<double> p;
  for (const SessionParameter& q : st.parameters) p.push_back(q.value);
  std::vector<double> yc(st.data->data.size());
  st.formula->evaluate(p.data(), static_cast<int>(yc.size()), st.data->data.x.data(), yc.data());
  return yc;
}

// The picture of the state, in the window and for plot FILE: the last fit where nothing changed
// since, else the points and the model at the current values, said to be not fitted.
plot::FitPicture state_picture(const SessionState& st) {
  const FileFit view = state_view(st);
  const FormulaModel& formula = st.fit_current && st.fit ? *st.fit->formula : *st.formula;
  plot::FitPicture pic = fit_picture(view, formula);
  if (!view.result.fitted) pic.subtitle = "NOT FITTED SINCE THE LAST CHANGE";
  return pic;
}

// The picture in the window, where there is one and something to draw.
void redraw(Session& s) {
  if (s.load_depth > 0 || !s.state.formula || !s.state.data) return;
  if (!s.window.available()) return;
  s.window.draw(state_picture(s.state));
}

// --- writing files ----------------------------------------------------------------------------

// An output that names the data file would destroy it.
bool output_allowed(const Session& s, const std::string& path, std::string& error) {
  if (s.state.data && same_file(path, s.state.data->file)) {
    error = "the output " + path + " is the data file: refused";
    return false;
  }
  return true;
}

bool write_text_file(const std::string& path, const std::string& text, std::string& error) {
  OutputFile file;
  if (!file.open(path, error)) return false;
  file.write(text);
  return file.commit(error);
}

// The session as commands that rebuild it: options, model, data, ranges, then each parameter's
// value (with where it came from), fixing and bounds.
bool saved_text(const SessionState& st, std::string& text, std::string& error) {
  text = "# pfit session: pfit -i < FILE, or load FILE in a session, rebuilds it\n";
  const SessionOptions& o = st.options;
  text += "option columns=" + columns_text(o.columns) + "\n";
  text += "option bin=" + std::to_string(o.bin) + "\n";
  text += "option evals=" + std::to_string(o.evals) + "\n";
  text += std::string("option method=") + method_text(o) + "\n";
  text += "option loss=" + o.loss + "\n";
  text += "option loss-scale=" + num17(o.loss_scale) + "\n";
  text += "option starts=" + std::to_string(o.start_count) + "\n";
  if (st.formula) text += "model " + st.formula->text() + "\n";
  if (st.data) {
    const std::string& file = st.data->file;
    if (file.find_first_of("\r\n") != std::string::npos || trim(file) != file) {
      error = "the data file's name cannot be written as a command line: not saved";
      return false;
    }
    text += "read " + file + "\n";
  }
  text += "range clear\n";
  for (const fitcore::Range& r : st.ranges) text += "range " + interval_text(r.low, r.high) + "\n";
  for (const SessionParameter& p : st.parameters) {
    if (p.has_value) {
      text += "set " + p.name + "=" + num17(p.value);
      if (p.from != StartFrom::kGiven) text += std::string(" ") + start_from_code(p.from);
      text += "\n";
    }
    text += (p.free ? "free " : "fix ") + p.name + "\n";
    text += "bound " + p.name + "=" + interval_text(p.lower, p.upper) + "\n";
  }
  return true;
}

// The columns of the data with the model at the current values and the residuals.
std::string columns_file_text(const SessionState& st) {
  const fitcore::Data& d = st.data->data;
  const std::vector<double> yc = model_values(st);
  const bool errors = d.has_errors();
  std::string text =
      errors ? "# x y error model residual/error in_use\n" : "# x y model residual in_use\n";
  for (std::size_t i = 0; i < d.size(); ++i) {
    text += num17(d.x[i]) + " " + num17(d.y[i]) + " ";
    if (errors) text += num17(d.e[i]) + " ";
    const double res = errors ? (d.y[i] - yc[i]) / d.e[i] : d.y[i] - yc[i];
    text += num17(yc[i]) + " " + num17(res) + " " +
            (fitcore::in_ranges(d.x[i], st.ranges) ? "1" : "0") + "\n";
  }
  return text;
}

// --- the fit ----------------------------------------------------------------------------------

bool stop_requested() { return SessionInput::interrupted(); }

// Fits the state's free parameters from count starts; the fit and the values it ended at join
// the state. False with error when no fit could be made.
bool fit_state(Session& s, int count, std::string& error) {
  SessionState& st = s.state;
  const FormulaModel& formula = *st.formula;
  const SessionData& data = *st.data;
  // Parameters without a value are guessed from the points in use, the others held as given.
  if (std::any_of(st.parameters.begin(), st.parameters.end(), [](const SessionParameter& p) {
        return !p.has_value;
      })) {
    std::vector<std::pair<std::string, double>> given;
    for (const SessionParameter& p : st.parameters) {
      if (p.has_value) given.emplace_back(p.name, p.value);
    }
    const std::vector<StartValue> guessed =
        guess_starts(formula, data.data.x, data.data.y, st.ranges, given);
    for (std::size_t i = 0; i < st.parameters.size(); ++i) {
      SessionParameter& p = st.parameters[i];
      if (p.has_value) continue;
      p.value = guessed[i].value;
      p.from = guessed[i].from;
      p.has_value = true;
    }
  }
  auto fit = std::make_shared<SessionFit>();
  fit->formula = st.formula;
  FileFit& f = fit->f;
  f.file = data.file;
  f.read = true;
  f.columns = data.columns;
  f.points_read = data.points_read;
  f.data = data.data;
  f.ranges = st.ranges;
  std::vector<fitcore::Parameter> params;
  std::vector<ParameterRole> roles;
  for (const SessionParameter& p : st.parameters) {
    params.push_back({p.name, std::clamp(p.value, p.lower, p.upper), p.free, p.lower, p.upper});
    roles.push_back(p.from == StartFrom::kGuessed ? ParameterRole::kBackground
                                                  : ParameterRole::kOther);
    f.starts.push_back({p.value, p.from});
  }
  mark_peak_roles(formula, roles);
  const SessionOptions& o = st.options;
  FormulaFit how = formula_fit(formula, o.method, o.evals, o.loss, o.loss_scale);
  how.options.stop = stop_requested;
  // A Ctrl-C from before the fit is spent; one after the line below is the fit's.
  SessionInput::clear_interrupt();
  if (s.terminal) say(" FITTING (CTRL-C ENDS THE FIT AT ITS BEST POINT)\n");
  StartsOutcome outcome =
      fit_from_starts(f.data, f.ranges, how.model, params, roles, how.options, count, kStartsSeed);
  SessionInput::clear_interrupt();
  f.result = std::move(outcome.best);
  f.start_count = outcome.count;
  f.winner = outcome.winner;
  f.reached_best = outcome.reached_best;
  if (!f.result.fitted) {
    error = "no fit: " + f.result.problem;
    return false;
  }
  add_fit_checks(formula, f);
  for (std::size_t i = 0; i < st.parameters.size(); ++i) {
    st.parameters[i].value = f.result.parameters[i].value;
  }
  st.fit = fit;
  st.fit_current = true;
  return true;
}

std::string fit_report(const SessionFit& fit) {
  std::string text = report_text(fit.f, *fit.formula);
  if (fit.f.result.end == fitcore::FitEnd::kInterrupted) {
    text += " THE FIT WAS ENDED BY CTRL-C: THE VALUES ARE THE BEST POINT IT REACHED\n";
  }
  return text;
}

// The record of the fit to --results, and its picture to --plot.
bool fit_outputs(Session& s, std::string& error) {
  const SessionFit& fit = *s.state.fit;
  if (!s.results.empty()) {
    CommandLine c;
    c.ranges = fit.f.ranges;
    const std::string line = fitcore::json_line(file_record(fit.f, *fit.formula, c)) + "\n";
    if (s.results == "-") {
      say(line);
    } else {
      s.records.push_back(line);
      std::string all;
      for (const std::string& r : s.records) all += r;
      if (!write_text_file(s.results, all, error)) return false;
    }
  }
  if (!s.plot_file.empty() && !write_fit_plot(fit.f, *fit.formula, s.plot_file, error)) {
    return false;
  }
  return true;
}

// --- the commands -----------------------------------------------------------------------------

// What a command does to the state, for the loop: changes it (an undo step), draws it again.
enum Effect : unsigned { kNone = 0, kChanges = 1, kRedraw = 2 };

using Handler = bool (*)(Session& s, std::string_view args, std::string& error);

struct Command {
  std::string_view name;
  Handler handler;
  unsigned effect;
  std::string_view usage;
  std::string_view text;
};

bool execute(Session& s, std::string_view line, std::string& error);

// Sets a new formula; parameters of the same name keep their value, fixing and bounds.
bool use_model(SessionState& st, std::string_view text, std::string& error) {
  std::string formula_error;
  std::unique_ptr<FormulaModel> formula = FormulaModel::compile(text, formula_error);
  if (!formula) {
    error = formula_error;
    return false;
  }
  if (formula->parameter_names().empty()) {
    error = "the formula has no parameter to fit";
    return false;
  }
  for (const std::string& w : formula->warnings())
    std::fprintf(stderr, "pfit: warning: %s\n", w.c_str());
  std::vector<SessionParameter> params;
  for (const std::string& name : formula->parameter_names()) {
    const SessionParameter* old = find_parameter(st, name);
    params.push_back(old != nullptr ? *old : SessionParameter{name});
  }
  st.parameters = std::move(params);
  st.formula = std::move(formula);
  return true;
}

bool do_model(Session& s, std::string_view args, std::string& error) {
  if (args.empty()) {
    error = "model wants a formula: model FORMULA";
    return false;
  }
  return use_model(s.state, args, error);
}

bool read_data(SessionState& st, const std::string& file, std::string& error) {
  auto d = std::make_shared<SessionData>();
  d->file = file;
  if (!read_columns(file, st.options.columns, d->columns, error)) return false;
  bin_points(d->columns, st.options.bin);
  d->points_read = static_cast<int>(d->columns.x.size());
  if (d->points_read == 0) {
    error = "no points in " + file;
    return false;
  }
  d->data = fitcore::make_data(
      d->columns.x,
      d->columns.y,
      d->columns.have_errors ? std::span<const double>(d->columns.e) : std::span<const double>());
  st.data = std::move(d);
  return true;
}

bool do_read(Session& s, std::string_view args, std::string& error) {
  if (args.empty()) {
    error = "read wants a file: read FILE";
    return false;
  }
  // The session's own outputs are rewritten after every fit: a data file among them would be
  // destroyed by the next fit.
  const std::string file(args);
  for (const std::string* out : {&s.results, &s.plot_file}) {
    if (!out->empty() && *out != "-" && same_file(*out, file)) {
      error = "the data file " + file + " is the output " + *out + ": refused";
      return false;
    }
  }
  return read_data(s.state, file, error);
}

bool do_range(Session& s, std::string_view args, std::string& error) {
  const std::vector<std::string> w = words(args);
  if (w.empty() || (w.size() == 1 && w[0] == "clear")) {
    s.state.ranges.clear();
    return true;
  }
  for (const std::string& item : w) {
    fitcore::Range r;
    if (!parse_interval(item, r.low, r.high, false)) {
      error = "range wants LO:HI (either side may be empty), not '" + item + "'";
      return false;
    }
    s.state.ranges.push_back(r);
  }
  return true;
}

bool do_set(Session& s, std::string_view args, std::string& error) {
  const std::vector<std::string> w = words(args);
  if (w.empty() || w.size() > 2) {
    error = "set wants NAME=VALUE";
    return false;
  }
  if (!need_model(s, error)) return false;
  StartFrom from = StartFrom::kGiven;
  if (w.size() == 2) {
    if (w[1] == "guessed") {
      from = StartFrom::kGuessed;
    } else if (w[1] == "default") {
      from = StartFrom::kDefault;
    } else if (w[1] != "given") {
      error = "set NAME=VALUE may end in given, guessed or default, not '" + w[1] + "'";
      return false;
    }
  }
  const std::size_t eq = w[0].find('=');
  double v = 0.0;
  if (eq == std::string::npos || !parse_number(std::string_view(w[0]).substr(eq + 1), v)) {
    error = "set wants NAME=VALUE with a finite number, not '" + w[0] + "'";
    return false;
  }
  const std::string name = w[0].substr(0, eq);
  SessionParameter* p = find_parameter(s.state, name);
  if (p == nullptr) {
    error = "'" + name + "' is not a parameter of the model";
    return false;
  }
  if (v < p->lower || v > p->upper) {
    error = name + "=" + num17(v) + " lies outside its bounds " + interval_text(p->lower, p->upper);
    return false;
  }
  p->value = v;
  p->has_value = true;
  p->from = from;
  return true;
}

bool fix_or_free(Session& s, std::string_view args, bool free, std::string& error) {
  const std::vector<std::string> w = words(args);
  if (w.empty()) {
    error = std::string(free ? "free" : "fix") + " wants the names of parameters";
    return false;
  }
  if (!need_model(s, error)) return false;
  for (const std::string& name : w) {
    SessionParameter* p = find_parameter(s.state, name);
    if (p == nullptr) {
      error = "'" + name + "' is not a parameter of the model";
      return false;
    }
    p->free = free;
  }
  return true;
}

bool do_fix(Session& s, std::string_view args, std::string& error) {
  return fix_or_free(s, args, false, error);
}

bool do_free(Session& s, std::string_view args, std::string& error) {
  return fix_or_free(s, args, true, error);
}

bool do_bound(Session& s, std::string_view args, std::string& error) {
  const std::vector<std::string> w = words(args);
  if (w.size() != 1) {
    error = "bound wants NAME=LO:HI (either side may be empty; NAME=: removes the bounds)";
    return false;
  }
  if (!need_model(s, error)) return false;
  const std::size_t eq = w[0].find('=');
  double lo = 0.0, hi = 0.0;
  if (eq == std::string::npos ||
      !parse_interval(std::string_view(w[0]).substr(eq + 1), lo, hi, true)) {
    error = "bound wants NAME=LO:HI with numbers, not '" + w[0] + "'";
    return false;
  }
  if (lo > hi) {
    error = "bound " + w[0] + ": the lower bound is above the upper one";
    return false;
  }
  SessionParameter* p = find_parameter(s.state, w[0].substr(0, eq));
  if (p == nullptr) {
    error = "'" + w[0].substr(0, eq) + "' is not a parameter of the model";
    return false;
  }
  p->lower = lo;
  p->upper = hi;
  return true;
}

bool do_guess(Session& s, std::string_view args, std::string& error) {
  if (!args.empty()) {
    error = "guess takes no argument";
    return false;
  }
  if (!need_model(s, error) || !need_data(s, error)) return false;
  SessionState& st = s.state;
  std::vector<std::pair<std::string, double>> given;
  for (const SessionParameter& p : st.parameters) {
    if (!p.free && p.has_value) given.emplace_back(p.name, p.value);
  }
  const std::vector<StartValue> guessed =
      guess_starts(*st.formula, st.data->data.x, st.data->data.y, st.ranges, given);
  for (std::size_t i = 0; i < st.parameters.size(); ++i) {
    SessionParameter& p = st.parameters[i];
    if (!p.free && p.has_value) continue;
    p.value = guessed[i].value;
    p.from = guessed[i].from;
    p.has_value = true;
  }
  return true;
}

bool do_fit(Session& s, std::string_view args, std::string& error) {
  int count = s.state.options.start_count;
  if (!args.empty() && !parse_int(args, 1, 10000, count)) {
    error = "fit N wants a number of starts from 1 to 10000, not '" + std::string(args) + "'";
    return false;
  }
  if (!need_model(s, error) || !need_data(s, error)) return false;
  if (!fit_state(s, count, error)) return false;
  say(fit_report(*s.state.fit));
  std::string out_error;
  if (!fit_outputs(s, out_error)) {
    // The fit stands; only its record or picture is missing.
    std::fprintf(stderr, "pfit: %s\n", out_error.c_str());
    if (!s.terminal) s.failed = true;
  }
  return true;
}

bool do_report(Session& s, std::string_view args, std::string& error) {
  if (!args.empty()) {
    error = "report takes no argument";
    return false;
  }
  if (s.state.fit_current && s.state.fit) {
    say(fit_report(*s.state.fit));
  } else {
    say(state_text(s.state) + " NOT FITTED SINCE THE LAST CHANGE\n");
  }
  return true;
}

bool do_plot(Session& s, std::string_view args, std::string& error) {
  if (!need_model(s, error) || !need_data(s, error)) return false;
  if (args.empty()) {
    if (!s.window.available()) {
      error = "no display for a window: plot FILE writes the picture to a file";
      return false;
    }
    s.window.draw(state_picture(s.state));
    return true;
  }
  const std::string path(args);
  if (!output_allowed(s, path, error)) return false;
  return plot::write_fit_picture(state_picture(s.state), path, error);
}

bool do_write(Session& s, std::string_view args, std::string& error) {
  if (args.empty()) {
    error = "write wants a file: write FILE";
    return false;
  }
  if (!need_model(s, error) || !need_data(s, error)) return false;
  const std::string path(args);
  if (!output_allowed(s, path, error)) return false;
  return write_text_file(path, columns_file_text(s.state), error);
}

bool do_save(Session& s, std::string_view args, std::string& error) {
  if (args.empty()) {
    error = "save wants a file: save FILE";
    return false;
  }
  const std::string path(args);
  std::string text;
  if (!output_allowed(s, path, error) || !saved_text(s.state, text, error)) return false;
  if (!write_text_file(path, text, error)) return false;
  s.saved_id = s.state.id;
  return true;
}

bool do_load(Session& s, std::string_view args, std::string& error) {
  constexpr int kMaxDepth = 8;
  if (args.empty()) {
    error = "load wants a file: load FILE";
    return false;
  }
  if (s.load_depth >= kMaxDepth) {
    error = "load files nested deeper than " + std::to_string(kMaxDepth) + ": refused";
    return false;
  }
  const std::string path(args);
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  // The file is one step: its commands' own undo steps are dropped, and a failing line leaves
  // the state as it was before the load (the loop restores it).
  const std::size_t undo_size = s.undo_stack.size();
  ++s.load_depth;
  std::string line;
  int number = 0;
  bool ok = true;
  while (ok && !s.quit && std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string line_error;
    if (!execute(s, line, line_error)) {
      error = path + ":" + std::to_string(number) + ": " + line_error;
      ok = false;
    }
  }
  --s.load_depth;
  if (ok && in.bad()) {
    error = "cannot read " + path;
    ok = false;
  }
  s.undo_stack.resize(undo_size);
  return ok;
}

bool do_undo(Session& s, std::string_view args, std::string& error) {
  if (!args.empty()) {
    error = "undo takes no argument";
    return false;
  }
  if (s.undo_stack.empty()) {
    error = "nothing to undo";
    return false;
  }
  s.redo_stack.push_back(std::move(s.state));
  s.state = std::move(s.undo_stack.back());
  s.undo_stack.pop_back();
  return true;
}

bool do_redo(Session& s, std::string_view args, std::string& error) {
  if (!args.empty()) {
    error = "redo takes no argument";
    return false;
  }
  if (s.redo_stack.empty()) {
    error = "nothing to redo";
    return false;
  }
  s.undo_stack.push_back(std::move(s.state));
  s.state = std::move(s.redo_stack.back());
  s.redo_stack.pop_back();
  return true;
}

bool do_option(Session& s, std::string_view args, std::string& error);
bool do_help(Session& s, std::string_view args, std::string& error);

bool do_quit(Session& s, std::string_view args, std::string& error) {
  if (!args.empty()) {
    error = "quit takes no argument";
    return false;
  }
  if (s.terminal && s.load_depth == 0 && s.state.id != s.saved_id) {
    std::string answer;
    const LineRead got =
        s.input->read("The session has changes not saved. Quit all the same? (y/n) ", answer);
    const std::string_view a = trim(answer);
    if (got == LineRead::kLine && a != "y" && a != "yes") return true;
  }
  s.quit = true;
  return true;
}

// clang-format off
constexpr std::array<Command, 18> kCommands{{
  {"model", do_model, kChanges | kRedraw, "model FORMULA",
   "a new formula; parameters of the same name keep their value, fixing and bounds"},
  {"read", do_read, kChanges | kRedraw, "read FILE",
   "read the points of FILE with the columns and bin of the options"},
  {"range", do_range, kChanges | kRedraw, "range LO:HI ... | range [clear]",
   "fit only points in these x ranges (added to those before; a side may be empty);\n"
   "   range alone or range clear: every point"},
  {"set", do_set, kChanges | kRedraw, "set NAME=VALUE [given|guessed|default]",
   "the value a parameter starts the next fit from (the last word: where the value came\n"
   "   from, as the record tells it; given when left out)"},
  {"fix", do_fix, kChanges, "fix NAME ...", "hold parameters at their values in fits"},
  {"free", do_free, kChanges, "free NAME ...", "let fixed parameters vary again"},
  {"bound", do_bound, kChanges, "bound NAME=LO:HI",
   "keep a parameter within LO..HI in fits (a side may be empty; NAME=: removes the bounds)"},
  {"guess", do_guess, kChanges | kRedraw, "guess",
   "start values of the free parameters guessed from the points in use"},
  {"fit", do_fit, kChanges | kRedraw, "fit [N]",
   "fit from the current values (and N - 1 further starts; N defaults to option starts);\n"
   "   the parameters take the values fitted; Ctrl-C ends the fit at its best point"},
  {"report", do_report, kNone, "report",
   "the report of the last fit, or the state where it changed since"},
  {"plot", do_plot, kNone, "plot [FILE]",
   "draw the state in the window, or to FILE (.pdf, .png or .svg)"},
  {"write", do_write, kNone, "write FILE",
   "the points, the model at the current values and the residuals as columns"},
  {"save", do_save, kNone, "save FILE",
   "the session as a command file: pfit -i < FILE or load FILE rebuilds it"},
  {"load", do_load, kChanges | kRedraw, "load FILE",
   "run the commands of FILE as one step; a failing line undoes the whole file"},
  {"option", do_option, kChanges | kRedraw, "option [NAME=VALUE]",
   "columns=X,Y[,E]|default, bin=K, evals=N, method=auto|lm|va05,\n"
   "   loss=linear|soft_l1|cauchy, loss-scale=S, starts=N (as the options of pfit);\n"
   "   columns and bin read the data again; option alone lists them"},
  {"undo", do_undo, kRedraw, "undo", "take back the last change or fit"},
  {"redo", do_redo, kRedraw, "redo", "make again what undo took back"},
  {"help", do_help, kNone, "help [COMMAND]", "the commands, or one of them"},
}};
// clang-format on
constexpr Command kQuit{"quit",
                        do_quit,
                        kNone,
                        "quit",
                        "end the session (at a terminal, asks once when changes are not saved)"};

// The command a word names: itself or the one command it begins; error says why not.
const Command* find_command(std::string_view word, std::string& error) {
  std::vector<const Command*> found;
  if (kQuit.name.starts_with(word)) found.push_back(&kQuit);
  for (const Command& c : kCommands) {
    if (c.name == word) return &c;
    if (c.name.starts_with(word)) found.push_back(&c);
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    error = "unknown command '" + std::string(word) + "' (help lists them)";
  } else {
    error = "'" + std::string(word) + "' is short for more than one command:";
    for (const Command* c : found) error += " " + std::string(c->name);
  }
  return nullptr;
}

std::string command_help(const Command& c) {
  return " " + std::string(c.usage) + "\n   " + std::string(c.text) + "\n";
}

bool do_help(Session&, std::string_view args, std::string& error) {
  if (!args.empty()) {
    const Command* c = find_command(trim(args), error);
    if (c == nullptr) return false;
    say(command_help(*c));
    return true;
  }
  std::string text =
      " Commands (any unambiguous beginning of a word will do; # starts a comment line):\n";
  for (const Command& c : kCommands) text += command_help(c);
  text += command_help(kQuit);
  say(text);
  return true;
}

bool do_option(Session& s, std::string_view args, std::string& error) {
  SessionOptions& o = s.state.options;
  if (args.empty()) {
    say(" columns=" + columns_text(o.columns) + " bin=" + std::to_string(o.bin) +
        " evals=" + std::to_string(o.evals) + " method=" + method_text(o) + " loss=" + o.loss +
        " loss-scale=" + num17(o.loss_scale) + " starts=" + std::to_string(o.start_count) + "\n");
    return true;
  }
  const std::vector<std::string> w = words(args);
  const std::size_t eq = w[0].find('=');
  if (w.size() != 1 || eq == std::string::npos) {
    error = "option wants NAME=VALUE";
    return false;
  }
  const std::string name = w[0].substr(0, eq), value = w[0].substr(eq + 1);
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"columns", "-c"},
      {"bin", "--bin"},
      {"evals", "--evals"},
      {"method", "--method"},
      {"loss", "--loss"},
      {"loss-scale", "--loss-scale"},
      {"starts", "--starts"}};
  std::string_view flag;
  for (const auto& [n, f] : kNames) {
    if (n == name) flag = f;
  }
  if (flag.empty()) {
    error = "unknown option '" + name + "' (help option lists them)";
    return false;
  }
  // The values are read as pfit's command line reads them.
  CommandLine c;
  c.session = true;
  c.columns = o.columns;
  c.bin = o.bin;
  c.evals = o.evals;
  c.method = o.method;
  c.loss = o.loss;
  c.loss_scale = o.loss_scale;
  c.start_count = o.start_count;
  if (name == "columns" && value == "default") {
    c.columns = Columns{};
  } else if (name == "method" && value == "auto") {
    c.method.clear();
  } else {
    const std::string flag_text(flag);
    const char* argv[] = {"pfit", flag_text.c_str(), value.c_str()};
    if (value.empty() || !parse_command_line(3, argv, c, error)) {
      if (value.empty()) error = "option " + name + " wants a value";
      return false;
    }
  }
  const bool reread =
      s.state.data && (c.bin != o.bin || c.columns.x != o.columns.x || c.columns.y != o.columns.y ||
                       c.columns.e != o.columns.e || c.columns.e_fixed != o.columns.e_fixed);
  o.columns = c.columns;
  o.bin = c.bin;
  o.evals = c.evals;
  o.method = c.method;
  o.loss = c.loss;
  o.loss_scale = c.loss_scale;
  o.start_count = c.start_count;
  if (reread) {
    const std::string file = s.state.data->file;
    if (!read_data(s.state, file, error)) return false;
  }
  return true;
}

// Runs one line: the command's handler on the state, which comes back whole when it fails; a
// change becomes an undo step.
bool execute(Session& s, std::string_view line, std::string& error) {
  const std::string_view text = trim(line);
  if (text.empty() || text.front() == '#') return true;
  const std::size_t end = text.find_first_of(" \t");
  const std::string_view word = text.substr(0, end);
  const std::string_view args = end == std::string_view::npos ? "" : trim(text.substr(end));
  const Command* c = find_command(word, error);
  if (c == nullptr) return false;
  SessionState before = s.state;
  // A load runs commands that push undo steps and drop the redo steps: a failing one puts both
  // back as they were.
  const std::size_t undo_size = s.undo_stack.size();
  std::vector<SessionState> redo_before;
  if (c->handler == do_load) redo_before = s.redo_stack;
  if (!c->handler(s, args, error)) {
    s.state = std::move(before);
    s.undo_stack.resize(std::min(undo_size, s.undo_stack.size()));
    if (c->handler == do_load) s.redo_stack = std::move(redo_before);
    return false;
  }
  const bool listing = c->handler == do_option && args.empty();
  if ((c->effect & kChanges) != 0 && !listing) {
    // A fit leaves its fit current; a load file leaves what its own commands left.
    if (c->handler != do_fit && c->handler != do_load) s.state.fit_current = false;
    s.state.id = s.next_id++;
    s.undo_stack.push_back(std::move(before));
    s.redo_stack.clear();
  }
  if ((c->effect & kRedraw) != 0) redraw(s);
  return true;
}

// The starting state from the command line; false with error as a usage error.
bool start_state(Session& s, const CommandLine& c, std::string& error) {
  // An output that names the data file would destroy it.
  for (const std::string& file : c.files) {
    for (const std::string* out : {&c.results, &c.plot}) {
      if (!out->empty() && *out != "-" && same_file(*out, file)) {
        error = "the output " + *out + " is the data file " + file + ": refused";
        return false;
      }
    }
  }
  SessionState& st = s.state;
  st.options.columns = c.columns;
  st.options.bin = c.bin;
  st.options.evals = c.evals;
  st.options.method = c.method;
  st.options.loss = c.loss;
  st.options.loss_scale = c.loss_scale;
  st.options.start_count = c.start_count;
  st.ranges = c.ranges;
  if (!c.formula.empty()) {
    if (!use_model(st, c.formula, error)) return false;
    for (const auto& [name, value] : c.starts) {
      SessionParameter* p = find_parameter(st, name);
      if (p == nullptr) {
        error = "-p names '" + name + "', which is not a parameter of the formula";
        return false;
      }
      p->value = value;
      p->has_value = true;
      p->from = StartFrom::kGiven;
    }
    if (!check_bounds(*st.formula, c, error)) return false;
    for (const CommandLine::Bound& b : c.bounds) {
      SessionParameter* p = find_parameter(st, b.name);
      p->lower = b.lower;
      p->upper = b.upper;
    }
  } else if (!c.starts.empty() || !c.bounds.empty()) {
    error = "-p and --bounds name parameters of a formula: give it with -m";
    return false;
  }
  return true;
}

// Reads and runs lines until quit or the end of the input; a failing line gets its one line on
// the error stream (with its number, from a pipe or a file).
void command_loop(Session& s) {
  int number = 0;
  std::string line, error;
  while (!s.quit) {
    const LineRead got = s.input->read("pfit> ", line);
    if (got == LineRead::kError) {
      std::fprintf(stderr, "pfit: cannot read the commands\n");
      s.failed = true;
      return;
    }
    if (got == LineRead::kEnd) {
      if (!s.terminal) return;
      say("\n");  // Ctrl-D at the prompt: as quit
      do_quit(s, "", error);
      continue;
    }
    ++number;
    if (execute(s, line, error)) continue;
    if (s.terminal) {
      std::fprintf(stderr, "pfit: %s\n", error.c_str());
    } else {
      std::fprintf(stderr, "pfit: line %d: %s\n", number, error.c_str());
      s.failed = true;
    }
    std::fflush(stderr);
  }
}

}  // namespace

int run_session(const CommandLine& c) {
  Session s;
  std::string error;
  if (!start_state(s, c, error)) {
    std::fprintf(stderr, "pfit: %s\n", error.c_str());
    return kUsageStatus;
  }
  s.results = c.results;
  s.plot_file = c.plot;
  SessionInput input;
  s.input = &input;
  s.terminal = input.at_terminal();
  if (!c.files.empty() && !read_data(s.state, c.files.front(), error)) {
    // The session starts without its data, as after a read that failed.
    std::fprintf(stderr, "pfit: %s\n", error.c_str());
    if (!s.terminal) s.failed = true;
  }
  if (s.terminal) say(" pfit session: help lists the commands, quit ends it\n");
  redraw(s);
  command_loop(s);
  const bool fit_ok = !s.state.fit || s.state.fit->f.ok();
  return fit_ok && !s.failed ? 0 : 1;
}

}  // namespace pfit
