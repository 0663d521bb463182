// Fuzzes the decoder of the window program's messages with a stream of frames as a client might
// send it: every frame it accepts is well formed and is written back byte for byte, and a frame it
// accepts is never refused, nor taken for whole, when only a part of it has arrived.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "plot/window_protocol.h"

namespace {

// A broken invariant stops the run so that libFuzzer keeps the input.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using plot::window::Decode;
  const std::span<const std::uint8_t> input(data, size);
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::span<const std::uint8_t> rest = input.subspan(pos);
    plot::window::Message m;
    std::size_t used = 0;
    std::string why;
    const Decode d = plot::window::decode_frame(rest, m, used, why);
    if (d != Decode::kMessage) {
      check(d == Decode::kNeedMore || !why.empty());
      break;
    }
    check(used >= plot::window::kHeader + 1 && used <= rest.size());
    check(used <= plot::window::kHeader + plot::window::kMaxFrame);
    check(plot::window::well_formed(m));
    std::vector<std::uint8_t> again;
    plot::window::append_frame(m, again);
    check(again.size() == used);
    for (std::size_t i = 0; i < used; ++i) check(again[i] == rest[i]);
    for (const std::size_t cut : {std::size_t{0}, std::size_t{3}, used / 2, used - 1}) {
      plot::window::Message part;
      std::size_t part_used = 0;
      check(plot::window::decode_frame(rest.first(cut), part, part_used, why) == Decode::kNeedMore);
    }
    pos += used;
  }
  return 0;
}
