// drawwin: the plot window program. Without arguments it opens the plot window of this display
// and serves it in the foreground; --close closes a running one. Plotting programs start it
// themselves (with --ready-fd) when they open a window device and none runs.
#include <cstdlib>
#include <string_view>

#include "apps/drawwin/window_server.h"
#include "runtime/channel.h"
#include "runtime/exit_status.h"
#include "runtime/layout.h"

int main(int argc, char* argv[]) {
  constexpr std::string_view kReady = "--ready-fd=";
  runtime::ignore_file_size_signal();
  if (argc == 1) return drawwin::serve(-1);
  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (arg == "--close") return drawwin::close_running();
    if (arg.substr(0, kReady.size()) == kReady) {
      char* end = nullptr;
      const long fd = std::strtol(argv[1] + kReady.size(), &end, 10);
      if (end != argv[1] + kReady.size() && *end == '\0' && fd >= 0 && fd < 1024) {
        return drawwin::serve(static_cast<int>(fd));
      }
    }
  }
  runtime::write_layout(runtime::kErrorUnit, "(' usage: drawwin [--close]')");
  runtime::flush_all();
  return 2;
}
