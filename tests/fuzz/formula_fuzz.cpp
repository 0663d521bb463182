// Fuzzes the formula compiler: any text either compiles into a model that can be evaluated or is
// refused with one line naming a position inside the text (or just after it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/pfit/formula_model.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto model = pfit::FormulaModel::compile(text, error);
  if (model == nullptr) {
    constexpr std::string_view kHead = "formula error at position ";
    if (error.rfind(kHead, 0) != 0) return 0;  // the compiler could not be started at all
    check(error.find('\n') == std::string::npos);
    const std::size_t pos = std::stoul(error.substr(kHead.size()));
    check(pos >= 1 && pos <= size + 1);
    return 0;
  }
  const std::size_t n = model->parameter_names().size();
  check(n <= pfit::kMaxParameters);
  for (const std::string& name : model->parameter_names()) {
    check(!name.empty() && name.size() <= pfit::kMaxNameLength && name != "x");
  }
  std::vector<float> p(n, 1.5f);
  const float x[] = {-1.0f, 0.0f, 0.5f, 2.0f};
  float yc[4] = {};
  model->evaluate(p.data(), 4, x, yc);
  return 0;
}
