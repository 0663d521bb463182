// Fit benchmark: ftva05 (single precision, derivative-free) and its double-precision instance
// (engine/least_squares.h) against two double-precision peers with forward-difference
// Jacobians, cminpack's lmdif and GSL's gsl_multifit_nlinear (trust region,
// Levenberg-Marquardt), on the same models: the package's example peak on a sloping background
// at 100, 1000 and 2100 points, and the reference problems with certified results from both of
// their start points.
//
// Usage: fit_bench [data directory holding nist/*.dat] [seconds of timing per fit, default 0.2]
//                  [problem name: only that problem's rows, e.g. for a profiler]
//
// For every problem and solver it prints the residual evaluations of one fit (counted in the
// residual callback), the final sum of squares, the correct digits of the worst parameter and of
// the sum of squares (the reference problems: against the certified values; the peaks: against
// lmdif's double solution), and the time per fit, averaged over enough repeats to fill the
// timing window, which the solvers of a row share in rounds side by side. All memory a solver
// needs is allocated before its timing loop.
#include <cminpack.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/least_squares.h"
#include "runtime/channel.h"
#include "runtime/layout.h"
#include "tests/engine/nist_problems.h"

// cminpack's real type is double unless the includer asks for another.
static_assert(std::is_same_v<__cminpack_real__, double>);

