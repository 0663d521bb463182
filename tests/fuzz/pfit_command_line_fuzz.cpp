// Fuzzes pfit's command line: the input, cut at its NUL bytes, is the argument list (the first
// byte also says whether pfit runs a session, as with -i). Whatever the arguments, the parser
// either refuses them with a message or leaves values within their bounds; the option
// values' own parsers are driven with the same words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/pfit/command_line.h"
#include "apps/pfit/option_values.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> words = {"pfit"};
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t nul = rest.find('\0', at);
    const std::size_t end = nul == std::string_view::npos ? rest.size() : nul;
    words.emplace_back(rest.substr(at, end - at));
    at = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  pfit::CommandLine c;
  c.session = (data[0] & 1) != 0;
  std::string error;
  if (!pfit::parse_command_line(static_cast<int>(words.size()), argv.data(), c, error)) {
    // One line, whatever the arguments hold.
    check(!error.empty());
    check(error.find('\n') == std::string::npos && error.find('\r') == std::string::npos);
  } else if (!c.help && !c.version) {
    check(c.columns.x >= 1 && c.columns.x <= pfit::kMaxColumn);
    check(c.columns.y >= 1 && c.columns.y <= pfit::kMaxColumn);
    check(c.columns.e >= 0 && c.columns.e <= pfit::kMaxColumn);
    check(c.bin >= 1 && c.jobs >= 1 && c.start_count >= 1);
  }

  for (const std::string& w : words) {
    pfit::Columns columns;
    std::string why;
    if (!pfit::parse_columns(w, columns, why)) {
      check(!why.empty());
    } else {
      check(columns.x >= 1 && columns.x <= pfit::kMaxColumn && columns.y >= 1 &&
            columns.y <= pfit::kMaxColumn && columns.e >= 0 && columns.e <= pfit::kMaxColumn);
    }
    int v = 0;
    if (pfit::parse_int(w, -5, 5, v)) check(v >= -5 && v <= 5);
  }
  return 0;
}
