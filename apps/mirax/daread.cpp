// The data plotter's file reader and argument access.
#include "apps/mirax/daread.h"

#include "runtime/channel.h"
#include "runtime/layout.h"

namespace mirax {

// Each point is read from the lines after the previous read: first from one line, then, while
// that runs out of values, from one more line at a time. Counting the lines this way lets a line
// that does not hold numbers be named. The text gathered for one point is bounded like a line:
// lines of blanks add nothing to it, and a point spread over more than kMaxRecord characters is
// a bad line, as is a line longer than that.
ReadResult daread1(
    const std::string& file, float x[], float y[], float e[], int& n, int nmax, int& bad_line) {
  n = 0;
  bad_line = 0;
  runtime::Channel in;
  // A directory is refused by the open; a FIFO is read like a file.
  if (!in.open_file(file, "r")) return ReadResult::kCannotOpen;
  int line_number = 0;
  std::string line;
  while (n < nmax) {
    std::string text;
    runtime::ReadStatus status = runtime::ReadStatus::kEof;
    float xi = 0.0f;
    float yi = 0.0f;
    float ei = 0.0f;
    while (status == runtime::ReadStatus::kEof) {
      const runtime::LineStatus got = in.read_line(line);
      if (got == runtime::LineStatus::kEnd) break;
      ++line_number;
      if (got == runtime::LineStatus::kError || text.size() + line.size() > runtime::kMaxRecord) {
        status = runtime::ReadStatus::kError;
        break;
      }
      // A line of blanks adds no value: no need to read again.
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      text += line;
      text += '\n';
      runtime::Channel source;
      source.attach_source(text);
      status = runtime::read_list_args(source, &xi, &yi, &ei);
    }
    if (status == runtime::ReadStatus::kError) {
      bad_line = line_number;
      return ReadResult::kBadLine;
    }
    if (status != runtime::ReadStatus::kOk) break;  // the file ended inside this point
    x[n] = xi;
    y[n] = yi;
    e[n] = ei;
    ++n;
  }
  return ReadResult::kOk;
}

void getargp(int i, int argc, const char* const argv[], runtime::Text<100>& text) {
  text.assign(i >= 1 && i < argc ? argv[i] : "");
}

}  // namespace mirax
