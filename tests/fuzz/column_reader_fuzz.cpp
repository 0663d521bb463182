// Fuzzes pfit's column reader: after two bytes that choose the columns and a binning, the input
// is the data file. Whatever it holds, the reader keeps its lists the same length, takes only
// finite coordinates, and explains a refusal in one line; binning keeps one point per group.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/pfit/column_reader.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The data file: one memory file, rewritten for every input, read through its /proc path.
int data_file() {
  static const int fd = ::memfd_create("fuzz_column_reader", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int fd = data_file();
  check(fd >= 0);
  check(::ftruncate(fd, 0) == 0);
  const std::size_t body = size - 2;
  check(::pwrite(fd, data + 2, body, 0) == static_cast<ssize_t>(body));

  pfit::Columns columns;
  columns.x = 1 + (data[0] & 3);
  columns.y = 1 + ((data[0] >> 2) & 3);
  columns.e = (data[0] >> 4) & 3;
  columns.e_fixed = (data[0] & 0x40) != 0;
  pfit::ColumnData points;
  std::string error;
  const bool ok = pfit::read_columns("/proc/self/fd/" + std::to_string(fd), columns, points, error);
  if (!ok) {
    check(!error.empty() && error.find('\n') == std::string::npos);
    return 0;
  }
  const std::size_t n = points.x.size();
  check(points.y.size() == n && points.e.size() == n);
  for (std::size_t i = 0; i < n; ++i)
    check(std::isfinite(points.x[i]) && std::isfinite(points.y[i]));
  check(points.nonfinite >= 0 && points.short_lines >= 0 && points.bad_lines >= 0);

  const int k = 1 + (data[1] & 7);
  pfit::bin_points(points, k);
  const std::size_t groups = (n + static_cast<std::size_t>(k) - 1) / static_cast<std::size_t>(k);
  check(points.x.size() == groups && points.y.size() == groups && points.e.size() == groups);
  return 0;
}
