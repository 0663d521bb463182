// Command W and ftplfl: the plot-data file.
#include "fitpkg/reports/plot_data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fitpkg/state/fit_state.h"
#include "runtime/channel.h"
#include "runtime/layout.h"

namespace fitpkg {

namespace {

constexpr int kGridPoints = 200;

// Name characters of a plot-data file: digits, A to Z and "[", a to z and "{".
bool name_character(char c) {
  const auto code = static_cast<unsigned char>(c);
  return (code >= 48 && code <= 57) || (code >= 65 && code <= 91) || (code >= 97 && code <= 123);
}

// One write of the triples or pairs (a[i], b[i], c[i]) of a data group; an empty group is one
// empty line.
void write_group(int channel,
                 std::string_view layout,
                 int n,
                 const float a[],
                 const float b[],
                 const float c[]) {
  std::vector<runtime::Value> v;
  v.reserve(3 * static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    v.emplace_back(a[i]);
    v.emplace_back(b[i]);
    if (c != nullptr) v.emplace_back(c[i]);
  }
  runtime::write_layout(runtime::unit(channel), layout, std::span<const runtime::Value>(v));
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<std::size_t>(k);
  }
  return true;
}

enum class Placed { kDone, kExists, kFailed };

// Puts bytes into a new file `name` in the working directory: written under a unique temporary
// name beside it and linked into place only if no file of that name has appeared meanwhile, so
// the file is complete or absent and an existing one is never replaced.
Placed place_new_file(const std::string& name, const std::string& bytes) {
  std::string temporary = "." + name + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return Placed::kFailed;
  // mkstemp makes the file private; give it the permissions a new file normally gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
  ok = ok && write_all(fd, bytes);
  ok = (::close(fd) == 0) && ok;
  Placed result = Placed::kFailed;
  if (ok) {
    if (::link(temporary.c_str(), name.c_str()) == 0) {
      result = Placed::kDone;
    } else if (errno == EEXIST) {
      result = Placed::kExists;
    }
  }
  ::unlink(temporary.c_str());
  return result;
}

}  // namespace

void ftplfl(const float xread[],
            const float yread[],
            const float eread[],
            int nobs,
            const float xuse[],
            const float yuse[],
            const float ycalcd[],
            int nfit,
            const float xfil[],
            const float yfil[],
            int n,
            int channel) {
  FitState& st = fit_state();
  const int out = st.tin.outunit;
  const Text<10>& plfile = st.pltfle.plfile;
  const std::string name(plfile.trimmed());
  struct stat info {};
  if (::lstat(name.c_str(), &info) == 0) {
    runtime::write_layout(out, "(' FILE ',A,' ALREADY EXISTS')", plfile);
    return;
  }
  // The records are formatted on the channel into memory, then put into place in one piece.
  std::string bytes;
  runtime::Channel& ch = runtime::unit(channel);
  ch.attach_sink(&bytes);
  runtime::write_layout(channel, "(A)", st.pltlic.dtitle);
  runtime::write_layout(channel, "(A)", st.pltlic.xlabel);
  runtime::write_layout(channel, "(A)", st.pltlic.ylabel);
  runtime::write_layout(channel, "(3I10)", nobs, nfit, n);
  write_group(channel, "(3G12.5)", nobs, xread, yread, eread);
  write_group(channel, "(3G12.5)", nfit, xuse, yuse, ycalcd);
  write_group(channel, "(2G12.5)", n, xfil, yfil, nullptr);
  ch.close();

  switch (place_new_file(name, bytes)) {
    case Placed::kDone:
      runtime::write_layout(out, "(' OUTPUT FILE \"',A,'\" COMPLETED')", plfile);
      break;
    case Placed::kExists:
      runtime::write_layout(out, "(' FILE ',A,' ALREADY EXISTS')", plfile);
      break;
    case Placed::kFailed:
      runtime::write_layout(out, "(' CANNOT WRITE PLOT-DATA FILE ',A)", name);
      break;
  }
}

void ftplot_data(Model model) {
  FitState& st = fit_state();
  const int out = st.tin.outunit;
  if (st.flags.datok == 0 || st.flags.parok == 0) {
    runtime::write_layout(out, "(' DATA AND/OR FUNCTION PARAMETERS NOT INITIALISED')");
    return;
  }
  st.pltfle.plfile.assign("");
  // At most six characters are looked at; a blank ends the name and a sixth character is
  // accepted but not used.
  const Text<kCmdLen>& text = st.tinc.cmdlin;
  std::size_t k = 0;
  for (; k < 6; ++k) {
    if (text[k] == ' ') break;
    if (!name_character(text[k])) {
      runtime::write_layout(out, "(' UNACCEPTABLE FILENAME (up to 5 numbers/characters)')");
      return;
    }
  }
  if (k == 0) {
    runtime::write_layout(out, "(' UNACCEPTABLE FILENAME (up to 5 numbers/characters)')");
    return;
  }
  const std::size_t used = k < 6 ? k : 5;
  st.pltfle.plfile.assign(std::string(text.view().substr(0, used)) + ".fpl");

  Pltfild& grid = st.pltfild;
  const auto& pl = st.pltlim.plim;
  const float d = (pl[1] - pl[0]) / 200.0f;
  for (std::size_t i = 0; i < kGridPoints; ++i) {
    grid.xfil[i] = static_cast<float>(i + 1) * d + pl[0];
  }
  Extplt& ex = st.extplt;
  model(st.functn.npar,
        st.functn.par.data(),
        kGridPoints,
        grid.xfil.data(),
        ex.yext.data(),
        ex.eext.data(),
        grid.yfil.data(),
        ex.yext.data());
  ftplfl(st.reditc.xread.data(),
         st.reditc.yread.data(),
         st.reditc.eread.data(),
         st.obsdat.nobs,
         st.obsdat.xuse.data(),
         st.obsdat.yuse.data(),
         st.caldat.ycalcd.data(),
         st.fitlim.nfit,
         grid.xfil.data(),
         grid.yfil.data(),
         kGridPoints,
         2);
}

}  // namespace fitpkg
