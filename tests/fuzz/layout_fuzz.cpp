// Fuzzes the layout parser, writer and formatted reader: the first line of the input is a layout,
// written with a few values and read against the remaining lines.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/channel.h"
#include "runtime/layout.h"

namespace {

// A broken invariant stops the run so that libFuzzer keeps the input.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string_view layout = input.substr(0, end);
  const std::string_view lines =
      end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

  const runtime::Value values[] = {
      std::int32_t{42},
      -1.5f,
      1e-300,
      std::string_view("TEXT"),
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::infinity(),
      std::numeric_limits<std::int32_t>::min(),
      0.1f,
  };
  const std::size_t count = layout.size() % 9;
  const std::span<const runtime::Value> some(values, count);

  const bool valid = runtime::layout_error(layout).empty();
  const std::string bytes = runtime::format_layout(layout, some);
  check(valid || bytes.empty());
  std::string written;
  runtime::Channel out;
  out.attach_sink(&written);
  runtime::write_layout(out, layout, some);
  check(written == bytes);
  check(runtime::format_text(layout, some, 20).size() == 20);

  std::int32_t i = 0;
  float f = 0;
  double d = 0;
  char text[16] = {};
  const runtime::Target targets[] = {&i, &f, std::span<char>(text), &d};
  const std::span<const runtime::Target> wanted(targets, size % 5);
  const runtime::ReadStatus status = runtime::read_layout_text(lines, layout, wanted);
  check(valid || status == runtime::ReadStatus::kError);
  runtime::Channel in;
  in.attach_source(std::string(lines));
  // Every read takes at least one line, so the reads end with the input.
  for (int k = 0; k < 64; ++k) {
    if (runtime::read_layout(in, layout, wanted) == runtime::ReadStatus::kEof) break;
  }
  return 0;
}
