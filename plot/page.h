// Page start, screen clearing, the cursor loop and the site emblem.
#pragma once

namespace plot {

// Starts a new page without the library's page prompt.
void erase();
// Clears the screen before text output, only on a terminal-kind screen (and then clears noplot).
void terase();
// The cursor loop: marks, labels and remembers positions until RETURN or another key.
void poscur();
// The site emblem in a square equal-scale window from (0,0) to (size,size); iframe 1 adds the
// enclosing circle.
void pubess(float size, int iframe);

}  // namespace plot
