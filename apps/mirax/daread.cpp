// The data plotter's file reader and argument access.
#include "apps/mirax/daread.h"

#include "runtime/channel.h"
#include "runtime/layout.h"

namespace mirax {

namespace {

// Outcome of reading one point.
enum class PointStatus { kOk, kEnd, kBad };

// Reads one point from the lines after the previous read: first from one line, then, while that
// runs out of values, from one more line at a time. Counting the lines this way lets a line that
// does not hold numbers be named (line_number is the last line taken). The text gathered for one
// point is bounded like a line: lines of blanks add nothing to it, and a point spread over more
// than kMaxRecord characters is a bad line, as is a line longer than that. kEnd: the file ended
// before the point was complete.
PointStatus read_point(runtime::Channel& in, int& line_number, float& xi, float& yi, float& ei) {
  std::string line;
  std::string text;
  runtime::ReadStatus status = runtime::ReadStatus::kEof;
  while (status == runtime::ReadStatus::kEof) {
    const runtime::LineStatus got = in.read_line(line);
    if (got == runtime::LineStatus::kEnd) break;
    ++line_number;
    if (got == runtime::LineStatus::kError || text.size() + line.size() > runtime::kMaxRecord) {
      return PointStatus::kBad;
    }
    // A line of blanks adds no value: no need to read again.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    text += line;
    text += '\n';
    runtime::Channel source;
    source.attach_source(text);
    status = runtime::read_list_args(source, &xi, &yi, &ei);
  }
  if (status == runtime::ReadStatus::kError) return PointStatus::kBad;
  return status == runtime::ReadStatus::kOk ? PointStatus::kOk : PointStatus::kEnd;
}

}  // namespace

ReadResult daread1(const std::string& file,
                   float x[],
                   float y[],
                   float e[],
                   int& n,
                   int nmax,
                   int& bad_line,
                   int& held) {
  n = 0;
  bad_line = 0;
  held = 0;
  runtime::Channel in;
  // A directory is refused by the open; a FIFO is read like a file.
  if (!in.open_file(file, "r")) return ReadResult::kCannotOpen;
  int line_number = 0;
  while (n < nmax) {
    float xi = 0.0f;
    float yi = 0.0f;
    float ei = 0.0f;
    const PointStatus status = read_point(in, line_number, xi, yi, ei);
    if (status == PointStatus::kBad) {
      bad_line = line_number;
      return ReadResult::kBadLine;
    }
    if (status == PointStatus::kEnd) break;
    x[n] = xi;
    y[n] = yi;
    e[n] = ei;
    ++n;
  }
  held = n;
  // Points beyond the arrays are only counted, so that the caller can say how many were left
  // out. What follows them is not the plot's business: the count ends quietly at a line that
  // does not hold numbers, and at kMaxHeld points, so that a huge file costs little.
  if (n == nmax) {
    float xi = 0.0f;
    float yi = 0.0f;
    float ei = 0.0f;
    while (held < kMaxHeld && read_point(in, line_number, xi, yi, ei) == PointStatus::kOk) ++held;
  }
  return ReadResult::kOk;
}

void getargp(int i, int argc, const char* const argv[], runtime::Text<100>& text) {
  text.assign(i >= 1 && i < argc ? argv[i] : "");
}

}  // namespace mirax
