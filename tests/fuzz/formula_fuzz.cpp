// Fuzzes the formula compiler: any text compiles into a model that can be evaluated, its Jacobian
// agreeing with central differences, or is refused with one line naming a position in the text.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "apps/pfit/formula_model.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool moderate(double v) { return std::isfinite(v) && std::fabs(v) < 1e100; }

constexpr int kPoints = 3;
constexpr double kX[kPoints] = {-1.0, 0.5, 2.0};

// The model values of the loops of values and derivatives at p.
std::vector<double> values_at(const pfit::FormulaModel& m, const std::vector<double>& p) {
  std::vector<double> yc(kPoints), jac(kPoints * p.size());
  m.evaluate_jacobian(p.data(), kPoints, kX, yc.data(), jac.data());
  return yc;
}

// Each symbolic column at p against central differences of the same loop's model values (not of
// evaluate's, whose arithmetic GiNaC may have rearranged: (x + 1e17) - 1e17 is x there). The
// noise of a value is measured, not assumed: how much it moves when every parameter moves by
// 1e-13 of itself (at least its rounding, subnormal values included); where a small term was
// added to a large one that is later taken away, a value moves by the rounding of the large one.
// A point is skipped where a value is not finite or huge, where the steps h and 4h leave the
// value unchanged, and where the differences do not resolve the derivative: those of the two
// steps differ by more than 1% (exp(-1e17*(b - c)) near b = c), or the noise over h is more
// than 1% of them. Elsewhere a derivative must agree to 1e-4, the spread of the two steps and
// 1e-9 of the values' scale.
void check_jacobian(const pfit::FormulaModel& m, const std::vector<double>& p) {
  const std::size_t n = p.size();
  std::vector<double> yc(kPoints), jac(kPoints * n);
  m.evaluate_jacobian(p.data(), kPoints, kX, yc.data(), jac.data());
  std::vector<double> same(n), opposite(n);
  for (std::size_t k = 0; k < n; ++k) {
    same[k] = p[k] * (1 + 1e-13);
    opposite[k] = p[k] * (k % 2 == 0 ? 1 + 1e-13 : 1 - 1e-13);
  }
  const std::vector<double> moved = values_at(m, same), turned = values_at(m, opposite);
  const std::vector<int>& diff = m.difference_parameters();
  for (std::size_t k = 0; k < n; ++k) {
    if (std::find(diff.begin(), diff.end(), static_cast<int>(k)) != diff.end()) continue;
    const double h = 1e-5 * std::fabs(p[k]);
    std::vector<double> q = p;
    auto at = [&](double step) {
      q[k] = p[k] + step;
      return values_at(m, q);
    };
    const std::vector<double> up = at(h), down = at(-h), up4 = at(4 * h), down4 = at(-4 * h);
    for (int j = 0; j < kPoints; ++j) {
      const double got = jac[k * kPoints + static_cast<std::size_t>(j)];
      const double f[] = {yc[j], up[j], down[j], up4[j], down4[j], moved[j], turned[j]};
      if (!std::all_of(std::begin(f), std::end(f), moderate) || !moderate(got)) continue;
      if (up[j] == down[j] && up4[j] == down4[j]) continue;
      const double d1 = (up[j] - down[j]) / (2 * h);
      const double d4 = (up4[j] - down4[j]) / (8 * h);
      double largest = 0.0;
      for (const double v : f) largest = std::max(largest, std::fabs(v));
      const double noise = std::max({std::fabs(moved[j] - yc[j]),
                                     std::fabs(turned[j] - yc[j]),
                                     std::numeric_limits<double>::epsilon() * largest,
                                     4 * std::numeric_limits<double>::denorm_min()});
      const double rounding = 100 * noise / h;
      const double spread = std::fabs(d1 - d4);
      const double resolved = 1e-2 * std::max(std::fabs(d1), std::fabs(d4));
      if (spread > resolved || rounding > resolved) continue;
      // The symbolic column may cancel large terms of its own (values of 1e-11 left from terms
      // of order 1): an absolute 1e-9 of the scale of the values allows for that, far below
      // what a wrong derivative gives.
      const double tolerance = 1e-4 * std::max(std::fabs(got), std::fabs(d1)) + 2 * spread +
                               rounding + 1e-9 * std::max(1.0, largest);
      check(std::fabs(got - d1) <= tolerance);
    }
  }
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

  // The difference columns: increasing parameters, all of them without derivatives.
  const std::vector<int>& diff = model->difference_parameters();
  check(std::is_sorted(diff.begin(), diff.end()) &&
        std::adjacent_find(diff.begin(), diff.end()) == diff.end());
  for (const int k : diff) check(k >= 0 && k < static_cast<int>(n));
  check(model->has_jacobian() || diff.size() == n);
  check(model->has_jacobian() != model->jacobian_source().empty());
  if (!model->has_jacobian() || n > 64) return 0;
  // The loop's model value comes from GiNaC's rearranged form, which may overflow where the
  // formula as written does not (exp(-(p-b)^-5*4) at p = b): only its shape is checked here.
  std::vector<double> yj(4), jac(4 * n);
  model->evaluate_jacobian(pd.data(), 4, xd, yj.data(), jac.data());
  check_jacobian(*model, pd);
  std::vector<double> varied(n);
  for (std::size_t k = 0; k < n; ++k) varied[k] = 0.6 + 0.35 * static_cast<double>(k % 4);
  check_jacobian(*model, varied);
  return 0;
}
