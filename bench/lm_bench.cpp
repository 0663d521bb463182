// Levenberg-Marquardt bench: cminpack's lmder, GSL's gsl_multifit_nlinear (trust region, LM)
// and Ceres Solver (LM, dense QR), all with exact Jacobians, against the fit core's own fits, on
// small peaks (overhead per fit), wide multi-peak fits (51 and 121 parameters) and the reference
// problems with certified results (digits).
//
// Usage: lm_bench [data directory holding nist/*.dat] [seconds of timing per row, default 0.2]
//                 [only: peaks | wide | nist | a problem name | all] [only this solver]
//
// Every solver fits the unweighted residuals f = yc - y of the same model functions, which write
// the model values and, when asked, the Jacobian d yc_j / d b_k (the reference problems' models
// by dual numbers, tests/fitcore/nist_jacobians.h; the peaks by hand). Times are CPU time of this
// thread per fit, the mean over repeated fits in rounds with the solvers side by side; every
// solver's work space (and Ceres's problem) is made inside the timed fit, as a fit core would
// make it once per fit. Ceres is measured when the build found it (LM_BENCH_CERES).
#include <cminpack.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fitcore/fit.h"
#include "tests/engine/nist_problems.h"
#include "tests/fitcore/nist_jacobians.h"

#ifdef LM_BENCH_CERES
#include <ceres/ceres.h>
#endif

static_assert(std::is_same_v<__cminpack_real__, double>);

namespace {

namespace nist = fitpkg::nist;

// ---------------------------------------------------------------------------------------------
// Problems.

// Writes yc[0..m-1] and, when jac is not null, jac[k*m + j] = d yc_j / d b_k.
using EvalFn = void (*)(
    const void* context, const double b[], int m, const double x[], double yc[], double jac[]);

struct BenchProblem {
  std::string name;
  int start_number = 1;
  std::vector<double> x, y;
  std::vector<double> start;
  std::vector<double> reference;  // certified values, or empty (then lmder's tight solution)
  double reference_ssq = 0.0;
  EvalFn eval = nullptr;
  const void* context = nullptr;
  int m() const { return static_cast<int>(x.size()); }
  int n() const { return static_cast<int>(start.size()); }
};

void nist_eval(
    const void* context, const double b[], int m, const double x[], double yc[], double jac[]) {
  const auto& p = *static_cast<const nist::Problem*>(context);
  nist::model_values_and_jacobian(p.model, p.n(), b, m, x, yc, jac);
}

// b = centre, sigma, flat, slope, height: height exp(-t^2/2) + flat + slope x, t = (x-c)/s.
void peak_eval(const void*, const double b[], int m, const double x[], double yc[], double jac[]) {
  for (int j = 0; j < m; ++j) {
    const double t = (x[j] - b[0]) / b[1];
    const double g = std::exp(-0.5 * t * t);
    yc[j] = b[4] * g + b[2] + b[3] * x[j];
    if (jac != nullptr) {
      const double hg = b[4] * g;
      jac[j] = hg * t / b[1];
      jac[m + j] = hg * t * t / b[1];
      jac[2 * m + j] = 1.0;
      jac[3 * m + j] = x[j];
      jac[4 * m + j] = g;
    }
  }
}

// A deterministic noise of mean 0 and standard deviation about 1: the sum of four uniforms from a
// fixed-seed linear congruential generator, as fit_bench makes it.
struct Noise {
  std::uint32_t state = 12345u;
  double uniform() {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0;
  }
  double next() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * std::sqrt(3.0); }
};

// fit_bench's example peak at m points over [-2, 2.2]: centre 0.3, sigma 0.4, flat 10, slope 2,
// height 100, from 0.1, 0.6, 8, 1, 80.
BenchProblem make_peak(int m) {
  BenchProblem p;
  p.name = "Peak" + std::to_string(m);
  p.eval = peak_eval;
  const double truth[] = {0.3, 0.4, 10.0, 2.0, 100.0};
  p.start = {0.1, 0.6, 8.0, 1.0, 80.0};
  Noise noise;
  for (int j = 0; j < m; ++j) {
    const double x = -2.0 + 4.2 * j / (m - 1);
    double yc = 0.0;
    peak_eval(nullptr, truth, 1, &x, &yc, nullptr);
    p.x.push_back(static_cast<double>(static_cast<float>(x)));
    p.y.push_back(static_cast<double>(static_cast<float>(yc + noise.next())));
  }
  return p;
}

