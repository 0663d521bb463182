// drawwin: the plot window program. Without arguments it opens the plot window of this display
// and serves it in the foreground; --close closes a running one. Plotting programs start it
// themselves (with --ready-fd) when they open a window device and none runs.
// --greeting-timeout=MS sets how long a connection may stay without greeting.
#include <cstdlib>
#include <optional>
#include <string_view>

#include "apps/drawwin/window_server.h"
#include "runtime/channel.h"
#include "runtime/exit_status.h"
#include "runtime/layout.h"

namespace {

// The number after `prefix` in arg, when arg is prefix and a number in [0, limit).
std::optional<long> number_after(std::string_view arg, std::string_view prefix, long limit) {
  if (arg.substr(0, prefix.size()) != prefix || arg.size() == prefix.size()) return std::nullopt;
  const std::string value(arg.substr(prefix.size()));
  char* end = nullptr;
  const long v = std::strtol(value.c_str(), &end, 10);
  if (*end != '\0' || v < 0 || v >= limit) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char* argv[]) {
  runtime::ignore_file_size_signal();
  int greeting_timeout_ms = drawwin::kGreetingTimeoutMs;
  int ready_fd = -1;
  bool close = false;
  bool usage = false;
  for (int i = 1; i < argc && !usage; ++i) {
    const std::string_view arg = argv[i];
    if (const auto ms = number_after(arg, "--greeting-timeout=", 3600000); ms && *ms > 0) {
      greeting_timeout_ms = static_cast<int>(*ms);
    } else if (const auto fd = number_after(arg, "--ready-fd=", 1024); fd && ready_fd < 0) {
      ready_fd = static_cast<int>(*fd);
    } else if (arg == "--close") {
      close = true;
    } else {
      usage = true;
    }
  }
  if (!usage && !(close && ready_fd >= 0)) {
    return close ? drawwin::close_running() : drawwin::serve(ready_fd, greeting_timeout_ms);
  }
  runtime::write_layout(runtime::kErrorUnit,
                        "(' usage: drawwin [--close] [--greeting-timeout=MS]')");
  runtime::flush_all();
  return 2;
}
