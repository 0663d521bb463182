// Page start, screen clearing before text output, and the cursor loop that marks positions.
#include "plot/page.h"

#include <string>

#include "fitpkg/state/fit_state.h"
#include "plot/pg.h"
#include "runtime/channel.h"
#include "runtime/layout.h"

namespace plot {

namespace {
constexpr int kCursorMarker = 8;  // circled plus
constexpr int kLabelLength = 28;  // " X,Y" and two 12-column numbers
}  // namespace

// A new page without the library's "next page" prompt: a window is cleared, a hardcopy unit
// moves to its next panel or page.
void erase() {
  pg::ask(false);
  pg::page();
}

// Where plot and text share one screen (a terminal-kind device), the screen is cleared before
// text is written; the intermediate plots of a fit are then wanted again.
void terase() {
  fitpkg::FitState& st = fitpkg::fit_state();
  if (st.tekenv.tekscr == 0) return;
  erase();
  st.flags.noplot = 0;
}

// The cursor loop over the current viewport and window. Each left button, "a" or space marks the
// position with marker 8 and its coordinates in colour index 1 (the colour in force is restored)
// and remembers it in the first 100 slots of the cursor marks; any other key ends the loop, and
// so does a device without a cursor, at its first request.
void poscur() {
  runtime::write_layout(runtime::kConsoleOut,
                        "(' LEFT MOUSE OR TYPE SPACE FOR X,Y OR RETURN TO CONTINUE')");
  // The prompt must be on the console before the request blocks.
  runtime::unit(runtime::kConsoleOut).flush();

  float vx1 = 0.0f;
  float vx2 = 0.0f;
  float vy1 = 0.0f;
  float vy2 = 0.0f;
  pg::qvp(0, vx1, vx2, vy1, vy2);
  // The start position takes the viewport's normalized midpoints as world coordinates.
  float x = 0.5f * (vx1 + vx2);
  float y = 0.5f * (vy1 + vy2);

  fitpkg::Cursorc& marks = fitpkg::fit_state().cursorc;
  for (;;) {
    char ch = ' ';
    if (!pg::curs(x, y, ch)) return;
    if (ch != ' ' && ch != 'A' && ch != 'a') return;

    int ci = 1;
    pg::qci(ci);
    pg::sci(1);
    pg::point(1, &x, &y, kCursorMarker);
    const std::string label = runtime::format_text_args(kLabelLength, "(' X,Y',2G12.4)", x, y);
    pg::text(x, y, label);
    pg::sci(ci);

    if (marks.ncur < static_cast<int>(marks.xcur.size())) {
      marks.xcur[static_cast<std::size_t>(marks.ncur)] = x;
      marks.ycur[static_cast<std::size_t>(marks.ncur)] = y;
      ++marks.ncur;
    }
  }
}

}  // namespace plot
