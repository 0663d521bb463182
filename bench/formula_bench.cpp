// Formula benchmark: pfit's formula model against krel's compiled model on the example peak on a
// sloping background, gauss(x,h,c,s) + a + b*x. For 100 and 2100 points it prints the time of
// one model evaluation (model values and residuals, as the fit calls them) and of one whole fit
// by ftva05 from the same start, with the evaluations and the sum of squares each fit ends with.
// Last, at 2100 points, the formula's exact Jacobian against the 2*5 + 1 model evaluations of
// central differences.
//
// Usage: formula_bench [seconds of timing per figure, default 1]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "apps/krel/krel_program.h"
#include "apps/pfit/formula_model.h"
#include "fitpkg/velmor.h"
#include "engine/minimiser.h"
#include "runtime/layout.h"

namespace {

constexpr int kOut = runtime::kConsoleOut;
double timing_window = 1.0;

// Times of one call of `a` and of `b` in microseconds, measured in turns: the window is cut into
// ten parts, each part times a and then b with as many calls as fill half of it (at least 3),
// and the fastest part of each counts. Taking turns puts both under the same load of a shared
// machine; the fastest part is the one least disturbed by it.
template <class A, class B>
std::pair<double, double> time_in_turns(A&& a, B&& b) {
  using Clock = std::chrono::steady_clock;
  auto mean_time = [](auto& work, double window) {
    long reps = 0;
    const Clock::time_point t0 = Clock::now();
    double elapsed = 0.0;
    do {
      work();
      ++reps;
      elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (elapsed < window || reps < 3);
    return elapsed / static_cast<double>(reps) * 1e6;
  };
  a();
  b();
  constexpr int kParts = 10;
  double best_a = 0.0, best_b = 0.0;
  for (int part = 0; part < kParts; ++part) {
    const double ta = mean_time(a, timing_window / (2 * kParts));
    const double tb = mean_time(b, timing_window / (2 * kParts));
    best_a = part == 0 ? ta : std::min(best_a, ta);
    best_b = part == 0 ? tb : std::min(best_b, tb);
  }
  return {best_a, best_b};
}

// The example peak at m points over x in [-2, 2.2] with fixed pseudo-random noise of unit
// standard deviation (centre 0.3, sigma 0.4, flat 10, slope 2, height 100), no errors.
struct Data {
  std::vector<float> x, y, e;
};
Data make_peak(int m) {
  Data d;
  std::uint32_t state = 12345u;
  auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0;
  };
  for (int j = 0; j < m; ++j) {
    const double x = -2.0 + 4.2 * j / (m - 1);
    const double t = (x - 0.3) / 0.4;
    const double noise = (uniform() + uniform() + uniform() + uniform() - 2.0) * std::sqrt(3.0);
    d.x.push_back(static_cast<float>(x));
    d.y.push_back(static_cast<float>(100.0 * std::exp(-0.5 * t * t) + 10.0 + 2.0 * x + noise));
    d.e.push_back(0.0f);
  }
  return d;
}

// A model with its start values, in its own parameter order.
// The formula as a model of the package: yc from the formula, f = (yc - y)/e where e is not 0,
// else f = yc - y.
const pfit::FormulaModel* g_formula = nullptr;
void formula_residuals(int /*npar*/,
                       const float p[],
                       int n,
                       const float x[],
                       const float y[],
                       const float e[],
                       float yc[],
                       float f[]) {
  g_formula->evaluate(p, n, x, yc);
  for (int i = 0; i < n; ++i) {
    const float d = yc[i] - y[i];  // y and f may be the same array
    f[i] = e[i] != 0.0f ? d / e[i] : d;
  }
}

struct Contender {
  const char* name;
  fitpkg::Model model;
  std::vector<float> start;
};

struct FitResult {
  int ncall = 0;
  float ssq = 0.0f;
};

// One fit as the fit driver sets it up with every step 1: variables scale the start values and
// start at 1; the package's start-up controls; at most 1000 evaluations.
FitResult fit(const Contender& c, const Data& d, std::vector<float>& work) {
  const int m = static_cast<int>(d.x.size());
  const int n = static_cast<int>(c.start.size());
  std::vector<float> xvar(c.start.size(), 1.0f), p(c.start.size()), yc(d.x.size()), f(d.x.size());
  auto evaluate = [&](const float v[], float out[]) {
    for (int k = 0; k < n; ++k) p[k] = c.start[k] * v[k];
    c.model(n, p.data(), m, d.x.data(), d.y.data(), d.e.data(), yc.data(), out);
  };
  evaluate(xvar.data(), f.data());
  float s0 = 0.0f;
  for (const float v : f) s0 += v * v;
  auto calfun = [&](int, int, float out[], const float v[]) { evaluate(v, out); };
  int prlev = 0;
  const fitpkg::Va05Result r = fitpkg::ftva05(m,
                                              n,
                                              f.data(),
                                              xvar.data(),
                                              0.01f,
                                              100.0f,
                                              s0 * 0.01f * 0.001f,
                                              1000,
                                              prlev,
                                              work,
                                              calfun,
                                              kOut);
  return {r.ncall + 1, r.sbest};
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1) timing_window = std::atof(argv[1]);
  struct {
    std::string formula;
  } options{"gauss(x,h,c,s) + a + b*x"};
  std::string error;
  const auto formula = pfit::FormulaModel::compile(options.formula, error);
  g_formula = formula.get();
  if (!formula) {
    runtime::write_layout(runtime::kErrorUnit, "(' formula_bench: ',A)", error);
    return 1;
  }
  // The same start for both: krel's order is centre, sigma, flat, slope, height; the formula's
  // is h, c, s, a, b.
  const Contender compiled{"krel compiled", krel::gauss, {0.1f, 0.6f, 8.0f, 1.0f, 80.0f}};
  const Contender lua{"pfit formula", formula_residuals, {80.0f, 0.1f, 0.6f, 8.0f, 1.0f}};

