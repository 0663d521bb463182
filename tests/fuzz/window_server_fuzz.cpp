// Fuzzes the window program's handling of what a greeted client sends: the frames in the input
// are decoded and carried out on the null device as the window program carries them out on its
// window. A message that keeps the library drawing for ever shows as a timeout of the run.
#include <cstddef>
#include <cstdint>
#include <span>

#include "apps/drawwin/window_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drawwin::handle_frames_on_null_device(std::span<const std::uint8_t>(data, size));
  return 0;
}