// 12 pseudo-Voigt peaks h (eta/(1+t^2) + (1-eta) exp(-ln2 t^2)), t = (x-c)/w, on a + b x + c x^2:
// b = (h, c, w, eta) per peak, then the background's three.
constexpr int kVoigtPeaks = 12;

void voigt_eval(const void*, const double b[], int m, const double x[], double yc[], double jac[]) {
  const int nb = 4 * kVoigtPeaks;
  for (int j = 0; j < m; ++j) {
    const double xj = x[j];
    double v = b[nb] + b[nb + 1] * xj + b[nb + 2] * xj * xj;
    for (int k = 0; k < kVoigtPeaks; ++k) {
      const double* q = b + 4 * k;
      const double t = (xj - q[1]) / q[2];
      const double lor = 1.0 / (1.0 + t * t);
      const double gau = std::exp(-std::numbers::ln2 * t * t);
      const double shape = q[3] * lor + (1.0 - q[3]) * gau;
      v += q[0] * shape;
      if (jac != nullptr) {
        // d shape / dt
        const double ds =
            q[3] * (-2.0 * t * lor * lor) + (1.0 - q[3]) * (-2.0 * std::numbers::ln2 * t * gau);
        jac[static_cast<long>(4 * k) * m + j] = shape;
        jac[static_cast<long>(4 * k + 1) * m + j] = q[0] * ds * (-1.0 / q[2]);
        jac[static_cast<long>(4 * k + 2) * m + j] = q[0] * ds * (-t / q[2]);
        jac[static_cast<long>(4 * k + 3) * m + j] = q[0] * (lor - gau);
      }
    }
    yc[j] = v;
    if (jac != nullptr) {
      jac[static_cast<long>(nb) * m + j] = 1.0;
      jac[static_cast<long>(nb + 1) * m + j] = xj;
      jac[static_cast<long>(nb + 2) * m + j] = xj * xj;
    }
  }
}

BenchProblem make_voigt() {
  BenchProblem p;
  p.name = "Voigt12";
  p.eval = voigt_eval;
  std::vector<double> truth;
  for (int k = 0; k < kVoigtPeaks; ++k) {
    truth.insert(
        truth.end(),
        {60.0 + 15.0 * (k % 5), 14.0 + 24.0 * k, 1.2 + 0.15 * (k % 4), 0.25 + 0.05 * (k % 7)});
    // The start: heights 80 %, centres off by a third of a width, widths 25 % wide, eta 0.5.
    p.start.insert(p.start.end(),
                   {0.8 * truth[4 * k],
                    truth[4 * k + 1] + 0.4 * ((k % 2) ? 1 : -1),
                    1.25 * truth[4 * k + 2],
                    0.5});
  }
  truth.insert(truth.end(), {5.0, 0.02, -2e-5});
  p.start.insert(p.start.end(), {3.0, 0.0, 0.0});
  Noise noise;
  for (int j = 0; j < 2951; ++j) {
    const double x = 0.1 * j;
    double yc = 0.0;
    voigt_eval(nullptr, truth.data(), 1, &x, &yc, nullptr);
    p.x.push_back(x);
    p.y.push_back(yc + noise.next());
  }
  return p;
}

// 40 Gaussians h exp(-((x-c)/s)^2/2) on a flat background: b = (h, c, s) per peak, then flat.
constexpr int kGaussPeaks = 40;

