// Engine benchmark: the work of ftva05 itself per residual evaluation, against the number of
// variables, in float and in double. The fits are peaks on a sloping background (2 + 3 peaks
// variables) at a fixed number of points, run as the fit driver runs them; the time spent in
// the residual function is measured apart and taken out, so what is left is the minimiser's
// own upkeep of Jacobian, inverse and steps. ftva05 runs counts up to 8 through instances for
// each count and larger ones through its instance for any count; at 5 and 8 variables both are
// timed ("fixed" and "any"), side by side in rounds, so the two can be compared on the same fit.
//
// Usage: engine_bench [points, default 1000] [seconds of timing per row, default 0.3]
//                     [variables: only the rows of that count]
//
// Per row: variables n, evaluations of one fit, the engine's nanoseconds per evaluation, the
// same divided by m n (the size of J), and the share of the residual function in the time.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/fixed_count.h"
#include "engine/minimiser.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Real>
struct PeakFit {
  int peaks = 0;
  int m = 0;
  int n = 0;
  std::vector<Real> t, y, start, p, x, f, w;
  double residual_seconds = 0.0;

  PeakFit(int peaks_, int m_) : peaks(peaks_), m(m_), n(2 + 3 * peaks_) {
    std::vector<Real> truth(static_cast<std::size_t>(n));
    truth[0] = Real(2);
    truth[1] = Real(0.01);
    start = truth;
    start[0] = Real(1.5);
    start[1] = Real(0.02);
    for (int k = 0; k < peaks; ++k) {
      truth[3 * k + 2] = Real(20 + 7 * (k % 3));
      truth[3 * k + 3] = Real(10 * k + 10);
      truth[3 * k + 4] = Real(1.5) + Real(0.25) * static_cast<Real>(k % 4);
      start[3 * k + 2] = truth[3 * k + 2] * Real(0.8);
      start[3 * k + 3] = truth[3 * k + 3] + Real(0.6);
      start[3 * k + 4] = truth[3 * k + 4] * Real(1.3);
    }
    const Real span = Real(10 * peaks + 10);
    unsigned h = 12345u;
    for (int j = 0; j < m; ++j) {
      const Real tj = span * static_cast<Real>(j) / static_cast<Real>(m - 1);
      h = h * 1103515245u + 12345u;
      const Real noise = (static_cast<Real>((h >> 16) % 1001u) - Real(500)) * Real(0.001);
      t.push_back(tj);
      y.push_back(model(truth.data(), tj) + noise);
    }
    p.resize(static_cast<std::size_t>(n));
    x.resize(static_cast<std::size_t>(n));
    f.resize(static_cast<std::size_t>(m));
    w.resize(static_cast<std::size_t>(fitpkg::va05_work_size(m, n)));
  }

  Real model(const Real* b, Real tj) const {
    Real v = b[0] + b[1] * tj;
    for (int k = 0; k < peaks; ++k) {
      const Real u = (tj - b[3 * k + 3]) / b[3 * k + 4];
      v += b[3 * k + 2] * std::exp(Real(-0.5) * u * u);
    }
    return v;
  }

  void evaluate(const Real* xv, Real* fv) {
    for (int k = 0; k < n; ++k) p[k] = start[k] * xv[k];
    for (int j = 0; j < m; ++j) fv[j] = model(p.data(), t[j]) - y[j];
  }

  // One fit, by ftva05 or by its instance for any count; returns its evaluations. The
  // residual function's own time adds to residual_seconds.
  int fit(bool any_count) {
    for (Real& v : x) v = Real(1);
    evaluate(x.data(), f.data());
    Real s0 = 0;
    for (Real v : f) s0 += v * v;
    auto calfun = [this](int, int, Real fv[], const Real xv[]) {
      const auto t0 = Clock::now();
      evaluate(xv, fv);
      residual_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    int prlev = 0;
    const auto minimiser = any_count ? &fitpkg::ftva05_any_count<Real> : &fitpkg::ftva05<Real>;
    const auto r = minimiser(m,
                             n,
                             f.data(),
                             x.data(),
                             Real(0.01),
                             Real(100),
                             s0 * Real(1.0e-9),
                             4000,
                             prlev,
                             w,
                             calfun,
                             16,
                             nullptr);
    return r.ncall;
  }
};

// The time of one instance, gathered over the rounds of a row.
struct Timing {
  double seconds = 0.0;
  double residual_seconds = 0.0;
  long evaluations = 0;
};

constexpr int kRounds = 10;

template <class Real>
void row(const char* type, int peaks, int m, double window, int only) {
  PeakFit<Real> fit(peaks, m);
  if (only > 0 && fit.n != only) return;
  const bool has_fixed = fit.n <= fitpkg::kLargestFixedCount;
  const int calls = fit.fit(false);
  if (fit.fit(true) != calls) std::printf("the instances disagree on %d variables\n", fit.n);
  Timing timing[2];  // ftva05, the instance for any count
  for (int round = 0; round < kRounds; ++round) {
    for (int any = has_fixed ? 0 : 1; any < 2; ++any) {
      Timing& t = timing[any];
      fit.residual_seconds = 0.0;
      const auto t0 = Clock::now();
      double spent = 0.0;
      while (spent < window / kRounds) {
        t.evaluations += fit.fit(any == 1);
        spent = std::chrono::duration<double>(Clock::now() - t0).count();
      }
      t.seconds += spent;
      t.residual_seconds += fit.residual_seconds;
    }
  }
  for (int any = has_fixed ? 0 : 1; any < 2; ++any) {
    const Timing& t = timing[any];
    const double engine_ns =
        (t.seconds - t.residual_seconds) * 1e9 / static_cast<double>(t.evaluations);
    std::printf("%-6s %-5s %3d %6d %8d %12.0f %10.3f %8.1f%%\n",
                type,
                any == 1 ? "any" : "fixed",
                fit.n,
                m,
                calls,
                engine_ns,
                engine_ns / (static_cast<double>(m) * fit.n),
                100.0 * t.residual_seconds / t.seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int m = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double window = argc > 2 ? std::atof(argv[2]) : 0.3;
  const int only = argc > 3 ? std::atoi(argv[3]) : 0;
  std::printf("%-6s %-5s %3s %6s %8s %12s %10s %9s\n",
              "type",
              "inst",
              "n",
              "m",
              "evals",
              "engine ns/ev",
              "ns/(m n)",
              "residual");
  for (int peaks : {1, 2, 3, 4, 6, 10}) row<float>("float", peaks, m, window, only);
  for (int peaks : {1, 2, 3, 4, 6, 10}) row<double>("double", peaks, m, window, only);
  return 0;
}