namespace {

namespace nist = fitpkg::nist;
using runtime::write_layout;

constexpr int kOut = runtime::kConsoleOut;

// The reference problems, in the order of the table.
constexpr std::string_view kProblemNames[] = {
    "Misra1a", "Chwirut2", "Chwirut1", "Lanczos3", "Gauss1",   "Gauss2",   "DanWood",
    "Misra1b", "Kirby2",   "Hahn1",    "MGH17",    "Lanczos1", "Lanczos2", "Gauss3",
    "Misra1c", "Misra1d",  "Roszman1", "ENSO",     "MGH09",    "Thurber",  "BoxBOD",
    "Rat42",   "MGH10",    "Eckerle4", "Rat43",    "Bennett5",
};

// ftva05's controls: the package's start-up SUBSTEP, MAXIMUM STEP and ACCURACY; the evaluation
// limit stands for the number typed after F.
constexpr nist::FitOptions kPackageControls{0.01f, 100.0f, 0.01f, 2000};
// The tighter accuracy that the accuracy tests use where the defaults stop early, and the same
// with a finer difference step.
constexpr nist::FitOptions kTightControls{0.01f, 100.0f, 1.0e-6f, 20000};
constexpr nist::FitOptions kFineStepControls{0.001f, 100.0f, 1.0e-6f, 20000};

// The peers' tolerances: lmdif as its simple driver lmdif1 sets them (ftol = xtol =
// sqrt(machine epsilon), gtol = 0, 200(n+1) evaluations); GSL as its documentation's examples
// (xtol = gtol = 1e-8, ftol = 0, at most 1000 iterations).
constexpr double kLmdifTol = 1.4901161193847656e-08;
constexpr double kGslXtol = 1e-8;
constexpr double kGslGtol = 1e-8;
constexpr double kGslFtol = 0.0;
constexpr std::size_t kGslMaxIter = 1000;

double timing_window = 0.2;  // seconds of repeated fits per timing
std::string only_problem;    // when not empty, the one problem to run

// The solvers of one row are timed side by side: the timing window is split into rounds, and
// in each round every solver fits for its share in turn, so a slow spell of a shared machine
// falls on all of them alike and the ratios between them hold. A solver's time is the mean of
// its rounds.
constexpr int kTimingRounds = 10;
double slice_window = 0.02;  // seconds of repeated fits per solver and round

// Runs `fit` once, then repeatedly until `window` seconds are filled (at least 3 times), and
// returns the mean time of one fit in microseconds.
template <class Fit>
double time_per_fit(Fit&& fit, double window = slice_window) {
  using Clock = std::chrono::steady_clock;
  fit();
  long reps = 0;
  const Clock::time_point t0 = Clock::now();
  double elapsed = 0.0;
  do {
    fit();
    ++reps;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (elapsed < window || reps < 3);
  return elapsed * 1e6 / static_cast<double>(reps);
}

// What one solver reached.
struct Row {
  std::vector<double> b;
  double ssq = 0.0;
  long evaluations = 0;
  double microseconds = 0.0;
  std::string end;
};

// Residuals f = yc - y in double, for the peers.
void residuals_double(const nist::Problem& p, const double b[], double f[]) {
  nist::model_values(p.model, b, p.m(), p.x_double.data(), f);
  for (int j = 0; j < p.m(); ++j) f[j] -= p.y_double[j];
}

double sum_of_squares(const double f[], int m) {
  double s = 0.0;
  for (int j = 0; j < m; ++j) s += f[j] * f[j];
  return s;
}

std::string_view va05_end_text(fitpkg::Va05End end) {
  switch (end) {
    case fitpkg::Va05End::kDone:
      return "done";
    case fitpkg::Va05End::kNoDecrease:
      return "no decrease";
    case fitpkg::Va05End::kLimit:
      return "limit";
    case fitpkg::Va05End::kNonFinite:
      return "non-finite";
    case fitpkg::Va05End::kStopped:
      return "stopped";
  }
  return "?";
}

// ftva05 as the fit driver runs it (variables scaling the start values, starting at 1).
// The evaluations include the driver's own evaluation of the start, which sets ACC.
Row run_va05(const nist::Problem& p, std::span<const float> start, const nist::FitOptions& opt) {
  nist::Va05Fitter fitter(p);
  Row row;
  row.microseconds = time_per_fit([&] { fitter.run(start, opt); });
  const nist::FitOutcome& out = fitter.run(start, opt);
  row.b.assign(out.b.begin(), out.b.end());
  row.ssq = static_cast<double>(out.ssq);
  row.evaluations = out.ncall + 1;
  row.end = std::string(va05_end_text(out.end));
  return row;
}

// The double instance of ftva05 through its public API, with its default controls (relative
// step 1.5e-8, accuracy 1e-16 of each run's starting sum of squares, restarts while they
// improve). The
// evaluations include the start's.
void double_residuals(void* context, int, int, const double x[], double f[]) {
  residuals_double(*static_cast<const nist::Problem*>(context), x, f);
}

std::string_view double_end_text(fitpkg::LeastSquaresEnd end) {
  switch (end) {
    case fitpkg::LeastSquaresEnd::kConverged:
      return "converged";
    case fitpkg::LeastSquaresEnd::kNoDecrease:
      return "no decrease";
    case fitpkg::LeastSquaresEnd::kEvaluationLimit:
      return "limit";
    case fitpkg::LeastSquaresEnd::kNonFinite:
      return "non-finite";
    case fitpkg::LeastSquaresEnd::kInterrupted:
      return "interrupted";
    case fitpkg::LeastSquaresEnd::kStillImproving:
      return "still improving";
    case fitpkg::LeastSquaresEnd::kBadCall:
      return "bad call";
  }
  return "?";
}

Row run_double(const nist::Problem& p, std::span<const float> start) {
  fitpkg::LeastSquaresWorkspace ws(p.m(), p.n());
  std::vector<double> x(static_cast<std::size_t>(p.n()));
  fitpkg::LeastSquaresResult r;
  auto fit = [&] {
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>(start[k]);
    r = fitpkg::least_squares_fit(ws, double_residuals, const_cast<nist::Problem*>(&p), x);
  };
  Row row;
  row.microseconds = time_per_fit(fit);
  fit();
  row.b = x;
  row.ssq = r.sum_of_squares;
  row.evaluations = r.evaluations;
  row.end = std::string(double_end_text(r.end)) + ", runs " + std::to_string(r.runs);
  return row;
}

// cminpack's lmdif (double precision).
struct LmdifData {
  const nist::Problem* problem;
  long evaluations;
};

int lmdif_residuals(void* data, int, int, const double* x, double* fvec, int) {
  auto* d = static_cast<LmdifData*>(data);
  ++d->evaluations;
  residuals_double(*d->problem, x, fvec);
  return 0;
}

Row run_lmdif(const nist::Problem& p, std::span<const float> start) {
  const int m = p.m();
  const int n = p.n();
  std::vector<double> x(static_cast<std::size_t>(n));
  std::vector<double> fvec(static_cast<std::size_t>(m));
  std::vector<double> diag(static_cast<std::size_t>(n));
  std::vector<double> fjac(static_cast<std::size_t>(m * n));
  std::vector<int> ipvt(static_cast<std::size_t>(n));
  std::vector<double> qtf(static_cast<std::size_t>(n));
  std::vector<double> wa(static_cast<std::size_t>(3 * n + m));
  LmdifData data{&p, 0};
  int info = 0;
  int nfev = 0;
  auto fit = [&] {
    for (int k = 0; k < n; ++k) x[k] = static_cast<double>(start[k]);
    data.evaluations = 0;
    info = lmdif(lmdif_residuals,
                 &data,
                 m,
                 n,
                 x.data(),
                 fvec.data(),
                 kLmdifTol,
                 kLmdifTol,
                 0.0,
                 200 * (n + 1),
                 0.0,
                 diag.data(),
                 1,
                 100.0,
                 0,
                 &nfev,
                 fjac.data(),
                 m,
                 ipvt.data(),
                 qtf.data(),
                 wa.data(),
                 wa.data() + n,
                 wa.data() + 2 * n,
                 wa.data() + 3 * n);
  };
  Row row;
  row.microseconds = time_per_fit(fit);
  fit();
  row.b = x;
  residuals_double(p, x.data(), fvec.data());
  row.ssq = sum_of_squares(fvec.data(), m);
  row.evaluations = data.evaluations;
  row.end = "info " + std::to_string(info);
  return row;
}

// GSL's gsl_multifit_nlinear, trust region with the default Levenberg-Marquardt subproblem and
// a forward-difference Jacobian (no df given).
struct GslData {
  const nist::Problem* problem;
  long evaluations;
  std::vector<double> b;  // the point, copied out of GSL's vector
  std::vector<double> f;  // the residuals, copied into GSL's vector
};

int gsl_residuals(const gsl_vector* x, void* data, gsl_vector* f) {
  auto* d = static_cast<GslData*>(data);
  ++d->evaluations;
  // GSL's vectors may be strided (its difference Jacobian passes a column of the Jacobian as
  // f), so the values go through contiguous copies.
  for (std::size_t k = 0; k < d->b.size(); ++k) d->b[k] = gsl_vector_get(x, k);
  residuals_double(*d->problem, d->b.data(), d->f.data());
  for (std::size_t j = 0; j < d->f.size(); ++j) gsl_vector_set(f, j, d->f[j]);
  return GSL_SUCCESS;
}

Row run_gsl(const nist::Problem& p, std::span<const float> start) {
  const std::size_t m = static_cast<std::size_t>(p.m());
  const std::size_t n = static_cast<std::size_t>(p.n());
  GslData data{&p, 0, std::vector<double>(n), std::vector<double>(m)};
  gsl_multifit_nlinear_fdf fdf{};
  fdf.f = gsl_residuals;
  fdf.df = nullptr;
  fdf.fvv = nullptr;
  fdf.n = m;
  fdf.p = n;
  fdf.params = &data;
  gsl_multifit_nlinear_parameters params = gsl_multifit_nlinear_default_parameters();
  gsl_multifit_nlinear_workspace* w =
      gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &params, m, n);
  gsl_vector* x0 = gsl_vector_alloc(n);
  int status = 0;
  int info = 0;
  auto fit = [&] {
    for (std::size_t k = 0; k < n; ++k) gsl_vector_set(x0, k, static_cast<double>(start[k]));
    data.evaluations = 0;
    gsl_multifit_nlinear_init(x0, &fdf, w);
    status = gsl_multifit_nlinear_driver(
        kGslMaxIter, kGslXtol, kGslGtol, kGslFtol, nullptr, nullptr, &info, w);
  };
  Row row;
  row.microseconds = time_per_fit(fit);
  fit();
  const gsl_vector* x = gsl_multifit_nlinear_position(w);
  for (std::size_t k = 0; k < n; ++k) row.b.push_back(gsl_vector_get(x, k));
  std::vector<double> f(m);
  residuals_double(p, row.b.data(), f.data());
  row.ssq = sum_of_squares(f.data(), p.m());
  row.evaluations = data.evaluations;
  row.end = status == GSL_SUCCESS ? "info " + std::to_string(info) : gsl_strerror(status);
  gsl_vector_free(x0);
  gsl_multifit_nlinear_free(w);
  return row;
}

// The worst parameter's correct digits against the reference values.
double worst_lre(const std::vector<double>& b, const std::vector<double>& reference) {
  double worst = 11.0;
  for (std::size_t k = 0; k < b.size(); ++k) {
    worst = std::min(worst, nist::log_relative_error(b[k], reference[k]));
  }
  return worst;
}

void print_row(std::string_view problem,
               int start,
               std::string_view solver,
               const Row& row,
               const std::vector<double>& reference,
               double reference_ssq) {
  std::string solver_column(solver);  // left-aligned: an A13 item right-aligns a shorter text
  solver_column.resize(13, ' ');
  const float lre_b = static_cast<float>(worst_lre(row.b, reference));
  const float lre_s = static_cast<float>(nist::log_relative_error(row.ssq, reference_ssq));
  write_layout(kOut,
               "(1X,A9,I2,2X,A13,I7,E16.8,2F6.1,F12.1,2X,A)",
               problem,
               static_cast<std::int32_t>(start),
               std::string_view(solver_column),
               static_cast<std::int32_t>(row.evaluations),
               row.ssq,
               lre_b,
               lre_s,
               row.microseconds,
               std::string_view(row.end));
}

void print_heading() {
  write_layout(kOut,
               "(/,1X,'PROBLEM',2X,'ST',2X,'SOLVER',9X,'EVALS',2X,'SUM OF SQUARES',1X,'LRE B',"
               "' LRE S',2X,'US PER FIT',2X,'END')");
}

// Runs the three solvers (ftva05 with the package's controls, the tighter accuracy and the
// finer step) on one problem from one start and prints their rows. When `reference` is empty
// the lmdif solution is taken as the reference.
void compare(const nist::Problem& p,
             int start_number,
             std::span<const float> start,
             std::vector<double> reference,
             double reference_ssq) {
  Row lm, va, tight, fine, gsl, dbl;
  for (int round = 0; round < kTimingRounds; ++round) {
    const Row rows[] = {run_lmdif(p, start),
                        run_va05(p, start, kPackageControls),
                        run_va05(p, start, kTightControls),
                        run_va05(p, start, kFineStepControls),
                        run_gsl(p, start),
                        run_double(p, start)};
    Row* const kept[] = {&lm, &va, &tight, &fine, &gsl, &dbl};
    for (int k = 0; k < 6; ++k) {
      // Every round fits alike: the first gives the results, all of them the time.
      if (round == 0) {
        *kept[k] = rows[k];
      } else {
        kept[k]->microseconds += rows[k].microseconds;
      }
    }
  }
  for (Row* r : {&lm, &va, &tight, &fine, &gsl, &dbl}) r->microseconds /= kTimingRounds;
  if (reference.empty()) {
    reference = lm.b;
    reference_ssq = lm.ssq;
  }
  print_row(p.name, start_number, "ftva05", va, reference, reference_ssq);
  print_row(p.name, start_number, "ftva05 tight", tight, reference, reference_ssq);
  print_row(p.name, start_number, "ftva05 fine", fine, reference, reference_ssq);
  print_row(p.name, start_number, "lmdif double", lm, reference, reference_ssq);
  print_row(p.name, start_number, "gsl double", gsl, reference, reference_ssq);
  print_row(p.name, start_number, "ftva05 double", dbl, reference, reference_ssq);
}

// The example peak on a sloping background at m points over x in [-2, 2.2], with deterministic
// noise of standard deviation about 1 from a fixed-seed linear congruential generator. The data
// are rounded to float once, and both precisions fit those same values.
nist::Problem make_peak(int m) {
  nist::Problem p;
  p.name = "Peak" + std::to_string(m);
  p.model = nist::Model::kPeakOnSlope;
  p.certified = {0.3, 0.4, 10.0, 2.0, 100.0};  // centre, sigma, flat, slope, height
  p.start1 = {0.1f, 0.6f, 8.0f, 1.0f, 80.0f};
  p.start2 = p.start1;
  std::uint32_t state = 12345u;
  auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0;
  };
  for (int j = 0; j < m; ++j) {
    const double x = -2.0 + 4.2 * j / (m - 1);
    double yc = 0.0;
    nist::model_values(p.model, p.certified.data(), 1, &x, &yc);
    // The sum of four uniforms, centred and scaled to unit variance.
    const double noise = (uniform() + uniform() + uniform() + uniform() - 2.0) * std::sqrt(3.0);
    p.x.push_back(static_cast<float>(x));
    p.y.push_back(static_cast<float>(yc + noise));
    p.x_double.push_back(static_cast<double>(p.x.back()));
    p.y_double.push_back(static_cast<double>(p.y.back()));
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir = FIT_BENCH_DATA;
  if (argc > 1) data_dir = argv[1];
  if (argc > 2) timing_window = std::atof(argv[2]);
  slice_window = timing_window / kTimingRounds;
  if (argc > 3) only_problem = argv[3];
  auto wanted = [](std::string_view name) { return only_problem.empty() || name == only_problem; };
  gsl_set_error_handler_off();

  write_layout(kOut,
               "(1X,A)",
               std::string_view("ftva05: single precision, derivative-free, as the fit driver "
                                "runs it (variables scale the start values)."));
  write_layout(kOut,
               "(1X,A,F6.3,A,F8.1,A,E9.2,A,I6)",
               std::string_view("  ftva05: SUBSTEP"),
               kPackageControls.dstep,
               std::string_view(" MAXIMUM STEP"),
               kPackageControls.dmax,
               std::string_view(" ACCURACY"),
               kPackageControls.acc,
               std::string_view(" MAXCALL"),
               kPackageControls.maxcall);
  write_layout(kOut,
               "(1X,A,E9.2,A,I6)",
               std::string_view("  ftva05 tight: the same with ACCURACY"),
               kTightControls.acc,
               std::string_view(" MAXCALL"),
               kTightControls.maxcall);
  write_layout(kOut,
               "(1X,A,F6.3,A)",
               std::string_view("  ftva05 fine: tight with SUBSTEP"),
               kFineStepControls.dstep,
               std::string_view(" (a finer difference step)"));
  write_layout(kOut,
               "(1X,A)",
               std::string_view("  lmdif double: cminpack lmdif in DOUBLE precision, "
                                "forward differences, ftol = xtol = 1.49e-8, gtol = 0, "
                                "maxfev = 200(n+1)"));
  write_layout(kOut,
               "(1X,A)",
               std::string_view("  gsl double: gsl_multifit_nlinear trust region (LM) in DOUBLE "
                                "precision, forward differences, xtol = gtol = 1e-8, ftol = 0"));
  write_layout(kOut,
               "(1X,A)",
               std::string_view("  ftva05 double: the same method in DOUBLE precision "
                                "(engine/least_squares.h), relative step 1.5e-8, accuracy "
                                "1e-16, restarts while they improve"));
  write_layout(kOut,
               "(1X,A)",
               std::string_view("  EVALS: residual evaluations of one fit, counted in the "
                                "callback (ftva05: with the driver's start evaluation)"));
  write_layout(kOut,
               "(1X,A)",
               std::string_view("  LRE B, LRE S: correct digits of the worst parameter and of "
                                "the sum of squares; the peaks against lmdif's solution"));
  write_layout(kOut,
               "(1X,A,F5.2,A)",
               std::string_view("  US PER FIT: mean over at least"),
               static_cast<float>(timing_window),
               std::string_view(" s of repeated fits, in 10 rounds with the solvers side by side"));

  write_layout(kOut,
               "(/,1X,A)",
               std::string_view("Peak on a sloping background, true centre 0.3 sigma 0.4 flat 10 "
                                "slope 2 height 100, start 0.1 0.6 8 1 80"));
  print_heading();
  for (int m : {100, 1000, 2100}) {
    const nist::Problem p = make_peak(m);
    if (wanted(p.name)) compare(p, 1, p.start1, {}, 0.0);
  }
  // The cost of the residual function alone, to tell it from the solvers' own work.
  for (int m : {100, 1000, 2100}) {
    const nist::Problem p = make_peak(m);
    if (!wanted(p.name)) continue;
    std::vector<float> ff(static_cast<std::size_t>(m));
    std::vector<double> fd(static_cast<std::size_t>(m));
    const std::vector<double> bd(p.start1.begin(), p.start1.end());
    const double us_float =
        time_per_fit([&] { nist::residuals(p, p.start1.data(), ff.data()); }, timing_window);
    const double us_double =
        time_per_fit([&] { residuals_double(p, bd.data(), fd.data()); }, timing_window);
    write_layout(kOut,
                 "(1X,A,I5,A,F9.2,A,F9.2,A)",
                 std::string_view("One evaluation of"),
                 m,
                 std::string_view(" points: float"),
                 us_float,
                 std::string_view(" us, double"),
                 us_double,
                 std::string_view(" us"));
  }

  write_layout(kOut,
               "(/,1X,A)",
               std::string_view("Reference problems with certified values, starts 1 and 2"));
  print_heading();
  for (std::string_view name : kProblemNames) {
    if (!wanted(name)) continue;
    nist::Problem p;
    std::string error;
    if (!nist::read_problem(data_dir + "/nist/" + std::string(name) + ".dat", p, error)) {
      write_layout(runtime::kErrorUnit, "(1X,A)", std::string_view(error));
      return 1;
    }
    for (int s : {1, 2}) compare(p, s, p.start(s), p.certified, p.certified_ssq);
    // What single precision can show at best: the sum of squares of the float residuals at the
    // certified values, against the certified sum.
    std::vector<float> b(p.certified.begin(), p.certified.end());
    std::vector<float> f(static_cast<std::size_t>(p.m()));
    nist::residuals(p, b.data(), f.data());
    float ssq = 0.0f;
    for (float v : f) ssq += v * v;
    write_layout(
        kOut,
        "(1X,A9,2X,A,E16.8,A,F5.1)",
        std::string_view(p.name),
        std::string_view("float residuals at the certified values: sum of squares"),
        ssq,
        std::string_view(", LRE"),
        static_cast<float>(nist::log_relative_error(static_cast<double>(ssq), p.certified_ssq)));
  }
  return 0;
}
