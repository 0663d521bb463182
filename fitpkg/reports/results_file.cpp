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
#include <string_view>
#include <vector>

#include "fitpkg/reports/listing_channel.h"
#include "fitpkg/state/fit_state.h"
#include "runtime/exit_status.h"
#include "runtime/layout.h"

namespace fitpkg {

namespace {

using json = nlohmann::ordered_json;

// The run's fits and where they go. The file is one JSON document whose fits are one line
// each, ended by the closing line "]}":
//   {"program":...,"fits":[
//   {...first fit...},
//   {...second fit...}
//   ]}
// The first fit creates it whole under a temporary name and links it to its name, which fails
// rather than replace a file of that name (another run's, after the running number wrapped). A
// later fit overwrites the closing line with ",", its record and a new closing line, in one
// write(2): the cost of a fit is that of its own record, and the file is a complete document
// before and after each write.
struct ResultsRun {
  std::vector<std::string> pending;  // records not yet in the file (one line each)
  std::string file_name;             // NAMEnnn.json once the first fit has taken a number
  int fd = -1;                       // the file, open for the run once created
  off_t closing = 0;                 // offset of the closing line "\n]}\n"
  std::string last;                  // the last fit's record, one line
};

constexpr std::string_view kClosing = "\n]}\n";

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

// A text for the record. Text that is not UTF-8 (a title or file name from an older archive) is
// taken as Latin-1, byte for byte, so that it is written (in UTF-8) as the characters it shows
// there (0xB5 becomes U+00B5 MICRO SIGN) and reads back as the same text; it never makes the
// writer throw.
json text(std::string_view s) {
  try {
    (void)json(s).dump();
    return std::string(s);
  } catch (const json::exception&) {
    std::string out;
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x80) {
        out += ch;
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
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
  r["data_file"] = text(st.redinc.rdtext.trimmed());
  r["title"] = text(st.pltlic.dtitle.trimmed());
  r["model"] = text(st.titles.model);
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
    p["name"] = text(st.functc.parnam[i].trimmed());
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
      p["tied_to"] = text(st.functc.parnam[static_cast<std::size_t>(driver)].trimmed());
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
      if (st.cnstrn.varidx[i] == k) order.push_back(text(st.functc.parnam[i].trimmed()));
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
  for (const VerdictLine& v : warnings) {
    w.push_back({{"code", text(v.code)}, {"text", text(v.text)}});
  }
  r["warnings"] = w;
  return r;
}

// The name of this run's file: the open listing's number, else (or when `next` asks for
// another) the counter's next one.
std::string results_file_name(bool next) {
  const FitState& st = fit_state();
  std::int32_t number = st.lpoutc.lisnum;
  if (number <= 0 || next) {
    number = take_listing_number();
  }
  return runtime::format_text_args(
      12, "(A4,I3.3,'.json')", listing_name_chars(st.tinc.prname), number);
}

// Writes all of text at offset `at` of fd (a short write goes on where it stopped).
bool write_at(int fd, std::string_view text, off_t at) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates path holding text, never replacing a file of that name: the text goes to a new file
// (flushed to disk), which is then linked to path. The new file stays open for appending: fd.
// exists is set when path was there already.
bool create_file(const std::string& path, const std::string& text, int& fd, bool& exists) {
  exists = false;
  const std::string tmp = path + ".part";
  fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The data must be on disk before the name points at them.
  bool ok = write_at(fd, text, 0) && ::fsync(fd) == 0;
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
    exists = errno == EEXIST;
    ok = false;
  }
  ::unlink(tmp.c_str());
  if (!ok) {
    ::close(fd);
    fd = -1;
  }
  return ok;
}

// The file's first line: what made the fits.
std::string file_head() {
  const FitState& st = fit_state();
  json doc;
  doc["program"] = text(st.tinc.prname.trimmed());
  doc["program_version"] = number(st.settings.vuser);
  doc["package_version"] = text(st.fitcon.vpktxt.trimmed());
  doc["fits"] = json::array();
  std::string head = doc.dump();
  head.resize(head.size() - 2);  // without "]}": the fits follow
  return head + "\n";
}

// The pending records joined as lines, from `separator` on (",\n" after earlier fits).
std::string pending_lines(const ResultsRun& r, std::string_view separator) {
  std::string out;
  for (const std::string& rec : r.pending) {
    out += separator;
    out += rec;
    separator = ",\n";
  }
  return out;
}

// Adds the pending records to the run's file, creating it at the first fit. False when they
// could not be written (they stay pending and the file holds the fits before them).
bool write_pending(ResultsRun& r) {
  if (r.fd < 0) {
    // The first fit: a name not taken by another run. A name that exists already (the running
    // number wrapped round) is left alone and the counter's next number tried.
    const std::string head = file_head();
    const std::string body = pending_lines(r, "");
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (r.file_name.empty()) r.file_name = results_file_name(attempt > 0);
      bool exists = false;
      if (create_file(r.file_name, head + body + std::string(kClosing), r.fd, exists)) {
        r.closing = static_cast<off_t>(head.size() + body.size());
        r.pending.clear();
        return true;
      }
      if (!exists) return false;
      r.file_name.clear();
    }
    return false;
  }
  const std::string lines = pending_lines(r, ",\n");
  const std::string tail = lines + std::string(kClosing);
  if (!write_at(r.fd, tail, r.closing)) {
    // Put the closing line back where it was and drop what a partial write left after it: the
    // file is again the complete document of the fits before.
    if (write_at(r.fd, kClosing, r.closing)) {
      (void)::ftruncate(r.fd, r.closing + static_cast<off_t>(kClosing.size()));
    }
    return false;
  }
  r.closing += static_cast<off_t>(lines.size());
  r.pending.clear();
  return true;
}

}  // namespace

void record_fit(const FitOutcome& outcome, std::span<const VerdictLine> warnings) {
  const FitState& st = fit_state();
  ResultsRun& r = run();
  // A record that cannot be made (no memory) is lost work, never an exception through the fit.
  bool ok = true;
  try {
    r.last = fit_record(outcome, warnings).dump(-1, ' ', false, json::error_handler_t::replace);
    if (st.settings.results != ResultsRecord::kFile) return;
    r.pending.push_back(r.last);
    ok = write_pending(r);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    runtime::write_layout(
        st.tin.outunit, "(' CANNOT WRITE RESULTS FILE ',A)", std::string_view(r.file_name));
    runtime::note_lost_work();
  }
}

void forget_last_fit_record() { run().last.clear(); }

void reset_results_file() {
  ResultsRun& r = run();
  if (r.fd >= 0) ::close(r.fd);
  r = ResultsRun{};
}

std::string last_fit_record() { return run().last; }

}  // namespace fitpkg
