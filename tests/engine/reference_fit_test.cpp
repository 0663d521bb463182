// The engine's ftva05 against its readable form (tests/engine/reference_minimiser.h): every
// reference problem from both starts under each set of controls, one-variable and many-peak
// problems on both sides of the fixed-count instances, in float and in double, through ftva05
// and through its instance for any count at every count. The runs must
// evaluate the same points in the same order and end with the same bits in x, f, the result
// and the whole work space (Jacobian and inverse included).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/fixed_count.h"
#include "engine/generalised_inverse.h"
#include "engine/minimiser.h"
#include "engine/minimiser_kernels.h"
#include "tests/engine/nist_problems.h"
#include "tests/engine/reference_problem.h"
#include "tests/engine/reference_minimiser.h"

namespace fitpkg {
namespace {

// One fit set up as the fit driver sets it up: the variables scale the start values,
// p(k) = p0(k) x(k), and start at 1; the minimiser's accuracy is s0*acc*0.001.
template <class Real>
struct FitCase {
  std::string name;
  int m = 0;
  int n = 0;
  std::vector<Real> start;
  std::function<void(const Real* p, Real* f)> residuals;  // the m residuals at parameters p
  nist::FitOptions options;
};

// What one run leaves: every point evaluated, and the end.
template <class Real>
struct Trace {
  std::vector<Real> points;  // the n variables of each evaluation, one after another
  BasicVa05Result<Real> result;
  std::vector<Real> x, f, w;
};

template <class Real, class Minimiser>
Trace<Real> run(const FitCase<Real>& c, Minimiser minimiser) {
  Trace<Real> t;
  t.x.assign(static_cast<std::size_t>(c.n), Real(1));
  t.f.assign(static_cast<std::size_t>(c.m), Real(0));
  t.w.assign(static_cast<std::size_t>(va05_work_size(c.m, c.n)), Real(0));
  std::vector<Real> p(static_cast<std::size_t>(c.n));
  auto evaluate = [&](const Real* x, Real* f) {
    for (int k = 0; k < c.n; ++k) p[k] = c.start[k] * x[k];
    c.residuals(p.data(), f);
  };
  evaluate(t.x.data(), t.f.data());
  Real s0 = 0;
  for (Real v : t.f) s0 += v * v;
  const Real acc = s0 * static_cast<Real>(c.options.acc) * static_cast<Real>(0.001f);
  auto calfun = [&](int, int, Real f[], const Real x[]) {
    t.points.insert(t.points.end(), x, x + c.n);
    evaluate(x, f);
  };
  t.result = minimiser(c.m,
                       c.n,
                       t.f.data(),
                       t.x.data(),
                       static_cast<Real>(c.options.dstep),
                       static_cast<Real>(c.options.dmax),
                       acc,
                       c.options.maxcall,
                       std::span<Real>(t.w),
                       BasicResidualFn<Real>(calfun));
  return t;
}

template <class Real>
Trace<Real> run_engine(const FitCase<Real>& c) {
  return run(c,
             [](int m,
                int n,
                Real* f,
                Real* x,
                Real dstep,
                Real dmax,
                Real acc,
                int maxcall,
                std::span<Real> w,
                BasicResidualFn<Real> calfun) {
               int prlev = 0;
               return fitpkg::ftva05<Real>(
                   m, n, f, x, dstep, dmax, acc, maxcall, prlev, w, calfun, 16);
             });
}

// The instance for any count, which ftva05 takes above the largest fixed count, run at every
// count.
template <class Real>
Trace<Real> run_any_count(const FitCase<Real>& c) {
  return run(c,
             [](int m,
                int n,
                Real* f,
                Real* x,
                Real dstep,
                Real dmax,
                Real acc,
                int maxcall,
                std::span<Real> w,
                BasicResidualFn<Real> calfun) {
               int prlev = 0;
               return fitpkg::ftva05_any_count<Real>(
                   m, n, f, x, dstep, dmax, acc, maxcall, prlev, w, calfun, 16);
             });
}

template <class Real>
Trace<Real> run_reference(const FitCase<Real>& c) {
  return run(c,
             [](int m,
                int n,
                Real* f,
                Real* x,
                Real dstep,
                Real dmax,
                Real acc,
                int maxcall,
                std::span<Real> w,
                BasicResidualFn<Real> calfun) {
               return reference::ftva05<Real>(m, n, f, x, dstep, dmax, acc, maxcall, w, calfun);
             });
}

template <class Real>
bool same_bits(const std::vector<Real>& a, const std::vector<Real>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Real)) == 0;
}