void gauss_eval(const void*, const double b[], int m, const double x[], double yc[], double jac[]) {
  const int nb = 3 * kGaussPeaks;
  for (int j = 0; j < m; ++j) {
    double v = b[nb];
    for (int k = 0; k < kGaussPeaks; ++k) {
      const double* q = b + 3 * k;
      const double t = (x[j] - q[1]) / q[2];
      const double g = std::exp(-0.5 * t * t);
      v += q[0] * g;
      if (jac != nullptr) {
        jac[static_cast<long>(3 * k) * m + j] = g;
        jac[static_cast<long>(3 * k + 1) * m + j] = q[0] * g * t / q[2];
        jac[static_cast<long>(3 * k + 2) * m + j] = q[0] * g * t * t / q[2];
      }
    }
    yc[j] = v;
    if (jac != nullptr) jac[static_cast<long>(nb) * m + j] = 1.0;
  }
}

BenchProblem make_gauss40() {
  BenchProblem p;
  p.name = "Gauss40";
  p.eval = gauss_eval;
  std::vector<double> truth;
  for (int k = 0; k < kGaussPeaks; ++k) {
    truth.insert(truth.end(), {40.0 + 10.0 * (k % 6), 10.0 + 19.5 * k, 1.5 + 0.2 * (k % 5)});
    p.start.insert(
        p.start.end(),
        {0.8 * truth[3 * k], truth[3 * k + 1] + 0.5 * ((k % 2) ? 1 : -1), 1.3 * truth[3 * k + 2]});
  }
  truth.push_back(8.0);
  p.start.push_back(5.0);
  Noise noise;
  for (int j = 0; j < 8000; ++j) {
    const double x = 0.1 * j;
    double yc = 0.0;
    gauss_eval(nullptr, truth.data(), 1, &x, &yc, nullptr);
    p.x.push_back(x);
    p.y.push_back(yc + noise.next());
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// Solvers.

struct Outcome {
  std::vector<double> b;
  double ssq = 0.0;
  long fevals = 0;  // residual evaluations
  long jevals = 0;  // Jacobian evaluations
  std::string end;
};

double sum_of_squares(const BenchProblem& p, const double b[]) {
  std::vector<double> yc(static_cast<std::size_t>(p.m()));
  p.eval(p.context, b, p.m(), p.x.data(), yc.data(), nullptr);
  double s = 0.0;
  for (int j = 0; j < p.m(); ++j) s += (yc[j] - p.y[j]) * (yc[j] - p.y[j]);
  return s;
}

// Tolerances: "default" as each library's documentation suggests for a start (lmder1's
// sqrt(eps); GSL's examples; Ceres's Solver::Options), "tight" near the rounding level.
enum class Setting { kDefault, kTight };

// cminpack lmder, mode 1 (scaling by the Jacobian's column norms), factor 100.
struct LmderState {
  const BenchProblem* p;
  std::vector<double> yc;
  long fevals = 0, jevals = 0;
};

int lmder_fcn(void* data, int m, int, const double* x, double* fvec, double* fjac, int, int iflag) {
  auto& s = *static_cast<LmderState*>(data);
  const BenchProblem& p = *s.p;
  if (iflag == 1) {
    ++s.fevals;
    p.eval(p.context, x, m, p.x.data(), fvec, nullptr);
    for (int j = 0; j < m; ++j) fvec[j] -= p.y[j];
  } else if (iflag == 2) {
    ++s.jevals;
    p.eval(p.context, x, m, p.x.data(), s.yc.data(), fjac);  // ldfjac = m: the same layout
  }
  return 0;
}

Outcome run_lmder(const BenchProblem& p, Setting setting) {
  const int m = p.m(), n = p.n();
  Outcome o;
  o.b = p.start;
  std::vector<double> fvec(static_cast<std::size_t>(m)), fjac(static_cast<std::size_t>(m) * n);
  std::vector<double> diag(static_cast<std::size_t>(n)), qtf(static_cast<std::size_t>(n));
  std::vector<double> wa(static_cast<std::size_t>(3 * n + m));
  std::vector<int> ipvt(static_cast<std::size_t>(n));
  LmderState s{&p, std::vector<double>(static_cast<std::size_t>(m))};
  const double tol = setting == Setting::kTight ? 1e-15 : std::sqrt(dpmpar(1));
  const int maxfev = setting == Setting::kTight ? 100 * (n + 1) * 10 : 100 * (n + 1);
  int nfev = 0, njev = 0;
  const int info = lmder(lmder_fcn,
                         &s,
                         m,
                         n,
                         o.b.data(),
                         fvec.data(),
                         fjac.data(),
                         m,
                         tol,
                         tol,
                         0.0,
                         maxfev,
                         diag.data(),
                         1,
                         100.0,
                         0,
                         &nfev,
                         &njev,
                         ipvt.data(),
                         qtf.data(),
                         wa.data(),
                         wa.data() + n,
                         wa.data() + 2 * n,
                         wa.data() + 3 * n);
  o.fevals = s.fevals;
  o.jevals = s.jevals;
  o.end = "info " + std::to_string(info);
  return o;
}

// GSL gsl_multifit_nlinear, trust region with the Levenberg-Marquardt subproblem (the default
// parameters: More scaling, QR), Jacobian given.
struct GslState {
  const BenchProblem* p;
  std::vector<double> b, yc, jac;
};

int gsl_f(const gsl_vector* x, void* data, gsl_vector* f) {
  auto& s = *static_cast<GslState*>(data);
  const BenchProblem& p = *s.p;
  for (std::size_t k = 0; k < s.b.size(); ++k) s.b[k] = gsl_vector_get(x, k);
  p.eval(p.context, s.b.data(), p.m(), p.x.data(), s.yc.data(), nullptr);
  for (int j = 0; j < p.m(); ++j) gsl_vector_set(f, static_cast<std::size_t>(j), s.yc[j] - p.y[j]);
  return GSL_SUCCESS;
}

int gsl_df(const gsl_vector* x, void* data, gsl_matrix* jm) {
  auto& s = *static_cast<GslState*>(data);
  const BenchProblem& p = *s.p;
  const int m = p.m(), n = p.n();
  for (std::size_t k = 0; k < s.b.size(); ++k) s.b[k] = gsl_vector_get(x, k);
  p.eval(p.context, s.b.data(), m, p.x.data(), s.yc.data(), s.jac.data());
  for (int j = 0; j < m; ++j) {
    double* row = gsl_matrix_ptr(jm, static_cast<std::size_t>(j), 0);
    for (int k = 0; k < n; ++k) row[k] = s.jac[static_cast<std::size_t>(k) * m + j];
  }
  return GSL_SUCCESS;
}

Outcome run_gsl(const BenchProblem& p, Setting setting) {
  const auto m = static_cast<std::size_t>(p.m()), n = static_cast<std::size_t>(p.n());
  GslState s{&p, std::vector<double>(n), std::vector<double>(m), std::vector<double>(m * n)};
  gsl_multifit_nlinear_fdf fdf{};
  fdf.f = gsl_f;
  fdf.df = gsl_df;
  fdf.fvv = nullptr;
  fdf.n = m;
  fdf.p = n;
  fdf.params = &s;
  gsl_multifit_nlinear_parameters params = gsl_multifit_nlinear_default_parameters();
  gsl_multifit_nlinear_workspace* w =
      gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &params, m, n);
  gsl_vector* x0 = gsl_vector_alloc(n);
  for (std::size_t k = 0; k < n; ++k) gsl_vector_set(x0, k, p.start[k]);
  gsl_multifit_nlinear_init(x0, &fdf, w);
  const double xtol = setting == Setting::kTight ? 1e-15 : 1e-8;
  const double gtol = setting == Setting::kTight ? 1e-15 : 1e-8;
  int info = 0;
  const int status = gsl_multifit_nlinear_driver(
      setting == Setting::kTight ? 10000 : 1000, xtol, gtol, 0.0, nullptr, nullptr, &info, w);
  Outcome o;
  const gsl_vector* x = gsl_multifit_nlinear_position(w);
  for (std::size_t k = 0; k < n; ++k) o.b.push_back(gsl_vector_get(x, k));
  o.fevals = static_cast<long>(fdf.nevalf);
  o.jevals = static_cast<long>(fdf.nevaldf);
  o.end = status == GSL_SUCCESS ? "info " + std::to_string(info) : gsl_strerror(status);
  gsl_vector_free(x0);
  gsl_multifit_nlinear_free(w);
  return o;
}

#ifdef LM_BENCH_CERES
// Ceres: one residual block of all m residuals in one parameter block of n.
class CeresCost : public ceres::CostFunction {
 public:
  CeresCost(const BenchProblem& p, long& fevals, long& jevals)
      : p_(p),
        fevals_(fevals),
        jevals_(jevals),
        jac_(static_cast<std::size_t>(p.m()) * static_cast<std::size_t>(p.n())) {
    set_num_residuals(p.m());
    mutable_parameter_block_sizes()->push_back(p.n());
  }
  bool Evaluate(double const* const* parameters,
                double* residuals,
                double** jacobians) const override {
    const int m = p_.m(), n = p_.n();
    const bool want = jacobians != nullptr && jacobians[0] != nullptr;
    p_.eval(p_.context, parameters[0], m, p_.x.data(), residuals, want ? jac_.data() : nullptr);
    for (int j = 0; j < m; ++j) residuals[j] -= p_.y[j];
    ++fevals_;
    if (want) {
      ++jevals_;
      double* jr = jacobians[0];  // row-major m x n
      for (int j = 0; j < m; ++j) {
        for (int k = 0; k < n; ++k) {
          jr[static_cast<std::size_t>(j) * n + k] = jac_[static_cast<std::size_t>(k) * m + j];
        }
      }
    }
    return true;
  }

 private:
  const BenchProblem& p_;
  long& fevals_;
  long& jevals_;
  mutable std::vector<double> jac_;
};

Outcome run_ceres(const BenchProblem& p, Setting setting) {
  Outcome o;
  o.b = p.start;
  ceres::Problem::Options po;
  po.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(po);
  CeresCost cost(p, o.fevals, o.jevals);
  problem.AddResidualBlock(&cost, nullptr, o.b.data());
  ceres::Solver::Options options;
  options.minimizer_type = ceres::TRUST_REGION;
  options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  options.linear_solver_type = ceres::DENSE_QR;
  options.logging_type = ceres::SILENT;
  options.num_threads = 1;
  if (setting == Setting::kTight) {
    options.function_tolerance = 1e-15;
    options.parameter_tolerance = 1e-15;
    options.gradient_tolerance = 1e-15;
    options.max_num_iterations = 1000;
  }
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  // Ceres counts the evaluations that gave both residuals and Jacobian once in each count.
  o.fevals -= o.jevals;
  o.end = ceres::TerminationTypeToString(summary.termination_type);
  return o;
}
#endif

// The fit core, through its public interface.
struct CoreContext {
  const BenchProblem* p;
};

void core_values(void* context, int, const double b[], int n, const double x[], double yc[]) {
  const BenchProblem& p = *static_cast<const CoreContext*>(context)->p;
  p.eval(p.context, b, n, x, yc, nullptr);
}

void core_jacobian(
    void* context, int, const double b[], int n, const double x[], double yc[], double jac[]) {
  const BenchProblem& p = *static_cast<const CoreContext*>(context)->p;
  p.eval(p.context, b, n, x, yc, jac);
}

Outcome run_core(const BenchProblem& p, fitcore::Method method, bool with_jacobian) {
  CoreContext c{&p};
  std::vector<fitcore::Parameter> params;
  for (int k = 0; k < p.n(); ++k) params.push_back({"b" + std::to_string(k + 1), p.start[k]});
  fitcore::FitOptions options;
  options.method = method;
  options.max_evaluations = 20000;
  const fitcore::Data data = fitcore::make_data(p.x, p.y, {});
  const fitcore::Model model{core_values, &c, with_jacobian ? core_jacobian : nullptr};
  const fitcore::FitResult r = fitcore::fit(data, {}, model, params, options);
  Outcome o;
  for (const auto& q : r.parameters) o.b.push_back(q.value);
  o.fevals = r.evaluations - r.jacobian_evaluations;
  o.jevals = r.jacobian_evaluations;
  o.end = std::string(fitcore::end_code(r.end)) + ", " + std::to_string(r.restarts) + " restarts";
  return o;
}

struct Solver {
  const char* name;
  std::function<Outcome(const BenchProblem&)> run;
  bool wide = true;  // false: not run on the wide fits (a difference Jacobian there takes minutes)
};

std::vector<Solver> solvers() {
  std::vector<Solver> s = {
      {"lmder", [](const BenchProblem& p) { return run_lmder(p, Setting::kTight); }},
      {"lmder default", [](const BenchProblem& p) { return run_lmder(p, Setting::kDefault); }},
      {"gsl", [](const BenchProblem& p) { return run_gsl(p, Setting::kTight); }},
      {"gsl default", [](const BenchProblem& p) { return run_gsl(p, Setting::kDefault); }},
#ifdef LM_BENCH_CERES
      {"ceres", [](const BenchProblem& p) { return run_ceres(p, Setting::kTight); }},
      {"ceres default", [](const BenchProblem& p) { return run_ceres(p, Setting::kDefault); }},
#endif
      {"core lm",
       [](const BenchProblem& p) {
         return run_core(p, fitcore::Method::kLevenbergMarquardt, true);
       }},
      {"core va05",
       [](const BenchProblem& p) { return run_core(p, fitcore::Method::kVa05, false); },
       false},
  };
  return s;
}

// ---------------------------------------------------------------------------------------------
// Timing and the table.

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr int kRounds = 5;

double worst_lre(const std::vector<double>& b, const std::vector<double>& reference) {
  double worst = 11.0;
  for (std::size_t k = 0; k < b.size(); ++k) {
    worst = std::min(worst, nist::log_relative_error(b[k], reference[k]));
  }
  return worst;
}

struct Tally {
  int fits = 0;
  int at8 = 0, at6 = 0;
};

std::vector<Tally> tallies;
std::string only_solver;  // when not empty, the one solver to run

// Fits p with every solver: results from the first fit, CPU time per fit from rounds side by
// side filling `window` seconds in all.
void compare(BenchProblem p, double window, bool count) {
  std::vector<Solver> all = solvers();
  if (!only_solver.empty()) {
    std::erase_if(all, [](const Solver& s) { return s.name != only_solver; });
  }
  if (p.n() > 20) {
    std::erase_if(all, [](const Solver& s) { return !s.wide; });
  }
  const std::size_t ns = all.size();
  std::vector<Outcome> out(ns);
  std::vector<double> seconds(ns, 0.0);
  std::vector<long> reps(ns, 0);
  for (std::size_t s = 0; s < ns; ++s) out[s] = all[s].run(p);
  const double slice = window / (kRounds * static_cast<double>(ns));
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t s = 0; s < ns; ++s) {
      const double t0 = thread_seconds();
      double t = t0;
      do {
        all[s].run(p);
        ++reps[s];
        t = thread_seconds();
      } while (t - t0 < slice);
      seconds[s] += t - t0;
    }
  }
  std::vector<double> reference = p.reference;
  double reference_ssq = p.reference_ssq;
  if (reference.empty()) {
    reference = out[0].b;
    reference_ssq = sum_of_squares(p, reference.data());
  }
  if (count && tallies.size() < ns) tallies.resize(ns);
  for (std::size_t s = 0; s < ns; ++s) {
    const Outcome& o = out[s];
    const double ssq = sum_of_squares(p, o.b.data());
    const double lre_b = worst_lre(o.b, reference);
    const double lre_s = nist::log_relative_error(ssq, reference_ssq);
    const double us = 1e6 * seconds[s] / static_cast<double>(reps[s]);
    std::printf("%-9s %d  %-14s %6ld %5ld %18.10e %5.1f %5.1f %12.1f  %s\n",
                p.name.c_str(),
                p.start_number,
                all[s].name,
                o.fevals,
                o.jevals,
                ssq,
                lre_b,
                lre_s,
                us,
                o.end.c_str());
    if (count) {
      ++tallies[s].fits;
      if (lre_b >= 8.0) ++tallies[s].at8;
      if (lre_b >= 6.0) ++tallies[s].at6;
    }
  }
  std::fflush(stdout);
}

