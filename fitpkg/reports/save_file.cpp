// Writing and reading back the parameter save file.
#include "fitpkg/reports/save_file.h"

#include <cstdio>
#include <string>

#include "fitpkg/reports/listing_channel.h"
#include "fitpkg/state/fit_state.h"
#include "runtime/layout.h"

namespace fitpkg {

void ftsave(
    int npar, const float par[], const float step[], int channel, std::string_view file_name) {
  FitState& st = fit_state();
  const std::string name(runtime::trim_right(file_name));
  const std::string temp = name + ".new";
  const int out = st.tin.outunit;
  runtime::Text<20> date;
  dayt(date.c);
  if (!runtime::open_unit(channel, temp, runtime::OpenMode::kWrite)) {
    runtime::write_layout(out, "(' CANNOT WRITE PARAMETER FILE ',A)", name);
    return;
  }
  runtime::write_layout(channel,
                        "(A4,' V',F4.1,' using VELMOR V',F4.1,3X,A)",
                        st.tinc.prname,
                        st.settings.vuser,
                        st.settings.vpack,
                        date);
  runtime::write_layout(channel, "(1X,2G12.4,' H(Substep), ACC')", st.fitcon.hsub, st.fitcon.acc);
  const auto& fr = st.fitlim.frange;
  const runtime::Value ranges[] = {fr[0], fr[1], fr[2], fr[3], fr[4], fr[5]};
  runtime::write_layout(runtime::unit(channel),
                        "(1X,2G12.4,' FITTING LIMITS')",
                        std::span<const runtime::Value>(ranges));
  const auto& pl = st.pltlim.plim;
  runtime::write_layout(channel, "(1X,2G12.4,' X PLOTTING LIMITS')", pl[0], pl[1]);
  runtime::write_layout(channel, "(1X,2G12.4,' Y PLOTTING LIMITS')", pl[2], pl[3]);
  for (int i = 0; i < npar; ++i) {
    const auto k = static_cast<std::size_t>(i);
    runtime::write_layout(channel, "(1X,2G12.4,5X,A8)", par[i], step[i], st.functc.parnam[k]);
  }
  const bool written = runtime::close_unit(channel);
  if (!written || std::rename(temp.c_str(), name.c_str()) != 0) {
    std::remove(temp.c_str());
    runtime::write_layout(out, "(' CANNOT WRITE PARAMETER FILE ',A)", name);
  }
}

namespace {

// One read of two numbers from the next line with "(1X,2G12.4)" (after skipping a line when
// skip_line). Fields are taken one by one, as a read that ends on an error leaves them: a good
// first number stays even when the second cannot be read. False when the read did not finish.
bool read_pair(runtime::Channel& in, bool skip_line, float& a, float& b) {
  const auto rs =
      runtime::read_layout_args(in, skip_line ? "(/,1X,2G12.4)" : "(1X,2G12.4)", &a, &b);
  return rs == runtime::ReadStatus::kOk;
}

}  // namespace

void read_save_file(int channel, std::string_view file_name) {
  FitState& st = fit_state();
  const std::string name(runtime::trim_right(file_name));
  if (runtime::open_unit(channel, name, runtime::OpenMode::kReadCreate)) {
    runtime::Channel& in = runtime::unit(channel);
    auto& fr = st.fitlim.frange;
    auto& pl = st.pltlim.plim;
    [&] {
      const bool controls_read = read_pair(in, true, st.fitcon.hsub, st.fitcon.acc);
      // Unusable controls are replaced also when the line broke off after them.
      if (st.fitcon.hsub >= 1.0f) st.fitcon.hsub = 0.05f;
      if (st.fitcon.acc == 0.0f) st.fitcon.acc = 0.01f;
      if (!controls_read) return;
      for (std::size_t k = 0; k < 6; k += 2) {
        if (!read_pair(in, false, fr[k], fr[k + 1])) return;
      }
      if (!read_pair(in, false, pl[0], pl[1])) return;
      if (!read_pair(in, false, pl[2], pl[3])) return;
      for (std::size_t i = 0; i < static_cast<std::size_t>(st.functn.npar); ++i) {
        if (!read_pair(in, false, st.functn.par[i], st.functn.step[i])) return;
      }
    }();
    runtime::close_unit(channel);
  }
  int nrange = 0;
  for (std::size_t k = 0; k < 6; k += 2) {
    if (st.fitlim.frange[k + 1] > st.fitlim.frange[k]) ++nrange;
  }
  st.fitlim.nrange = nrange;
}

}  // namespace fitpkg