template <class Real>
bool same_bits(Real a, Real b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The first evaluation at which the two runs differ, for the message.
template <class Real>
std::string first_difference(const Trace<Real>& a, const Trace<Real>& b, int n) {
  const std::size_t calls = std::min(a.points.size(), b.points.size()) / n;
  for (std::size_t k = 0; k < calls; ++k) {
    if (std::memcmp(&a.points[k * n], &b.points[k * n], n * sizeof(Real)) != 0) {
      return "the points differ at evaluation " + std::to_string(k + 1);
    }
  }
  return "the points agree for " + std::to_string(calls) + " evaluations";
}

template <class Real>
void expect_same_trace(const Trace<Real>& fast, const Trace<Real>& plain, const FitCase<Real>& c) {
  ASSERT_EQ(fast.result.ncall, plain.result.ncall) << first_difference(fast, plain, c.n);
  ASSERT_TRUE(same_bits(fast.points, plain.points)) << first_difference(fast, plain, c.n);
  EXPECT_EQ(fast.result.end, plain.result.end);
  EXPECT_EQ(fast.result.have_best, plain.result.have_best);
  EXPECT_EQ(fast.result.inverse_formed, plain.result.inverse_formed);
  EXPECT_TRUE(same_bits(fast.result.sbest, plain.result.sbest))
      << fast.result.sbest << " against " << plain.result.sbest;
  EXPECT_TRUE(same_bits(fast.x, plain.x));
  EXPECT_TRUE(same_bits(fast.f, plain.f));
  EXPECT_TRUE(same_bits(fast.w, plain.w));
}

// Both instances of the engine against the readable form.
template <class Real>
void expect_same_run(const FitCase<Real>& c) {
  SCOPED_TRACE(c.name);
  const Trace<Real> plain = run_reference(c);
  {
    SCOPED_TRACE("ftva05");
    expect_same_trace(run_engine(c), plain, c);
  }
  SCOPED_TRACE("the instance for any count");
  expect_same_trace(run_any_count(c), plain, c);
}

// The reference problems.
const nist::Problem& problem(const std::string& name) { return nist::reference_problem(name); }

constexpr const char* kProblems[] = {
    "Misra1a",  "Misra1b",  "Misra1c",  "Misra1d",  "Chwirut1", "Chwirut2", "DanWood",
    "Gauss1",   "Gauss2",   "Gauss3",   "BoxBOD",   "Eckerle4", "Rat42",    "Rat43",
    "MGH09",    "MGH10",    "MGH17",    "Thurber",  "Hahn1",    "Kirby2",   "Lanczos1",
    "Lanczos2", "Lanczos3", "Bennett5", "Roszman1", "ENSO"};

// The controls of the engine's accuracy table: the package's start-up values, a tight
// accuracy, and a tight accuracy with a finer difference step.
const nist::FitOptions kControls[] = {{0.01f, 100.0f, 0.01f, 2000},
                                      {0.01f, 100.0f, 1.0e-6f, 20000},
                                      {0.001f, 100.0f, 1.0e-6f, 20000}};

template <class Real>
FitCase<Real> problem_case(const nist::Problem& p, int start, int controls) {
  FitCase<Real> c;
  c.name = p.name + " start " + std::to_string(start) + " controls " + std::to_string(controls);
  c.m = p.m();
  c.n = p.n();
  for (float v : p.start(start)) c.start.push_back(static_cast<Real>(v));
  c.options = kControls[controls];
  const std::vector<Real>* xs;
  const std::vector<Real>* ys;
  if constexpr (std::is_same_v<Real, float>) {
    xs = &p.x;
    ys = &p.y;
  } else {
    xs = &p.x_double;
    ys = &p.y_double;
  }
  c.residuals = [&p, xs, ys](const Real* b, Real* f) {
    nist::model_values(p.model, b, p.m(), xs->data(), f);
    for (int j = 0; j < p.m(); ++j) f[j] -= (*ys)[j];
  };
  return c;
}

template <class Real>
void every_reference_problem() {
  for (const char* name : kProblems) {
    const nist::Problem& p = problem(name);
    for (int start : {1, 2}) {
      for (int controls = 0; controls < 3; ++controls) {
        expect_same_run(problem_case<Real>(p, start, controls));
      }
    }
  }
}

TEST(EngineAgainstReference, EveryReferenceProblemInFloat) { every_reference_problem<float>(); }
TEST(EngineAgainstReference, EveryReferenceProblemInDouble) { every_reference_problem<double>(); }

// Peaks on a sloping background: p(0) + p(1) t + sum over peaks of
// p(3k+2) exp(-0.5 ((t - p(3k+3)) / p(3k+4))^2), fitted to data made from other peaks with a
// little deterministic noise. Counts of 2 + 3 peaks parameters lie on both sides of the largest
// fixed count; odd point counts leave rows after the last whole block of rows.
template <class Real>
FitCase<Real> peaks_case(int peaks, int m, const nist::FitOptions& options) {
  FitCase<Real> c;
  c.n = 2 + 3 * peaks;
  c.m = m;
  c.name = std::to_string(peaks) + " peaks, " + std::to_string(m) + " points";
  c.options = options;
  const auto ts = std::make_shared<std::vector<Real>>();
  const auto ys = std::make_shared<std::vector<Real>>();
  auto model = [peaks](const Real* p, Real t) {
    Real y = p[0] + p[1] * t;
    for (int k = 0; k < peaks; ++k) {
      const Real u = (t - p[3 * k + 3]) / p[3 * k + 4];
      y += p[3 * k + 2] * std::exp(Real(-0.5) * u * u);
    }
    return y;
  };
  std::vector<Real> truth(static_cast<std::size_t>(c.n));
  truth[0] = Real(2);
  truth[1] = Real(0.01);
  c.start = truth;
  c.start[0] = Real(1.5);
  c.start[1] = Real(0.02);
  const Real span = Real(10 * peaks + 10);
  for (int k = 0; k < peaks; ++k) {
    truth[3 * k + 2] = Real(20 + 7 * (k % 3));
    truth[3 * k + 3] = Real(10 * k + 10);
    truth[3 * k + 4] = Real(1.5) + Real(0.25) * static_cast<Real>(k % 4);
    c.start[3 * k + 2] = truth[3 * k + 2] * Real(0.8);
    c.start[3 * k + 3] = truth[3 * k + 3] + Real(0.6);
    c.start[3 * k + 4] = truth[3 * k + 4] * Real(1.3);
  }
  unsigned h = 12345u;
  for (int j = 0; j < m; ++j) {
    const Real t = span * static_cast<Real>(j) / static_cast<Real>(m - 1);
    h = h * 1103515245u + 12345u;
    const Real noise = (static_cast<Real>((h >> 16) % 1001u) - Real(500)) * Real(0.001);
    ts->push_back(t);
    ys->push_back(model(truth.data(), t) + noise);
  }
  c.residuals = [ts, ys, model](const Real* p, Real* f) {
    for (std::size_t j = 0; j < ts->size(); ++j) f[j] = model(p, (*ts)[j]) - (*ys)[j];
  };
  return c;
}

template <class Real>
void peak_problems() {
  static_assert(kLargestFixedCount == 8, "the counts below straddle the largest fixed count");
  const nist::FitOptions tight{0.01f, 100.0f, 1.0e-6f, 4000};
  const nist::FitOptions short_run{0.01f, 100.0f, 1.0e-6f, 40};  // ends on the limit
  const nist::FitOptions package{0.01f, 100.0f, 0.01f, 2000};
  for (int peaks : {1, 2, 3, 4, 6, 10}) {
    for (int m : {97, 250}) {
      expect_same_run(peaks_case<Real>(peaks, m, tight));
    }
  }
  expect_same_run(peaks_case<Real>(4, 131, short_run));
  expect_same_run(peaks_case<Real>(6, 203, package));
  // Above the counts whose upkeep sums stay on the stack (kernels::kSumsOnStack).
  static_assert(2 + 3 * 22 > kernels::kSumsOnStack);
  expect_same_run(peaks_case<Real>(22, 301, {0.01f, 100.0f, 1.0e-6f, 400}));
}

TEST(EngineAgainstReference, PeakProblemsOfFiveToSixtyEightVariablesInFloat) {
  peak_problems<float>();
}
TEST(EngineAgainstReference, PeakProblemsOfFiveToSixtyEightVariablesInDouble) {
  peak_problems<double>();
}

// One variable, and problems as small as the method allows (m = n + 1): the row counts below a
// block of rows.
template <class Real>
void smallest_problems() {
  for (int n : {1, 2, 3, 5, 9}) {
    FitCase<Real> c;
    c.n = n;
    c.m = n + 1;
    c.name = "polynomial of " + std::to_string(n) + " terms";
    c.options = {0.01f, 100.0f, 1.0e-6f, 500};
    c.start.assign(static_cast<std::size_t>(n), Real(1));
    const int m = c.m;
    c.residuals = [n, m](const Real* p, Real* f) {
      for (int j = 0; j < m; ++j) {
        const Real t = static_cast<Real>(j) * Real(0.5);
        Real y = Real(0);
        for (int k = n - 1; k >= 0; --k) y = y * t + p[k];
        f[j] = y - std::exp(t) - Real(0.1) * t * t;
      }
    };
    expect_same_run(c);
  }
}

TEST(EngineAgainstReference, SmallestProblemsInFloat) { smallest_problems<float>(); }
TEST(EngineAgainstReference, SmallestProblemsInDouble) { smallest_problems<double>(); }

// The engine's generalised inverse against the readable one, on the transposed Jacobians of a
// few shapes, with pivoting exercised by rows of unequal size.
template <class Real>
void inverse_shapes() {
  for (int rows : {1, 2, 3, 4, 5, 7, 8, 9, 14, 20}) {
    for (int extra : {0, 1, 5, 33}) {
      const int cols = rows + extra;
      std::vector<Real> a(static_cast<std::size_t>(rows * cols));
      unsigned h = static_cast<unsigned>(rows * 131 + cols);
      for (Real& v : a) {
        h = h * 1103515245u + 12345u;
        v = static_cast<Real>(static_cast<int>((h >> 8) % 2001u) - 1000) * Real(0.001);
      }
      for (int j = 0; j < cols; ++j) a[static_cast<std::size_t>(j * rows + j % rows)] += Real(3);
      std::vector<Real> b = a;
      std::vector<Real> wa(static_cast<std::size_t>(2 * rows + cols));
      std::vector<Real> wb = wa;
      fitpkg::ftmb11(rows, cols, a.data(), rows, wa.data());
      reference::ftmb11(rows, cols, b.data(), rows, wb.data());
      EXPECT_TRUE(same_bits(a, b)) << rows << " x " << cols;
      EXPECT_TRUE(same_bits(wa, wb)) << rows << " x " << cols;
    }
  }
}

TEST(EngineAgainstReference, GeneralisedInverseInFloatAndDouble) {
  inverse_shapes<float>();
  inverse_shapes<double>();
}

}  // namespace
}  // namespace fitpkg
