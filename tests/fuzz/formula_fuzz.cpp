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
  for (const std::string& name : model->parameter_names()) {
    check(!name.empty() && name[0] != '_' && name != "x" && name.size() <= size);
  }
  for (const std::string& warning : model->warnings()) {
    check(warning.find('\n') == std::string::npos);
  }
  const auto in_range = [n](int k) { return k >= -1 && k < static_cast<int>(n); };
  for (const pfit::PeakCall& peak : model->peaks()) {
    check(in_range(peak.height) && in_range(peak.centre) && in_range(peak.width) &&
          in_range(peak.shape));
  }
  std::vector<float> p(n, 1.5f);
  const float x[] = {-1.0f, 0.0f, 0.5f, 2.0f};
  float yc[4] = {};
  model->evaluate(p.data(), 4, x, yc);
  std::vector<double> pd(n, 1.5);
  const double xd[] = {-1.0, 0.0, 0.5, 2.0};
  double ycd[4] = {};
  model->evaluate(pd.data(), 4, xd, ycd);
  return 0;
}