void heading() {
  std::printf("\n%-9s %s  %-14s %6s %5s %18s %5s %5s %12s  %s\n",
              "problem",
              "st",
              "solver",
              "fevals",
              "jevs",
              "sum of squares",
              "lre b",
              "lre s",
              "cpu us/fit",
              "end");
}

constexpr std::string_view kProblemNames[] = {
    "Misra1a", "Chwirut2", "Chwirut1", "Lanczos3", "Gauss1",   "Gauss2",   "DanWood",
    "Misra1b", "Kirby2",   "Hahn1",    "MGH17",    "Lanczos1", "Lanczos2", "Gauss3",
    "Misra1c", "Misra1d",  "Roszman1", "ENSO",     "MGH09",    "Thurber",  "BoxBOD",
    "Rat42",   "MGH10",    "Eckerle4", "Rat43",    "Bennett5",
};

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir = LM_BENCH_DATA;
  double window = 0.2;
  std::string only;
  if (argc > 1) data_dir = argv[1];
  if (argc > 2) window = std::atof(argv[2]);
  if (argc > 3 && std::string_view(argv[3]) != "all") only = argv[3];
  if (argc > 4) only_solver = argv[4];
  gsl_set_error_handler_off();
#ifdef LM_BENCH_CERES
  // Ceres reports residual blocks that are not finite (steps into overflow) as warnings.
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = 2;
#endif
  auto wanted = [&only](std::string_view group, std::string_view name) {
    return only.empty() || only == group || only == name;
  };
  std::printf(
      "lm_bench: exact Jacobians for every solver; tight tolerances 1e-15 (lmder ftol = "
      "xtol, GSL xtol = gtol, Ceres function/parameter/gradient), default: lmder1's "
      "sqrt(eps), GSL 1e-8, Ceres's defaults; CPU time of this thread per fit\n");

  heading();
  for (const int m : {100, 2100}) {
    if (wanted("peaks", "Peak" + std::to_string(m))) compare(make_peak(m), window, false);
  }
  if (wanted("wide", "Voigt12")) compare(make_voigt(), window, false);
  if (wanted("wide", "Gauss40")) compare(make_gauss40(), window, false);

  std::vector<nist::Problem> problems;
  problems.reserve(std::size(kProblemNames));
  for (std::string_view name : kProblemNames) {
    if (!wanted("nist", name)) continue;
    nist::Problem np;
    std::string error;
    if (!nist::read_problem(data_dir + "/nist/" + std::string(name) + ".dat", np, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    problems.push_back(std::move(np));
    const nist::Problem& q = problems.back();
    for (const int s : {1, 2}) {
      BenchProblem p;
      p.name = q.name;
      p.start_number = s;
      p.x = q.x_double;
      p.y = q.y_double;
      for (const float v : q.start(s)) p.start.push_back(static_cast<double>(v));
      p.reference = q.certified;
      p.reference_ssq = q.certified_ssq;
      p.eval = nist_eval;
      p.context = &q;
      compare(std::move(p), window, true);
    }
  }
  if (!tallies.empty() && tallies[0].fits > 0) {
    std::printf("\nreference problems: fits with the worst parameter at >= 8 and >= 6 digits\n");
    std::vector<Solver> all = solvers();
    if (!only_solver.empty()) {
      std::erase_if(all, [](const Solver& s) { return s.name != only_solver; });
    }
    for (std::size_t s = 0; s < all.size(); ++s) {
      std::printf("  %-14s %2d / %d at 8, %2d at 6\n",
                  all[s].name,
                  tallies[s].at8,
                  tallies[s].fits,
                  tallies[s].at6);
    }
  }
  return 0;
}
