// drawhost: makes sure the plot window of this display exists. It joins the running window
// program, or starts a new one when none runs, and ends at once with no output: status 0 when
// the window is there, 1 when it could not be started.
#include <string>

#include "plot/window_client.h"
#include "runtime/exit_status.h"

int main() {
  runtime::ignore_file_size_signal();
  int nwin = 0;
  std::string title;
  plot::window::gwjoin(nwin, 0, 0, 1, title);
  if (nwin == 0) plot::window::gwopen(nwin, 1);
  return nwin != 0 ? 0 : 1;
}
