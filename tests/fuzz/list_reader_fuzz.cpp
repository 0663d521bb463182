// Fuzzes the free-form reader: after a first byte that chooses the variables of each read, the
// input is read as a text variable and as a file, read after read until it ends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel.h"
#include "runtime/layout.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned shape = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::array<std::int32_t, 8> ints{};
  std::array<float, 8> floats{};
  std::array<double, 8> doubles{};
  std::array<std::array<char, 6>, 8> texts{};
  std::vector<runtime::Target> targets;
  const std::size_t n = 1 + (shape & 7u);
  for (std::size_t k = 0; k < n; ++k) {
    switch (((shape >> 3) + k) % 4) {
      case 0:
        targets.emplace_back(&ints[k]);
        break;
      case 1:
        targets.emplace_back(&floats[k]);
        break;
      case 2:
        targets.emplace_back(&doubles[k]);
        break;
      default:
        targets.emplace_back(std::span<char>(texts[k]));
        break;
    }
  }

  runtime::read_list_text(input, targets);

  runtime::Channel in;
  in.attach_source(std::string(input));
  for (int k = 0; k < 256; ++k) {
    std::size_t consumed = 0;
    const runtime::ReadStatus status = runtime::read_list(in, targets, consumed);
    check(consumed <= n);
    if (status == runtime::ReadStatus::kEof) break;
  }
  runtime::Channel again;
  again.attach_source(std::string(input));
  runtime::read_layout(again, "*", targets);
  return 0;
}
