// Writing and reading back the parameter save file.
#include "fitpkg/reports/save_file.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "fitpkg/reports/listing_channel.h"
#include "fitpkg/state/fit_state.h"
#include "runtime/layout.h"

namespace fitpkg {

namespace {

// Set by the read-back when the save file stopped reading part-way: before the first save of the
// run replaces it, the file is kept under its name followed by "~", so that a hand-edited file
// with a typo is never silently replaced by defaults.
bool keep_old_file = false;

// Keeps the save file `name` as it stands under name~ (a second name for it, or the file itself
// moved there). kept tells whether there was a file to keep; false when it could not be kept.
bool keep_old_save_file(const std::string& name, bool& kept) {
  const std::string backup = name + "~";
  kept = false;
  std::remove(backup.c_str());
  if (::link(name.c_str(), backup.c_str()) == 0) {
    kept = true;
    return true;
  }
  if (errno == ENOENT) return true;  // nothing left to keep
  if (std::rename(name.c_str(), backup.c_str()) != 0) return false;
  kept = true;
  return true;
}

// What a G12.4 field of the save file holds for v: the number, or, for a value that is not
// finite, the asterisks of a field that cannot show its value. An infinity or a NaN written as
// such would be read back and stick in every later run.
runtime::Value field(float v) {
  if (std::isfinite(v)) return v;
  return std::string_view("************");
}

}  // namespace

bool ftsave(
    int npar, const float par[], const float step[], int channel, std::string_view file_name) {
  FitState& st = fit_state();
  const std::string name(runtime::trim_right(file_name));
  const int out = st.tin.outunit;
  runtime::Text<20> date;
  dayt(date.c);
  // A new file of its own: a link or a file left at some fixed temporary name is never written
  // through, and a temporary left by a killed run is no obstacle.
  std::string temp;
  if (!runtime::unit(channel).create_unique(name, temp)) {
    runtime::write_layout(out, "(' CANNOT WRITE PARAMETER FILE ',A)", name);
    return false;
  }
  runtime::write_layout(channel,
                        "(A4,' V',F4.1,' using VELMOR V',F4.1,3X,A)",
                        st.tinc.prname,
                        st.settings.vuser,
                        st.settings.vpack,
                        date);
  runtime::write_layout(
      channel, "(1X,2G12.4,' H(Substep), ACC')", field(st.fitcon.hsub), field(st.fitcon.acc));
  const auto& fr = st.fitlim.frange;
  const runtime::Value ranges[] = {
      field(fr[0]), field(fr[1]), field(fr[2]), field(fr[3]), field(fr[4]), field(fr[5])};
  runtime::write_layout(runtime::unit(channel),
                        "(1X,2G12.4,' FITTING LIMITS')",
                        std::span<const runtime::Value>(ranges));
  const auto& pl = st.pltlim.plim;
  runtime::write_layout(channel, "(1X,2G12.4,' X PLOTTING LIMITS')", field(pl[0]), field(pl[1]));
  runtime::write_layout(channel, "(1X,2G12.4,' Y PLOTTING LIMITS')", field(pl[2]), field(pl[3]));
  for (int i = 0; i < npar; ++i) {
    const auto k = static_cast<std::size_t>(i);
    runtime::write_layout(
        channel, "(1X,2G12.4,5X,A8)", field(par[i]), field(step[i]), st.functc.parnam[k]);
  }
  bool saved = runtime::close_unit(channel);
  if (saved && keep_old_file) {
    bool kept = false;
    saved = keep_old_save_file(name, kept);
    if (kept) runtime::write_layout(out, "(' OLD PARAMETER FILE KEPT AS ',A)", name + "~");
  }
  if (!saved || std::rename(temp.c_str(), name.c_str()) != 0) {
    std::remove(temp.c_str());
    runtime::write_layout(out, "(' CANNOT WRITE PARAMETER FILE ',A)", name);
    return false;
  }
  keep_old_file = false;
  return true;
}

void reset_save_file() { keep_old_file = false; }

namespace {

// One read of two numbers from the next line with "(1X,2G12.4)" (after skipping a line when
// skip_line). Fields are taken one by one, as a read that ends on an error leaves them: a good
// first number stays even when the second cannot be read. A number that is not finite in single
// precision (an infinity, a NaN, a value beyond the range) is a bad field like one that holds
// no number: it and what follows it are not taken.
runtime::ReadStatus read_pair(runtime::Channel& in, bool skip_line, float& a, float& b) {
  float first = a;
  float second = b;
  const runtime::ReadStatus rs =
      runtime::read_layout_args(in, skip_line ? "(/,1X,2G12.4)" : "(1X,2G12.4)", &first, &second);
  if (!std::isfinite(first)) return runtime::ReadStatus::kError;
  a = first;
  if (!std::isfinite(second)) return runtime::ReadStatus::kError;
  b = second;
  return rs;
}

}  // namespace

void read_save_file(int channel, std::string_view file_name) {
  FitState& st = fit_state();
  const std::string name(runtime::trim_right(file_name));
  keep_old_file = false;
  // Only a plain file is read: a FIFO or a device (a link to /dev/zero) is left alone like a file
  // that cannot be opened.
  if (runtime::open_unit(channel, name, runtime::OpenMode::kReadCreate, true)) {
    runtime::Channel& in = runtime::unit(channel);
    auto& fr = st.fitlim.frange;
    auto& pl = st.pltlim.plim;
    const runtime::ReadStatus rs = [&] {
      using runtime::ReadStatus;
      const ReadStatus controls = read_pair(in, true, st.fitcon.hsub, st.fitcon.acc);
      // Unusable controls are replaced also when the line broke off after them.
      if (st.fitcon.hsub >= 1.0f) st.fitcon.hsub = 0.05f;
      if (st.fitcon.acc == 0.0f) st.fitcon.acc = 0.01f;
      if (controls != ReadStatus::kOk) return controls;
      for (std::size_t k = 0; k < 6; k += 2) {
        if (const auto r = read_pair(in, false, fr[k], fr[k + 1]); r != ReadStatus::kOk) return r;
      }
      if (const auto r = read_pair(in, false, pl[0], pl[1]); r != ReadStatus::kOk) return r;
      if (const auto r = read_pair(in, false, pl[2], pl[3]); r != ReadStatus::kOk) return r;
      for (std::size_t i = 0; i < static_cast<std::size_t>(st.functn.npar); ++i) {
        const auto r = read_pair(in, false, st.functn.par[i], st.functn.step[i]);
        if (r != ReadStatus::kOk) return r;
      }
      return ReadStatus::kOk;
    }();
    // The end of the file is where a shorter file stops; a line that cannot be read is a file
    // that stops part-way, and is said so.
    if (rs == runtime::ReadStatus::kError) {
      runtime::write_layout(st.tin.outunit,
                            "(' LINE ',I0,' OF PARAMETER FILE ',A,' CANNOT BE READ')",
                            static_cast<int>(in.lines_read()),
                            name);
      keep_old_file = true;
    }
    runtime::close_unit(channel);
  }
  int nrange = 0;
  for (std::size_t k = 0; k < 6; k += 2) {
    if (st.fitlim.frange[k + 1] > st.fitlim.frange[k]) ++nrange;
  }
  st.fitlim.nrange = nrange;
}

}  // namespace fitpkg
