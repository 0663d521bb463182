// Fits that tell the truth, in process: fit to convergence on the reference problems, the
// verdict's lines, and the results file read back by an independent JSON reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fitpkg/dialogue/command_loop.h"
#include "fitpkg/dialogue/help.h"
#include "fitpkg/reports/results_file.h"
#include "fitpkg/state/fit_state.h"
#include "plot/device_manager.h"
#include "runtime/channel.h"
#include "runtime/exit_status.h"
#include "runtime/interrupt.h"
#include "tests/engine/nist_problems.h"
#include "tests/engine/reference_problem.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace fitpkg {
namespace {

// The problem a session fits: its reader hands over the observations (no errors, unless
// g_errors holds them), its model the problem's formula with f = yc - y, or (yc - y)/e with
// errors.
const nist::Problem* g_problem = nullptr;
std::vector<float> g_errors;
std::string g_title;  // the reader's title; empty: the problem's name

void problem_reader(int& n, float x[], float y[], float e[], Text<50>& title) {
  n = g_problem->m();
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    x[i] = g_problem->x[k];
    y[i] = g_problem->y[k];
    e[i] = g_errors.empty() ? 0.0f : g_errors[k];
  }
  title.assign(g_title.empty() ? g_problem->name : g_title);
}

void problem_model(int npar,
                   const float p[],
                   int n,
                   const float x[],
                   const float y[],
                   const float e[],
                   float yc[],
                   float f[]) {
  static_cast<void>(npar);
  nist::model_values<float>(g_problem->model, p, n, x, yc);
  for (int i = 0; i < n; ++i) {
    const float d = yc[i] - y[i];
    f[i] = e[i] != 0.0f && e[i] != 1.0f ? d / e[i] : d;
  }
}

const nist::Problem& problem(const std::string& name) { return nist::reference_problem(name); }

// What command J saw: the parameters and the sum of squares of the points in use.
struct Snapshot {
  std::vector<float> par;
  std::vector<float> pdev;  // errors in per cent of the start values, as the listing shows them
  std::vector<float> correlation;  // of the free parameters, -1..1, row by row
  float ssq = 0.0f;
  Chichi chichi;
};
std::vector<Snapshot> g_snaps;
void take_snapshot() {
  const FitState& st = fit_state();
  Snapshot s;
  s.par.assign(st.functn.par.begin(), st.functn.par.begin() + st.functn.npar);
  s.pdev.assign(st.errorc.pdev.begin(), st.errorc.pdev.begin() + st.functn.npar);
  s.chichi = st.chichi;
  // The package keeps correlations in per cent.
  const int nvar = st.errorc.nvar;
  for (int k = 0; k < nvar * nvar; ++k) {
    s.correlation.push_back(st.errorc.covm[static_cast<std::size_t>(k)] / 100.0f);
  }
  for (int i = 0; i < st.fitlim.nfit; ++i) {
    s.ssq +=
        st.caldat.fmin[static_cast<std::size_t>(i)] * st.caldat.fmin[static_cast<std::size_t>(i)];
  }
  g_snaps.push_back(s);
}

// V lines that start every parameter of the problem at `start`, free.
std::string start_lines(std::span<const float> start) {
  std::string s;
  char line[64];
  for (std::size_t i = 0; i < start.size(); ++i) {
    std::snprintf(line, sizeof line, "V %zu %.9g 1\n", i + 1, static_cast<double>(start[i]));
    s += line;
  }
  return s;
}

class TruthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PGPLOT_ZOR_DEV_1", "/NULL", 1);
    setenv("PGPLOT_ZOR_DEV_2", "/NULL", 1);
    reset_fit_state();
    reset_command_loop();
    reset_results_file();
    runtime::reset_lost_work();
    plot::reset_device_manager();
    runtime::reset_units();
    hooks() = Hooks{default_ftxhlp, default_iniwin, default_userlog, take_snapshot};
    g_snaps.clear();
    g_errors.clear();
    g_title.clear();
    dir_.reset();
    dir_ = std::make_unique<testing_support::TempDir>();
    out_.clear();
  }
  void TearDown() override {
    runtime::reset_units();
    plot::reset_device_manager();
    hooks() = Hooks{default_ftxhlp, default_iniwin, default_userlog, default_ftextp};
    dir_.reset();
  }
  // A session of `problem` on these input lines, with the given switches.
  void run(const nist::Problem& p,
           const std::string& input,
           int converge,
           int verdict,
           int results,
           Model model = problem_model) {
    g_problem = &p;
    UserBlocks& u = user_blocks();
    u.tnpar = p.n();
    for (int i = 0; i < p.n(); ++i) {
      u.tnames[static_cast<std::size_t>(i)].assign("b" + std::to_string(i + 1));
    }
    UserSettings& s = user_settings();
    s.converge = converge != 0;
    s.verdict = verdict != 0;
    s.results = results != 0 ? ResultsRecord::kFile : ResultsRecord::kNone;
    runtime::unit(runtime::kConsoleOut).attach_sink(&out_);
    runtime::unit(runtime::kConsoleIn).attach_source(input);
    velmor("nist", problem_reader, model);
  }

  // The name of the results file in the working directory ("" when there is none).
  std::string results_name() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_->path())) {
      const std::string name = e.path().filename().string();
      if (name.size() > 5 && name.ends_with(".json")) return name;
    }
    return "";
  }

  std::unique_ptr<testing_support::TempDir> dir_;
  std::string out_;
};

double worst_lre(const nist::Problem& p, const std::vector<float>& b) {
  double worst = 11.0;
  for (int k = 0; k < p.n(); ++k) {
    worst = std::min(worst,
                     nist::log_relative_error(static_cast<double>(b[static_cast<std::size_t>(k)]),
                                              p.certified[static_cast<std::size_t>(k)]));
  }
  return worst;
}

