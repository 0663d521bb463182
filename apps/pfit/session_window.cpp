// The session's window on the plotting library's X window device, opened on the first redraw
// where DISPLAY names a display.
#include "apps/pfit/session_window.h"

#include <cstdlib>

#include "plot/pg.h"

namespace pfit {

SessionWindow::~SessionWindow() {
  if (device_ <= 0) return;
  const int previous = plot::pg::query_id();
  plot::pg::select(device_);
  plot::pg::close();
  if (previous > 0 && previous != device_) plot::pg::select(previous);
}

bool SessionWindow::available() {
  if (!tried_) {
    tried_ = true;
    const char* display = std::getenv("DISPLAY");
    // The library refuses the device (with its own one line) when no X server answers.
    if (display != nullptr && *display != '\0') {
      const int previous = plot::pg::query_id();
      const int id = plot::pg::open("pfit/XW");
      if (id > 0) {
        device_ = id;
        plot::pg::ask(false);
      }
      if (previous > 0) plot::pg::select(previous);
    }
  }
  return device_ > 0;
}

void SessionWindow::draw(const plot::FitPicture& pic) {
  if (!available()) return;
  const int previous = plot::pg::query_id();
  plot::pg::select(device_);
  plot::draw_fit_picture(pic);
  plot::pg::updt();
  if (previous > 0 && previous != device_) plot::pg::select(previous);
}

}  // namespace pfit
