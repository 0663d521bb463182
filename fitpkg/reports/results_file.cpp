// The results file NAMEnnn.json and the last fit's record, written with nlohmann-json.
#include "fitpkg/reports/results_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "fitpkg/reports/listing_channel.h"
#include "fitpkg/state/fit_state.h"
#include "runtime/exit_status.h"
#include "runtime/layout.h"

namespace fitpkg {

namespace {

using json = nlohmann::ordered_json;

// The run's fits and where they go.
struct ResultsRun {
  json fits = json::array();  // every fit recorded in this run
  std::string file_name;      // NAMEnnn.json once the first fit has taken a number
  std::string last;           // the last fit's record, one line
};

ResultsRun& run() {
  static ResultsRun r;
  return r;
}

// A single-precision value as the shortest decimal of at most 9 significant digits that reads
// back to the same float: 9 digits always suffice, and fewer are written when they do.
json number(float v) {
  if (!std::isfinite(v)) return nullptr;
  char text[32];
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(v));
    if (std::strtof(text, nullptr) == v) break;
  }
  return std::strtod(text, nullptr);
}

// The parameter i drives the tie of (0-based), or -1 when the parameter is not effectively tied.
int tied_driver(const FitState& st, std::size_t i) {
  const float step = st.functn.step[i];
  if (step >= 0.0f) return -1;
  int free_before = 0;
  for (std::size_t j = 0; j < i; ++j) free_before += st.functn.step[j] > 0.0f ? 1 : 0;
  if (tie_variable(st, step, free_before) == 0) return -1;
  return static_cast<int>(std::fabs(step)) - 1;
}

json fit_record(const FitOutcome& outcome, std::span<const VerdictLine> warnings) {
  const FitState& st = fit_state();
  json r;
  char date[20];
  dayt(date);
  r["fit_number"] = st.chichi.nfitno;
  r["date"] = std::string(date, sizeof date);
  r["data_file"] = std::string(st.redinc.rdtext.trimmed());
  r["title"] = std::string(st.pltlic.dtitle.trimmed());
  r["model"] = std::string(st.titles.model);
  json ranges = json::array();
  for (std::size_t k = 0; k < static_cast<std::size_t>(st.fitlim.nrange); ++k) {
    ranges.push_back({number(st.fitlim.frange[2 * k]), number(st.fitlim.frange[2 * k + 1])});
  }
  r["ranges"] = ranges;
  r["points_read"] = st.obsdat.nobs;
  r["points_in_use"] = st.fitlim.nfit;

  const auto npar = static_cast<std::size_t>(st.functn.npar);
  json pars = json::array();
  for (std::size_t i = 0; i < npar; ++i) {
    json p;
    p["name"] = std::string(st.functc.parnam[i].trimmed());
    p["value"] = number(st.functn.par[i]);
    p["start"] = number(outcome.start[i]);
    p["error"] = number(outcome.error[i]);
    p["error_percent_of_start"] = number(st.errorc.pdev[i]);
    const float step = st.functn.step[i];
    const int driver = tied_driver(st, i);
    if (step > 0.0f) {
      p["state"] = "free";
    } else if (driver >= 0) {
      p["state"] = "tied";
      p["tied_to"] = std::string(st.functc.parnam[static_cast<std::size_t>(driver)].trimmed());
    } else {
      p["state"] = "fixed";
    }
    pars.push_back(p);
  }
  r["parameters"] = pars;

  const int nvar = st.errorc.nvar;
  json order = json::array();
  for (int k = 1; k <= nvar; ++k) {
    for (std::size_t i = 0; i < npar; ++i) {
      if (st.cnstrn.varidx[i] == k) order.push_back(std::string(st.functc.parnam[i].trimmed()));
    }
  }
  json matrix = json::array();
  for (int row = 0; row < nvar; ++row) {
    json line = json::array();
    for (int col = 0; col < nvar; ++col) {
      line.push_back(number(st.errorc.covm[static_cast<std::size_t>(row * nvar + col)] / 100.0f));
    }
    matrix.push_back(line);
  }
  r["correlation"] = {{"parameters", order}, {"matrix", matrix}};

  const Chichi& ch = st.chichi;
  r["sum_of_squares"] = number(outcome.s);
  r["start_sum_of_squares"] = number(outcome.s0);
  // Without errors of the points (or degrees of freedom) there is no chi-squared: null, as the
  // listing says "not calculated".
  const bool have_chi = ch.chired != 0.0f;
  r["chi_squared"] = have_chi ? number(ch.chired * static_cast<float>(ch.ndf)) : json(nullptr);
  r["degrees_of_freedom"] = ch.ndf;
  r["reduced_chi_squared"] = have_chi ? number(ch.chired) : json(nullptr);
  r["probability"] = have_chi ? number(ch.chprob) : json(nullptr);
  r["r_factor_percent"] = number(ch.rfac);
  r["evaluations"] = outcome.evaluations;
  r["evaluation_limit"] = outcome.maxcall;
  r["restarts"] = outcome.restarts;
  r["end"] = fit_end_code(outcome.end);
  json w = json::array();
  for (const VerdictLine& v : warnings) w.push_back({{"code", v.code}, {"text", v.text}});
  r["warnings"] = w;
  return r;
}

// The name of this run's file: the open listing's number, else the counter's next one.
std::string results_file_name() {
  const FitState& st = fit_state();
  std::int32_t number = st.lpoutc.lisnum;
  if (number <= 0) {
    number = take_listing_number();
  }
  return runtime::format_text_args(
      12, "(A4,I3.3,'.json')", listing_name_chars(st.tinc.prname), number);
}

// Writes text to path through a new file renamed over it: readers see the old file or the new
// one, never a part.
bool replace_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".part";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the name points at them.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

void record_fit(const FitOutcome& outcome, std::span<const VerdictLine> warnings) {
  const FitState& st = fit_state();
  ResultsRun& r = run();
  json rec = fit_record(outcome, warnings);
  r.last = rec.dump();
  if (st.settings.results != 1) return;
  r.fits.push_back(std::move(rec));
  if (r.file_name.empty()) r.file_name = results_file_name();
  json doc;
  doc["program"] = std::string(st.tinc.prname.trimmed());
  doc["program_version"] = number(st.settings.vuser);
  doc["package_version"] = std::string(st.fitcon.vpktxt.trimmed());
  doc["fits"] = r.fits;
  if (!replace_file(r.file_name, doc.dump(1) + "\n")) {
    runtime::write_layout(
        st.tin.outunit, "(' CANNOT WRITE RESULTS FILE ',A)", std::string_view(r.file_name));
    runtime::note_lost_work();
  }
}

void forget_last_fit_record() { run().last.clear(); }

void reset_results_file() { run() = ResultsRun{}; }

std::string last_fit_record() { return run().last; }

}  // namespace fitpkg
