// The session's window: the picture of the session's state redrawn on the screen, only where a
// display is there.
#pragma once

#include "plot/fit_picture.h"

namespace pfit {

class SessionWindow {
 public:
  SessionWindow() = default;
  ~SessionWindow();  // closes the window
  SessionWindow(const SessionWindow&) = delete;
  SessionWindow& operator=(const SessionWindow&) = delete;

  // True when DISPLAY names a display and the plotting library's X window could be opened on
  // it. Tried once, at the first call; without DISPLAY nothing is opened or drawn, ever.
  bool available();
  // Draws pic in the window, replacing what was there (nothing without a window).
  void draw(const plot::FitPicture& pic);

 private:
  bool tried_ = false;
  int device_ = 0;  // the window's device, 0: none
};

}  // namespace pfit
