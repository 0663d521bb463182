// The example reader: y and error pairs in groups of ten after a title and two skipped lines.
#include <array>
#include <string>

#include "apps/krel/krel_program.h"
#include "runtime/layout.h"

namespace krel {

namespace {
constexpr int kFileUnit = 1;
constexpr std::size_t kMaxGroups = 320;  // 1600 points
constexpr std::size_t kGroup = 10;       // numbers per group: five (y, error) pairs

struct Infile {              // /INFILE/
  fitpkg::Text<100> infile;  // the file name as typed at the prompt
};
Infile infile_block;

// After a read error: when it was a line too long to be a line of a data file, which one.
void say_line_too_long(const runtime::Channel& in) {
  if (!in.line_too_long()) return;
  runtime::write_layout(runtime::kConsoleOut,
                        "(' LINE ',I0,' IS LONGER THAN ',I0,' CHARACTERS')",
                        static_cast<int>(in.lines_read()),
                        static_cast<int>(runtime::kMaxRecord));
}
}  // namespace

void gsread(int& n, float x[], float y[], float e[], fitpkg::Text<50>& title) {
  n = 0;
  runtime::write_layout(runtime::kConsoleOut, "(' Give input filename : ',$)");
  runtime::unit(runtime::kConsoleOut).flush();
  fitpkg::Text<100>& infile = infile_block.infile;
  std::string typed;
  if (runtime::unit(runtime::kConsoleIn).read_line(typed) != runtime::LineStatus::kOk) {
    runtime::write_layout(runtime::kConsoleOut, "(/,' NO FILE NAME GIVEN')");
    runtime::write_layout(runtime::kConsoleOut, "(I3,' lines have been read in')", n);
    return;
  }
  // A name that does not fit the field is refused whole: cut, it would name another file.
  const std::string_view typed_name = runtime::trim_right(typed);
  if (typed_name.size() > infile.size()) {
    runtime::write_layout(runtime::kConsoleOut,
                          "(' FILE NAME LONGER THAN ',I0,' CHARACTERS')",
                          static_cast<int>(infile.size()));
    runtime::write_layout(runtime::kConsoleOut, "(I3,' lines have been read in')", n);
    return;
  }
  infile.assign(typed_name);
  const std::string path(infile.trimmed());
  if (path.empty() || !runtime::open_unit(kFileUnit, path, runtime::OpenMode::kRead)) {
    runtime::write_layout(runtime::kConsoleOut, "(' CANNOT OPEN FILE ',A)", path);
    runtime::write_layout(runtime::kConsoleOut, "(I3,' lines have been read in')", n);
    return;
  }
  runtime::Channel& in = runtime::unit(kFileUnit);
  const runtime::Target title_field[] = {std::span<char>(title.c)};
  runtime::ReadStatus header = runtime::read_layout(in, "(A)", title_field);
  for (int skip = 0; skip < 2 && header == runtime::ReadStatus::kOk; ++skip) {
    header = runtime::read_layout(in, "(1X)", {});
  }
  if (header == runtime::ReadStatus::kError) {
    // A line too long to be a line of this file, or a failed read.
    runtime::write_layout(runtime::kConsoleOut, "(' CANNOT READ FILE ',A)", path);
    say_line_too_long(in);
  } else if (header != runtime::ReadStatus::kOk) {
    runtime::write_layout(runtime::kConsoleOut, "(' FILE ',A,' HAS FEWER THAN THREE LINES')", path);
  } else {
    // One free-form read over all the numbers: groups may span lines and lines may hold several
    // groups. Only complete groups count.
    static std::array<float, kMaxGroups * kGroup> values;
    // Null values (",,") leave their targets as they are: they read as 0, never as a value of an
    // earlier file.
    values.fill(0.0f);
    std::array<runtime::Target, kMaxGroups * kGroup> targets;
    for (std::size_t k = 0; k < values.size(); ++k) targets[k] = &values[k];
    std::size_t consumed = 0;
    const runtime::ReadStatus rs = runtime::read_list(in, targets, consumed);
    if (rs == runtime::ReadStatus::kError) {
      runtime::write_layout(runtime::kConsoleOut,
                            "(' MALFORMED NUMBER AFTER VALUE',I6,' OF FILE ',A)",
                            static_cast<int>(consumed),
                            path);
      say_line_too_long(in);
    }
    const std::size_t groups = consumed / kGroup;
    for (std::size_t k = 0; k < groups * 5; ++k) {
      y[k] = values[2 * k];
      e[k] = values[2 * k + 1];
    }
    n = static_cast<int>(groups * 5);
  }
  runtime::close_unit(kFileUnit);
  for (int i = 1; i <= n; ++i) x[i - 1] = 0.1f * static_cast<float>(i) - 2.0f;
  runtime::write_layout(runtime::kConsoleOut, "(I3,' lines have been read in')", n);
}

}  // namespace krel
