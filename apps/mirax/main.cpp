// mirax: plots a file of x, y and y-error values as "+" markers with error bars on the screen unit.
#include <array>
#include <string>

#include "apps/mirax/daread.h"
#include "plot/data_plot.h"
#include "plot/device_manager.h"
#include "plot/pg.h"
#include "runtime/channel.h"
#include "runtime/exit_status.h"
#include "runtime/layout.h"
#include "runtime/stop.h"
#include "runtime/text.h"

namespace {

constexpr int kMaxPoints = 100;
constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;

// A window that closes as soon as its device is closed keeps the plot up until the user presses
// a key or clicks in it. The window program's window keeps the plot by itself, and hardcopy and
// null devices have nothing to show: those end at once.
void wait_for_dismissal() {
  if (plot::pg::picture_stays() || !plot::pg::has_cursor()) return;
  runtime::write_layout(runtime::kConsoleOut,
                        "(' Press a key or click in the plot window to close it')");
  runtime::unit(runtime::kConsoleOut).flush();
  float x = 0.5f;
  float y = 0.5f;
  char ch = ' ';
  plot::pg::curs(x, y, ch);
}

}  // namespace

int main(int argc, char* argv[]) {
  runtime::ignore_file_size_signal();
  const int nargs = argc - 1;
  if (nargs < 1 || nargs > 6) {
    runtime::write_layout(
        runtime::kConsoleOut,
        "*",
        std::string_view(" plot data : usage mirax filename ymin ymax xmin xmax"));
    runtime::flush_all();
    return kUsageStatus;
  }

  runtime::Text<100> fname;
  // A name longer than its field is refused: cut, it would name another file.
  const std::string_view given = runtime::trim_right(argv[1]);
  if (given.size() > fname.size()) {
    runtime::write_layout(runtime::kErrorUnit,
                          "(' mirax: data file name longer than ',I0,' characters')",
                          static_cast<int>(fname.size()));
    runtime::flush_all();
    return kFailureStatus;
  }
  mirax::getargp(1, argc, argv, fname);
  const std::string file = fname.str();

  std::array<float, kMaxPoints> x{};
  std::array<float, kMaxPoints> y{};
  std::array<float, kMaxPoints> e{};
  int count = 0;
  int bad_line = 0;
  int held = 0;
  switch (mirax::daread1(file, x.data(), y.data(), e.data(), count, kMaxPoints, bad_line, held)) {
    case mirax::ReadResult::kCannotOpen:
      runtime::write_layout(
          runtime::kErrorUnit, "(' mirax: cannot read data file ',A)", std::string_view(file));
      runtime::flush_all();
      return kFailureStatus;
    case mirax::ReadResult::kBadLine:
      runtime::write_layout(runtime::kErrorUnit,
                            "(' mirax: line ',I0,' of ',A,' does not hold numbers')",
                            bad_line,
                            std::string_view(file));
      runtime::flush_all();
      return kFailureStatus;
    case mirax::ReadResult::kOk:
      break;
  }
  runtime::write_layout(runtime::kConsoleOut, "(I3,' lines have been read in')", count);
  if (held > count) {
    runtime::write_layout(runtime::kErrorUnit,
                          "(' mirax: the file holds ',A,I0,' points; only the first ',I0,"
                          "' are plotted')",
                          std::string_view(held >= mirax::kMaxHeld ? "at least " : ""),
                          held,
                          kMaxPoints);
  }

  int ierr = 0;
  plot::pgnopn(1, " ", ierr);
  if (ierr != 0) {
    runtime::stop("no screen device PGPLOT_ZOR_DEV_1", kFailureStatus, plot::no_display_advice(1));
  }

  const runtime::Text<50> title(fname.view().substr(0, 50));
  if (!plot::rsplt(x.data(), y.data(), e.data(), count, 2, 1, "X", "Y", title.view())) {
    runtime::stop("66", kFailureStatus);
  }
  wait_for_dismissal();
  plot::pgnend(1);
  // 1 when the hardcopy file or its print was lost, or the console output could not be written.
  return runtime::end_status();
}