  runtime::write_layout(kOut, "(' model: gauss(x,h,c,s) + a + b*x; times in microseconds')");
  runtime::write_layout(
      kOut, "(' points  model           evaluation   ratio    whole fit   ratio  evals  ssq')");
  for (const int m : {100, 2100}) {
    const Data d = make_peak(m);
    std::vector<float> work(static_cast<std::size_t>(fitpkg::va05_work_size(m, 5)));
    std::vector<float> yc(d.x.size()), f(d.x.size());
    auto evaluation = [&](const Contender& c) {
      return [&] {
        c.model(5, c.start.data(), m, d.x.data(), d.y.data(), d.e.data(), yc.data(), f.data());
      };
    };
    FitResult fit_compiled, fit_lua;
    const auto [eval_compiled, eval_lua] = time_in_turns(evaluation(compiled), evaluation(lua));
    const auto [whole_compiled, whole_lua] = time_in_turns(
        [&] { fit_compiled = fit(compiled, d, work); }, [&] { fit_lua = fit(lua, d, work); });
    const struct {
      const Contender& c;
      double eval, whole;
      const FitResult& r;
    } rows[] = {{compiled, eval_compiled, whole_compiled, fit_compiled},
                {lua, eval_lua, whole_lua, fit_lua}};
    for (const auto& row : rows) {
      runtime::write_layout(kOut,
                            "(I7,2X,A15,F11.2,F8.2,F13.1,F8.2,I7,G12.5)",
                            m,
                            row.c.name,
                            row.eval,
                            row.eval / eval_compiled,
                            row.whole,
                            row.whole / whole_compiled,
                            row.r.ncall,
                            row.r.ssq);
    }
  }
  // The formula's exact Jacobian in double precision, as the fit core calls it, against the
  // central differences it replaces: one call of evaluate_jacobian against 2*npar + 1 calls of
  // evaluate at the same parameters.
  {
    const auto model = pfit::FormulaModel::compile(options.formula, error);
    if (!model || !model->has_jacobian()) {
      runtime::write_layout(runtime::kErrorUnit, "(' formula_bench: no Jacobian')");
      return 1;
    }
    constexpr int kPoints = 2100, kParameters = 5;
    const Data d = make_peak(kPoints);
    const std::vector<double> x(d.x.begin(), d.x.end()), p = {80.0, 0.1, 0.6, 8.0, 1.0};
    std::vector<double> yc(kPoints), jac(kPoints * kParameters);
    const auto [exact, differences] = time_in_turns(
        [&] { model->evaluate_jacobian(p.data(), kPoints, x.data(), yc.data(), jac.data()); },
        [&] {
          for (int k = 0; k < 2 * kParameters + 1; ++k) {
            model->evaluate(p.data(), kPoints, x.data(), yc.data());
          }
        });
    runtime::write_layout(kOut,
                          "(' Jacobian at',I5,' points: exact',F9.2,', by differences (',I2,"
                          "' evaluations)',F9.2,', ratio',F6.2)",
                          kPoints,
                          exact,
                          2 * kParameters + 1,
                          differences,
                          differences / exact);
  }
  return 0;
}