// The verdict's first line in a console transcript.
std::string verdict_line(const std::string& out) {
  const auto at = out.find(" FIT ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

// One F to convergence ends where F typed again and again ends: a restart is F again, so on
// every problem that converges the parameters and the sum of squares agree bit for bit, and
// the digits reached are those measured here for the single-precision engine.
TEST_F(TruthTest, OneFitToConvergenceEndsWhereRepeatedFitsEnd) {
  struct Case {
    const char* name;
    int restarts;   // restarts the fit to convergence makes
    double digits;  // correct digits of the worst parameter, measured
  };
  const Case cases[] = {
      {"Misra1a", 2, 4.8},
      {"Chwirut2", 2, 5.0},
      {"Gauss1", 1, 4.0},
      {"Gauss2", 2, 3.4},
      {"Gauss3", 2, 3.6},
      {"DanWood", 1, 4.1},
      {"Misra1b", 2, 4.6},
      {"Kirby2", 2, 2.9},
      {"Hahn1", 3, 2.9},
      {"Rat42", 2, 3.1},
      {"Bennett5", 1, 2.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nist::Problem& p = problem(c.name);
    SetUp();
    run(p, "R\n" + start_lines(p.start1) + "F 5000 N\nJ\n", 1, 1, 0);
    ASSERT_EQ(g_snaps.size(), 1u);
    const Snapshot once = g_snaps.back();
    const std::string line = verdict_line(out_);
    TearDown();

    SetUp();
    std::string input = "R\n" + start_lines(p.start1);
    for (int k = 0; k < 8; ++k) input += "F 5000 N\nJ\n";
    run(p, input, 0, 0, 0);
    ASSERT_EQ(g_snaps.size(), 8u);
    const Snapshot repeated = g_snaps.back();
    // The repeated fits have stopped falling by the last two.
    EXPECT_EQ(g_snaps[6].ssq, repeated.ssq);
    TearDown();

    EXPECT_EQ(once.par, repeated.par);
    EXPECT_EQ(once.ssq, repeated.ssq);
    EXPECT_GE(worst_lre(p, once.par), c.digits);
    EXPECT_NE(line.find("EVALUATIONS (" + std::to_string(c.restarts) + " RESTARTS)"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.rfind(" FIT CONVERGED AFTER ", 0), 0u) << line;
  }
}

// The switches off: one F stops where the minimiser first says it is done, with no verdict.
TEST_F(TruthTest, SwitchesOffLeaveTheFirstEndAndPrintNothingNew) {
  const nist::Problem& p = problem("Gauss2");
  run(p, "R\n" + start_lines(p.start1) + "F 5000 N\nJ\n", 0, 0, 0);
  ASSERT_EQ(g_snaps.size(), 1u);
  // The first F stops short of the optimum (1247.5359 after restarts).
  EXPECT_NEAR(g_snaps[0].ssq, 1248.872f, 0.01f);
  EXPECT_EQ(out_.find(" FIT "), std::string::npos);
  EXPECT_EQ(out_.find("WARNING"), std::string::npos);
  EXPECT_FALSE(dir_->exists("nist001.json"));
  EXPECT_EQ(last_fit_record(), "");
}

// A fixture problem: the model of `model` over the points (x, y), with errors e (empty: none).
nist::Problem fixture(nist::Model model, int npar, std::vector<float> x, std::vector<float> y) {
  nist::Problem p;
  p.name = "fixture";
  p.model = model;
  p.certified.assign(static_cast<std::size_t>(npar), 0.0);
  p.x = std::move(x);
  p.y = std::move(y);
  return p;
}

// Points x0, x0 + dx, ... with y from f and a small alternating wobble, so that no fit is exact.
nist::Problem sampled(nist::Model model,
                      int npar,
                      int n,
                      float x0,
                      float dx,
                      const std::function<float(float)>& f,
                      float wobble) {
  std::vector<float> x, y;
  for (int i = 0; i < n; ++i) {
    const float xi = x0 + dx * static_cast<float>(i);
    x.push_back(xi);
    y.push_back(f(xi) + ((i % 2) == 0 ? wobble : -wobble));
  }
  return fixture(model, npar, x, y);
}

// The program's own check, as a peak-fitting program adds it: the last parameter is a centre.
void centre_check(void* /*context*/, const FitView& fit, VerdictWarning warn) {
  const auto c = static_cast<std::size_t>(fit.npar - 1);
  if (fit.par[c] < fit.xlow || fit.par[c] > fit.xhigh) {
    warn("CENTRE_OUTSIDE", "CENTRE " + fit.name[c].str() + " LIES OUTSIDE THE FITTED X RANGE");
  }
}

// The request of an interrupt during the fifth evaluation.
int g_evaluations = 0;
void interrupting_model(int npar,
                        const float p[],
                        int n,
                        const float x[],
                        const float y[],
                        const float e[],
                        float yc[],
                        float f[]) {
  problem_model(npar, p, n, x, y, e, yc, f);
  if (++g_evaluations == 5) runtime::request_interrupt();
}

// Every end line and every warning of the verdict, each provoked once by a small fixture.
TEST_F(TruthTest, VerdictLinesAndWarnings) {
  const auto line = [](float a, float b) { return [a, b](float x) { return a + b * x; }; };
  const nist::Problem misra = problem("Misra1a");
  const nist::Problem rat43 = problem("Rat43");
  const nist::Problem boxbod = problem("BoxBOD");
  // b1 * x^b2 over data that do not depend on x: b2 ends near 0 with a larger error.
  const nist::Problem flat =
      sampled(nist::Model::kDanWood, 2, 20, 1.0f, 0.05f, line(2.0f, 0.0f), 0.3f);
  // b1 (1 - exp(-b2 x)) at tiny x is b1 b2 x: the two are one parameter to the data.
  const nist::Problem product =
      sampled(nist::Model::kMisra1a, 2, 20, 0.001f, 0.001f, line(0.0f, 500.0f), 0.001f);
  // b1 (1 - exp(-b2 x)) with a third parameter the model never reads.
  const nist::Problem ignored = sampled(
      nist::Model::kMisra1a,
      3,
      20,
      1.0f,
      1.0f,
      [](float x) { return 50.0f * (1.0f - std::exp(-0.1f * x)); },
      0.2f);
  // A saturating curve cannot follow a sine: with small errors the chi-squared is far too big.
  const nist::Problem sine = sampled(
      nist::Model::kMisra1a,
      2,
      30,
      1.0f,
      1.0f,
      [](float x) { return 10.0f + 5.0f * std::sin(x); },
      0.0f);
  struct Case {
    const char* name;
    const nist::Problem* problem;
    std::string starts;              // V lines
    std::string fit;                 // the F command
    std::vector<float> errors;       // the errors the reader gives (empty: none)
    bool hook;                       // the program's centre check is on
    bool interrupt;                  // the model asks for an interrupt
    std::vector<std::string> lines;  // lines the console must show
  };
  const std::vector<float> small(30, 0.05f);
  const std::vector<float> big(20, 100.0f);
  const Case cases[] = {
      {"converged",
       &misra,
       start_lines(misra.start1),
       "F 5000 N",
       {},
       false,
       false,
       {" FIT CONVERGED AFTER 43 EVALUATIONS (2 RESTARTS): SUM OF SQUARES 0.10780E+05 -> "
        "0.12455E+00"}},
      {"evaluation limit",
       &misra,
       start_lines(misra.start1),
       "F 6 N",
       {},
       false,
       false,
       {" FIT NOT CONVERGED: LIMIT OF 6 EVALUATIONS REACHED"}},
      {"no decrease",
       &rat43,
       start_lines(rat43.start1),
       "F 5000 N",
       {},
       false,
       false,
       {" FIT NOT CONVERGED: NO FURTHER DECREASE FOUND AFTER 29 EVALUATIONS"}},
      {"interrupted",
       &misra,
       start_lines(misra.start1),
       "F 5000 N",
       {},
       false,
       true,
       {" FIT NOT CONVERGED: INTERRUPTED AFTER 4 EVALUATIONS"}},
      {"model not finite",
       &boxbod,
       start_lines(boxbod.start1),
       "F 5000 N",
       {},
       false,
       false,
       {" FIT NOT CONVERGED: MODEL VALUES NOT FINITE AT EVALUATION 5"}},
      {"a zero start",
       &misra,
       "V 1 0 1\nV 2 0.0005 1\n",
       "F 5000 N",
       {},
       false,
       false,
       {" WARNING: PARAMETER b1 STARTED AT 0 AND COULD NOT MOVE: GIVE IT A START VALUE OTHER "
        "THAN 0"}},
      {"not determined",
       &flat,
       "V 1 2 1\nV 2 0.1 1\n",
       "F 5000 N",
       {},
       false,
       false,
       {" WARNING: PARAMETER b2 IS NOT DETERMINED BY THE DATA: STANDARD ERROR "}},
      {"a parameter without influence",
       &ignored,
       "V 1 40 1\nV 2 0.2 1\nV 3 7 1\n",
       "F 5000 N",
       {},
       false,
       false,
       {" WARNING: PARAMETER b3 IS NOT DETERMINED BY THE DATA: IT HAS NO EFFECT ON THE MODEL\n"}},
      {"the same parameter twice",
       &product,
       "V 1 400 1\nV 2 0.002 1\n",
       "F 5000 N",
       {},
       false,
       false,
       {" WARNING: b1 AND b2 ARE CORRELATED (-1.000): THE DATA CANNOT TELL THEM APART; FIX ONE "
        "OR TIE IT TO THE OTHER"}},
      {"a model that cannot describe the data",
       &sine,
       "V 1 10 1\nV 2 1 1\n",
       "F 5000 N",
       small,
       false,
       false,
       {" WARNING: CHI-SQUARED PROBABILITY  0.00E+00 IS BELOW 0.001: THE MODEL OR THE ERRORS DO "
        "NOT DESCRIBE THE DATA"}},
      {"errors overestimated",
       &flat,
       "V 1 2 1\nV 2 0.1 1\n",
       "F 5000 N",
       big,
       false,
       false,
       {" WARNING: CHI-SQUARED PROBABILITY 1.00000 IS ABOVE 0.999: THE ERRORS ARE OVERESTIMATED"}},
      {"the program's own check",
       &misra,
       start_lines(misra.start1),
       "F 5000 N",
       {},
       true,
       false,
       {" WARNING: CENTRE b2 LIES OUTSIDE THE FITTED X RANGE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    g_errors = c.errors;
    g_evaluations = 0;
    if (c.hook) hooks().check_fit = centre_check;
    g_problem = c.problem;
    run(*c.problem,
        "R\n" + c.starts + c.fit + "\n",
        1,
        1,
        0,
        c.interrupt ? interrupting_model : problem_model);
    for (const std::string& want : c.lines) {
      EXPECT_NE(out_.find(want), std::string::npos) << want << "\n" << out_;
    }
    TearDown();
  }
}

// The bits of a float as the independent reader sees them: Python's json module reads the
// number as a double, struct rounds it to single precision.
constexpr const char* kReadBack = R"(
import json, struct, sys
def bits(v):
    if v is None:
        return 'null'
    return str(struct.unpack('<I', struct.pack('<f', v))[0])
d = json.load(open(sys.argv[1]))
print(d['program'], d['package_version'], len(d['fits']))
for f in d['fits']:
    print('fit', f['fit_number'], f['end'], f['restarts'], f['degrees_of_freedom'],
          f['points_in_use'], f['data_file'], bits(f['reduced_chi_squared']),
          bits(f['probability']), bits(f['r_factor_percent']), bits(f['sum_of_squares']),
          len(f['correlation']['matrix']), ' '.join(w['code'] for w in f['warnings']))
    print('correlation', ' '.join(f['correlation']['parameters']))
    for row in f['correlation']['matrix']:
        print(' '.join(bits(v) for v in row))
    for p in f['parameters']:
        # The % deviation is the error in per cent of the value before the fit, restarts or not.
        pdev, err, start = p['error_percent_of_start'], p['error'], p['start']
        pdev_ok = abs(pdev - 100 * err / abs(start)) <= 1e-4 * abs(pdev) + 1e-30
        print(p['name'], p['state'], p.get('tied_to', '-'), bits(p['value']),
              bits(p['error_percent_of_start']), 'pdev' if pdev_ok else 'PDEV %g' % pdev)
)";

std::string bits(float v) { return std::to_string(std::bit_cast<std::uint32_t>(v)); }

// What the reader must print for the fit a snapshot saw.
std::string expected_fit(const Snapshot& s, int number, int restarts, const std::string& warnings) {
  std::string out = "fit " + std::to_string(number) + " converged " + std::to_string(restarts) +
                    " " + std::to_string(s.chichi.ndf) + " 250 Gauss2.dat " +
                    bits(s.chichi.chired) + " " + bits(s.chichi.chprob) + " " +
                    bits(s.chichi.rfac) + " " + bits(s.ssq) + " 6 " + warnings + "\n";
  // The free ones: b2..b7 (b1 fixed, b8 tied).
  out += "correlation b2 b3 b4 b5 b6 b7\n";
  for (std::size_t row = 0; row < 6; ++row) {
    for (std::size_t col = 0; col < 6; ++col) {
      const float c = s.correlation.at(row * 6 + col);
      // Correlations, not per cent: the diagonal is one.
      if (row == col) {
        EXPECT_NEAR(c, 1.0f, 1e-5f) << row;
      }
      EXPECT_LE(std::fabs(c), 1.0f + 1e-5f) << row << " " << col;
      out += (col > 0 ? " " : "") + bits(c);
    }
    out += "\n";
  }
  const char* state[] = {
      "fixed -", "free -", "free -", "free -", "free -", "free -", "free -", "tied b5"};
  for (std::size_t i = 0; i < 8; ++i) {
    out += "b" + std::to_string(i + 1) + " " + state[i] + " " + bits(s.par[i]) + " " +
           bits(s.pdev[i]) + " pdev\n";
  }
  return out;
}

// The results file read back by Python's json module: every fit of the run, parameter states,
// and the values bit for bit as the fit left them.
TEST_F(TruthTest, ResultsFileReadsBackBitForBit) {
  const nist::Problem& p = problem("Gauss2");
  g_errors.assign(static_cast<std::size_t>(p.m()), 2.5f);
  // b1 fixed, b8 (a width) tied to b5 (the other width).
  std::string input = "R Gauss2.dat\n" + start_lines(p.start1) + "V 1 97 0\nV 8 19 -5\n";
  input += "F 5000 N\nJ\nF 5000 N\nJ\n";
  dir_->write("sequ.seq", " 41\n");
  run(p, input, 1, 0, 1);
  ASSERT_EQ(g_snaps.size(), 2u);
  // The hardcopy unit took number 42 at start-up; the results file takes the next one.
  ASSERT_EQ(results_name(), "nist043.json") << out_;
  EXPECT_FALSE(dir_->exists("nist043.json.part"));
  const auto r = testing_support::run_program(
      "/usr/bin/python3", {"-c", kReadBack, results_name()}, "", {}, dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want = "nist 6.6 2\n" + expected_fit(g_snaps[0], 1, 3, "CHI2_LOW") +
                           expected_fit(g_snaps[1], 2, 1, "CHI2_LOW");
  EXPECT_EQ(r.out, want);
  // The last fit's record is the file's last fit, on one line.
  const std::string record = last_fit_record();
  EXPECT_EQ(record.find('\n'), std::string::npos);
  EXPECT_NE(record.find("\"fit_number\":2"), std::string::npos);
}

// A results file that cannot be written costs one line and counts as lost work; the dialogue
// goes on.
TEST_F(TruthTest, ResultsFileThatCannotBeWrittenIsLostWork) {
  const nist::Problem& p = problem("Misra1a");
  dir_->write("sequ.seq", " 41\n");
  std::filesystem::create_directory(dir_->path() / "nist043.json.part");
  run(p, "R\n" + start_lines(p.start1) + "F 5000 N\nV\n", 1, 0, 1);
  EXPECT_NE(out_.find("\n CANNOT WRITE RESULTS FILE nist043.json\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("PARAMETER"), std::string::npos);  // V still answered
  EXPECT_TRUE(runtime::lost_work());
  EXPECT_FALSE(dir_->exists("nist043.json"));
}

// A run killed at any moment leaves the last complete results file: the file is only ever
// replaced whole. The child fits again and again; it is killed once its file holds 3 fits.
TEST_F(TruthTest, KilledRunLeavesTheLastCompleteResultsFile) {
  const nist::Problem& p = problem("Misra1a");
  std::string input = "R\n" + start_lines(p.start1);
  for (int k = 0; k < 2000; ++k) input += "V 1 500 1\nV 2 0.0001 1\nF 5000 N\n";
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    run(p, input, 1, 1, 1);
    _exit(0);
  }
  auto fits_in_file = [this] {
    const std::string text = dir_->read(results_name());
    std::size_t k = 0;
    for (auto at = text.find("\"fit_number\""); at != std::string::npos;
         at = text.find("\"fit_number\"", at + 1)) {
      ++k;
    }
    return k;
  };
  testing_support::wait_until(
      [&] { return fits_in_file() >= 3; }, testing_support::kPatienceMs, 10);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
  const auto r = testing_support::run_program(
      "/usr/bin/python3", {"-c", kReadBack, results_name()}, "", {}, dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("nist 6.6 ", 0), 0u);
  EXPECT_GE(fits_in_file(), 3u);
}

// Each fit adds to the results file in place: the file stays the same file (never a new one
// renamed over it), what it held before is kept byte for byte up to its closing line, and each
// state in between is a complete document. J after each fit looks at the file.
struct FileState {
  ino_t inode = 0;
  std::string text;
};
std::vector<FileState> g_file_states;
void look_at_results_file() {
  struct stat info {};
  FileState f;
  if (::stat("nist043.json", &info) == 0) {
    f.inode = info.st_ino;
    std::FILE* in = std::fopen("nist043.json", "rb");
    char buffer[4096];
    for (std::size_t got; in != nullptr && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
      f.text.append(buffer, got);
    }
    if (in != nullptr) std::fclose(in);
  }
  g_file_states.push_back(f);
}

TEST_F(TruthTest, EachFitAddsToTheResultsFileInPlace) {
  const nist::Problem& p = problem("Misra1a");
  dir_->write("sequ.seq", " 41\n");
  hooks().ftextp = look_at_results_file;
  g_file_states.clear();
  std::string input = "R\n";
  for (int k = 0; k < 4; ++k) input += start_lines(p.start1) + "F 5000 N\nJ\n";
  run(p, input, 1, 0, 1);
  ASSERT_EQ(g_file_states.size(), 4u);
  const std::string closing = "\n]}\n";
  for (std::size_t k = 0; k < g_file_states.size(); ++k) {
    SCOPED_TRACE(k);
    const FileState& f = g_file_states[k];
    ASSERT_NE(f.inode, 0u);
    EXPECT_EQ(f.inode, g_file_states[0].inode);
    ASSERT_TRUE(f.text.ends_with(closing)) << f.text;
    const nlohmann::json doc = nlohmann::json::parse(f.text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << f.text;
    EXPECT_EQ(doc["fits"].size(), k + 1);
    if (k > 0) {
      const std::string& before = g_file_states[k - 1].text;
      EXPECT_EQ(f.text.compare(
                    0, before.size() - closing.size(), before, 0, before.size() - closing.size()),
                0);
    }
  }
}

// A title and a data file name in Latin-1 (bytes that are not UTF-8, ordinary in older
// archives) never stop a fit: the record takes them as Latin-1 and reads back as the same text.
TEST_F(TruthTest, TextThatIsNotUtf8IsRecordedAsLatin1) {
  const nist::Problem& p = problem("Misra1a");
  g_title =
      "Probe 5\xB5m, \xC5ngstr\xF6m, 20\xB0"
      "C";
  dir_->write("sequ.seq", " 41\n");
  run(p, "R r\xE9sum\xE9.dat\n" + start_lines(p.start1) + "F 5000 N\nF 5000 N\n", 1, 0, 1);
  EXPECT_EQ(out_.find("CANNOT WRITE"), std::string::npos) << out_;
  EXPECT_FALSE(runtime::lost_work());
  EXPECT_NE(last_fit_record().find("\"fit_number\":2"), std::string::npos);
  const auto r =
      testing_support::run_program("/usr/bin/python3",
                                   {"-c",
                                    "import json,sys\n"
                                    "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                    "for f in d['fits']: print(f['title'].encode('latin-1').hex(), "
                                    "f['data_file'].encode('latin-1').hex())\n",
                                    "nist043.json"},
                                   "",
                                   {},
                                   dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string title_hex = "50726f62652035b56d2c20c56e67737472f66d2c203230b043";
  const std::string file_hex = "72e973756de92e646174";
  EXPECT_EQ(r.out, title_hex + " " + file_hex + "\n" + title_hex + " " + file_hex + "\n");
}

// After the running number wrapped round, the number a run takes may be that of an earlier
// run's results file: that file is left as it was and the run takes the next free number.
TEST_F(TruthTest, AnEarlierRunsResultsFileIsNeverReplaced) {
  const nist::Problem& p = problem("Misra1a");
  dir_->write("sequ.seq", " 41\n");
  dir_->write("nist043.json", "an earlier run\n");
  dir_->write("nist044.json", "another earlier run\n");
  run(p, "R\n" + start_lines(p.start1) + "F 5000 N\nF 5000 N\n", 1, 0, 1);
  EXPECT_EQ(out_.find("CANNOT WRITE"), std::string::npos) << out_;
  EXPECT_EQ(dir_->read("nist043.json"), "an earlier run\n");
  EXPECT_EQ(dir_->read("nist044.json"), "another earlier run\n");
  const auto r = testing_support::run_program(
      "/usr/bin/python3", {"-c", kReadBack, "nist045.json"}, "", {}, dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("nist 6.6 2\n", 0), 0u) << r.out;
  EXPECT_FALSE(dir_->exists("nist045.json.part"));
}

}  // namespace
}  // namespace fitpkg
