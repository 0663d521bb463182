// Commands V, F, P, L and W in process: the parameter table, the fit forms, ties, the fit's
// plot calls, whole fits of the example model, the fit listing and the plot-data file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/krel/krel_program.h"
#include "fitpkg/dialogue/command_loop.h"
#include "fitpkg/dialogue/help.h"
#include "fitpkg/state/fit_state.h"
#include "plot/device_manager.h"
#include "plot/pg.h"
#include "runtime/channel.h"
#include "runtime/interrupt.h"
#include "runtime/layout.h"
#include "tests/support/temp_dir.h"

namespace fitpkg {
namespace {

std::unique_ptr<FitState> g_seen;
std::array<float, kMaxPar> g_old{};
std::function<void()> g_on_j;  // extra work of the J hook
void take_snapshot() {
  if (g_on_j) g_on_j();
  *g_seen = fit_state();
  const auto old = old_values();
  std::copy(old.begin(), old.end(), g_old.begin());
}

// The example model, breaking down (NaN residuals) from the g_break_at-th call on.
int g_calls = 0;
int g_break_at = 0;
void breaking_gauss(int npar,
                    const float p[],
                    int n,
                    const float x[],
                    const float y[],
                    const float e[],
                    float yc[],
                    float f[]) {
  krel::gauss(npar, p, n, x, y, e, yc, f);
  if (g_break_at > 0 && ++g_calls >= g_break_at) f[0] = std::nanf("");
}

// The example model, with the user's interrupt arriving during the g_interrupt_at-th call, and
// the sum of squares of every call.
int g_interrupt_at = 0;
std::vector<float> g_sums;
void interrupted_gauss(int npar,
                       const float p[],
                       int n,
                       const float x[],
                       const float y[],
                       const float e[],
                       float yc[],
                       float f[]) {
  krel::gauss(npar, p, n, x, y, e, yc, f);
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += f[i] * f[i];
  g_sums.push_back(s);
  if (static_cast<int>(g_sums.size()) == g_interrupt_at) runtime::request_interrupt();
}

// The example spectrum: 40 points, a peak near x = 0.35 on a sloping background.
std::string example_spectrum() {
  return testing_support::read_file(std::string(VELMOR_TEST_DATA) + "/krel_example.dat");
}

// Parameter lines that start the example fit from a rough guess, all five free.
constexpr const char* kRoughStart = "V 1 0.1 1\nV 2 0.5 1\nV 3 1 1\nV 4 0.1 1\nV 5 10 1\n";

class FitCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PGPLOT_ZOR_DEV_1", "/NULL", 1);
    setenv("PGPLOT_ZOR_DEV_2", "/NULL", 1);
    reset_fit_state();
    reset_command_loop();
    plot::reset_device_manager();
    runtime::reset_units();
    hooks() = Hooks{default_ftxhlp, default_iniwin, default_userlog, take_snapshot};
    g_seen = std::make_unique<FitState>();
    g_calls = 0;
    g_break_at = 0;
    g_on_j = nullptr;
    krel::declare_model();
    dir_.reset();  // back to the first directory before the next one is made
    dir_ = std::make_unique<testing_support::TempDir>();
    dir_->write("peak.dat", example_spectrum());
    trace_.clear();
    out_.clear();
  }
  void TearDown() override {
    plot::pg::set_trace(nullptr);
    runtime::reset_units();
    plot::reset_device_manager();
    hooks() = Hooks{default_ftxhlp, default_iniwin, default_userlog, default_ftextp};
    dir_.reset();
  }
  // One session on these input lines, with the plot calls traced; J takes a snapshot.
  void run(const std::string& input, Model model = krel::gauss) {
    runtime::unit(runtime::kConsoleOut).attach_sink(&out_);
    runtime::unit(runtime::kConsoleIn).attach_source(input);
    plot::pg::set_trace(&trace_);
    velmor("krel", krel::gsread, model);
    plot::pg::set_trace(nullptr);
  }
  const FitState& seen() const { return *g_seen; }
  bool console_has(const std::string& text) const { return out_.find(text) != std::string::npos; }
  int trace_count(const std::string& prefix) const {
    int k = 0;
    for (const auto& l : trace_) k += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return k;
  }

  std::unique_ptr<testing_support::TempDir> dir_;
  std::string out_;
  std::vector<std::string> trace_;
};

TEST_F(FitCommandTest, ParameterCommandSetsValuesStepsAndControls) {
  struct Case {
    const char* name;
    std::string input;
    std::function<void(const FitState&, const std::string&)> check;
  };
  const Case cases[] = {
      {"no third number: value set, step 0",
       "V 2 1.5\nJ\n",
       [](const FitState& s, const std::string&) {
         EXPECT_EQ(s.functn.par[1], 1.5f);
         EXPECT_EQ(s.functn.step[1], 0.0f);
       }},
      {"the number is truncated",
       "V 2.9 1.5 1\nJ\n",
       [](const FitState& s, const std::string&) {
         EXPECT_EQ(s.functn.par[1], 1.5f);
         EXPECT_EQ(s.functn.step[1], 1.0f);
         EXPECT_EQ(s.functn.par[2], 0.0f);
       }},
      {"a tie to the last parameter is taken",
       "V 4 2.0 -5\nJ\n",
       [](const FitState& s, const std::string& out) {
         EXPECT_EQ(s.functn.step[3], -5.0f);
         EXPECT_EQ(out.find("ONLY"), std::string::npos);
       }},
      {"a tie beyond the count sets the value and keeps the step",
       "V 4 1 0.5\nV 4 2.0 -6\nJ\n",
       [](const FitState& s, const std::string& out) {
         EXPECT_EQ(s.functn.par[3], 2.0f);
         EXPECT_EQ(s.functn.step[3], 0.5f);
         EXPECT_NE(out.find(" ONLY   5 PARAMETERS TO CONSTRAIN - NEGATIVE STEP INPUT IGNORED\n"),
                   std::string::npos);
       }},
      {"a step between -1 and 0 is stored as typed",
       "V 2 1.5 -0.5\nJ\n",
       [](const FitState& s, const std::string&) { EXPECT_EQ(s.functn.step[1], -0.5f); }},
      {"controls: positive values only",
       "V 100 0\nV 100 -1\nV 300 0.05\nV 200 0.5\nV 50 3\nJ\n",
       [](const FitState& s, const std::string&) {
         EXPECT_EQ(s.fitcon.dmax, 100.0f);
         EXPECT_FLOAT_EQ(s.fitcon.hsub, 0.05f);
         EXPECT_FLOAT_EQ(s.fitcon.acc, 0.5f);
         for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s.functn.par[i], 0.0f);
       }},
      {"setting a value drops the menu line from the next prompt, a listing brings it back",
       "V 1 2 1\nV\nJ\n",
       [](const FitState&, const std::string& out) {
         // Four prompts (the last meets the end of input), the second without the menu line.
         auto count = [&out](const std::string& what) {
           std::size_t k = 0;
           for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
             ++k;
           }
           return k;
         };
         EXPECT_EQ(count("krel> "), 4u);
         EXPECT_EQ(count(" TYPE HELP OR OPTION"), 3u);
         EXPECT_NE(out.find(" TYPE HELP OR OPTION", out.find("CURRENT LIMITS")), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    run(c.input);
    c.check(seen(), out_);
    TearDown();
  }
}

TEST_F(FitCommandTest, ParameterTableLayout) {
  for (const char* list : {"V", "V 0", "V 0.9", "V -3"}) {
    SCOPED_TRACE(list);
    SetUp();
    run(std::string("V 1 2 1\nV 5 -0.00125 -1\nV 100 50\n") + list + "\n");
    const std::string want =
        " VELMOR 6.6  TITLE:" + std::string(50, ' ') +
        "\n"
        " FITTING Y : COUNTS                 VERSUS X : CHANNEL             \n"
        " NUMBER  PARAMETER   VALUE    (  OLD VALUE )     STEP     % DEVIATION \n"
        "    1   CENTRE       2.000    (   0.000    )   1.000          0.00\n"
        "    2   SIGMA        0.000    (   0.000    )   0.000          0.00\n"
        "    3   FLAT BAK     0.000    (   0.000    )   0.000          0.00\n"
        "    4   SLOPE        0.000    (   0.000    )   0.000          0.00\n"
        "    5   HEIGHT     -0.1250E-02(   0.000    )  -1.000          0.00\n"
        "  100     MAXIMUM STEP    50.00       300  SUBSTEP   0.01000\n"
        "  200     ACCURACY      0.1000E-01\n"
        " THERE ARE    0 POINTS IN THE CURRENT RANGE SET BY \"ONLY\" COMMAND.\n"
        " CURRENT LIMITS (IF RANGE IS NON-ZERO) ARE : \n"
        "   0.00     TO  0.00       0.00     TO  0.00       0.00     TO  0.00    \n";
    EXPECT_NE(out_.find(want), std::string::npos) << out_;
    TearDown();
  }
}

TEST_F(FitCommandTest, FitIsRefusedWithoutDataStepsOrEnoughPoints) {
  run("F 10\nR\npeak.dat\nF 10\nO -1.9 -1.5\nV 1 1 1\nV 2 1 1\nV 3 1 1\nV 4 1 1\nV 5 1 1\n"
      "F 10\nJ\n");
  EXPECT_TRUE(console_has(" DATA AND/OR FUNCTION PARAMETERS NOT INITIALISED\n"));
  EXPECT_TRUE(console_has(" NO STEPS HAVE BEEN SET FOR ANY VARIABLE !\n"));
  EXPECT_TRUE(console_has(" ERROR- TRYING TOFIT    5 POINTS WITH    5 PARAMETERS\n"));
  EXPECT_FALSE(console_has("FITTING....."));
  EXPECT_EQ(seen().chichi.nfitno, 0);
  EXPECT_EQ(seen().functn.par[0], 1.0f);
}

TEST_F(FitCommandTest, FitWithoutIterationCountOnlyEvaluatesAndDraws) {
  for (const char* f : {"F", "F 0", "F 0.9", "F -2"}) {
    SCOPED_TRACE(f);
    SetUp();
    run(std::string("R\npeak.dat\n") + kRoughStart + f + "\nJ\n");
    const FitState& s = seen();
    EXPECT_EQ(s.functn.par[0], 0.1f);
    EXPECT_EQ(s.functn.par[4], 10.0f);
    EXPECT_EQ(s.chichi.nfitno, 0);
    EXPECT_EQ(s.errorc.pdev[0], 0.0f);
    EXPECT_FALSE(console_has("FITTING....."));
    // The residual figure: root of the sum of squares over nfit, at 0.94 of the right edge.
    float sum = 0.0f;
    for (int i = 0; i < s.fitlim.nfit; ++i) sum += s.caldat.fmin[i] * s.caldat.fmin[i];
    const std::string r = runtime::format_text_args(11, "(G11.4)", std::sqrt(sum) / 40.0f);
    EXPECT_EQ(trace_count("mtxt RV 1 1 0 RESIDUAL"), 1);
    EXPECT_EQ(trace_count("mtxt RV 0.5 0.94 0 " + std::string(runtime::trim_right(r))), 1);
    TearDown();
  }
}

TEST_F(FitCommandTest, EvaluationWithNoPointInUseShowsAResidualOfZero) {
  run(std::string("R\npeak.dat\nO 5 6\n") + kRoughStart + "F\nJ\n");
  EXPECT_EQ(seen().fitlim.nfit, 0);
  EXPECT_EQ(trace_count("mtxt RV 0.5 0.94 0   0.000"), 1);
}

TEST_F(FitCommandTest, IterationLimitOfOneStillMakesTheDifferenceEvaluations) {
  run(std::string("R\npeak.dat\n") + "V 1 0.2 1\nV 2 0.5 1\nV 3 1\nV 4 0.1\nV 5 30 1\nF 1\nJ\n");
  EXPECT_EQ(seen().caldat.ncalf, 4);
  EXPECT_EQ(seen().fitrep.fitrep, 2);
  EXPECT_TRUE(console_has("FITTING.....\n\n .....ENDED\n LIMIT OF  1 ITERATIONS REACHED.\n"));
  EXPECT_EQ(seen().chichi.nfitno, 1);
  // The best of the four points: the parameters moved (a difference step lowered the sum).
  EXPECT_NE(seen().functn.par[4], 30.0f);
  EXPECT_EQ(seen().functn.par[2], 1.0f);
}

TEST_F(FitCommandTest, PlottingWhileFittingAndTheFinishedPlot) {
  // With plotting on: the label once, one residual figure per evaluation, 0.03 apart, a trial
  // curve per evaluation. F 1 also draws the model outside the fitted region (O leaves some).
  g_sums.clear();
  g_interrupt_at = 0;
  run(std::string("R\npeak.dat\nO -1 1.5\n") + kRoughStart + "F 1\nJ\n", interrupted_gauss);
  const int calls = seen().caldat.ncalf;
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(trace_count("mtxt RV 1 1 0 RESIDUAL"), 1);
  EXPECT_EQ(trace_count("mtxt RV 0.5 0.94 0 "), 1);
  EXPECT_EQ(trace_count("mtxt RV 0.5 0.91 0 "), 1);
  EXPECT_EQ(trace_count("mtxt RV 0.5 "), calls);
  // Each figure is that evaluation's: the root of its sum of squares over nfit - 1 (the model's
  // first call is the driver's own, before the fit's evaluations).
  ASSERT_GT(g_sums.size(), static_cast<std::size_t>(calls));
  std::vector<std::string> figures;
  for (const std::string& line : trace_) {
    if (line.rfind("mtxt RV 0.5 ", 0) == 0) figures.push_back(line.substr(line.rfind(' ') + 1));
  }
  ASSERT_EQ(figures.size(), static_cast<std::size_t>(calls));
  for (int k = 1; k <= calls; ++k) {
    const float r = std::sqrt(g_sums[static_cast<std::size_t>(k)]) / 25.0f;
    const std::string text = runtime::format_text_args(11, "(G11.4)", r);
    EXPECT_EQ(figures[static_cast<std::size_t>(k - 1)],
              runtime::trim_right(text).substr(text.find_first_not_of(' ')))
        << "evaluation " << k;
  }
  EXPECT_EQ(trace_count("mtxt B 3 0 0 FIT #  1"), 1);
  // Trial curves over the 26 points in use, then the residual curve.
  EXPECT_EQ(trace_count("line 26 "), calls + 1);
  EXPECT_GT(seen().extplt.next, 0);
  EXPECT_EQ(trace_count("pt " + std::to_string(seen().extplt.next) + " 1 "), 1);

  // F 10 N: no label, figures or trial curves, but the fit number and the residual curve; no
  // model outside the region after more than one iteration.
  TearDown();
  SetUp();
  run(std::string("R\npeak.dat\nO -1 1.5\n") + kRoughStart + "F 10 N\nJ\n");
  EXPECT_GT(seen().caldat.ncalf, 6);
  EXPECT_EQ(trace_count("mtxt RV"), 0);
  EXPECT_EQ(trace_count("mtxt B 3 0 0 FIT #  1"), 1);
  EXPECT_EQ(trace_count("line 26 "), 1);
  EXPECT_EQ(trace_count("pt " + std::to_string(seen().extplt.next) + " 1 "), 0);
  EXPECT_EQ(seen().flags.noplot, 0);
}

TEST_F(FitCommandTest, TiesMoveWithTheirDriverOrHoldTheirValue) {
  struct Case {
    const char* name;
    const char* lines;  // parameters 1, 2 and 5 free; 3 and 4 as given
    bool tied3;         // parameter 3 follows parameter `driver`
    std::size_t driver = 0;
  };
  const Case cases[] = {
      {"tie to an earlier free parameter", "V 3 2 -1\nV 4 0.1\n", true},
      {"tie to the free parameter just before", "V 3 2 -2\nV 4 0.1\n", true, 1},
      {"tie to a later parameter", "V 3 2 -5\nV 4 0.1\n", false},
      {"tie to itself", "V 3 2 -3\nV 4 0.1\n", false},
      {"tie to a tied parameter", "V 3 2 -4\nV 4 0.1 -1\n", false},
      {"step between -1 and 0", "V 3 2 -0.5\nV 4 0.1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    run(std::string("R\npeak.dat\nV 1 0.1 1\nV 2 0.5 1\nV 5 10 1\n") + c.lines + "F 30 N\nJ\n");
    const FitState& s = seen();
    if (c.tied3) {
      const float start = c.driver == 0 ? 0.1f : 0.5f;
      EXPECT_FLOAT_EQ(s.functn.par[2] / 2.0f, s.functn.par[c.driver] / start);
      EXPECT_EQ(s.errorc.pdev[2], s.errorc.pdev[c.driver]);
      EXPECT_NE(s.errorc.pdev[2], 0.0f);
    } else {
      EXPECT_EQ(s.functn.par[2], 2.0f);
      EXPECT_EQ(s.errorc.pdev[2], 0.0f);
    }
    EXPECT_NE(s.functn.par[0], 0.1f);
    EXPECT_EQ(s.errorc.nvar, 3);
  }
}

// ACCURACY is relative: the minimiser is asked for an absolute accuracy of the starting sum of
// squares times ACCURACY times 0.001. A one-parameter fit whose evaluation count shows the scale.
TEST_F(FitCommandTest, AccuracyIsScaledByTheStartingSumOfSquares) {
  // Only the width is free; measured counts. The package's ACCURACY of 0.01 takes 7 evaluations,
  // ten times finer or coarser takes 8 or 6: a scale off by ten either way shows.
  struct Case {
    const char* acc;
    int calls;
  } const cases[] = {{"0.001", 8}, {"0.01", 7}, {"0.1", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acc);
    SetUp();
    run(std::string("R\npeak.dat\nV 1 0.35 0\nV 2 0.2 1\nV 3 3 0\nV 4 1 0\nV 5 10 0\nV 200 ") +
        c.acc + "\nF 100 N\nJ\n");
    EXPECT_EQ(seen().caldat.ncalf, c.calls);
    EXPECT_NE(seen().functn.par[1], 0.2f) << "the width moved";
    TearDown();
  }
}

TEST_F(FitCommandTest, ScaledVariablesStartAtTheInverseStepAndMapBack) {
  // Parameter 3 is free but 0: it cannot move.
  run(std::string("R\npeak.dat\n") +
      "V 1 0.2 2.0\nV 2 0.5 0.5\nV 3 0 1\nV 4 0.1\nV 5 30 1\nF 1\nJ\n");
  const FitState& s = seen();
  EXPECT_EQ(s.functn.par[2], 0.0f);
  EXPECT_EQ(s.cnstrn.varidx[0], 1);
  EXPECT_EQ(s.cnstrn.varidx[1], 2);
  EXPECT_EQ(s.cnstrn.varidx[3], 0);
  EXPECT_EQ(g_old[0], 0.2f);
  EXPECT_EQ(s.functn.par[0], 0.2f * 2.0f * s.functn.pwork[0]);
  EXPECT_EQ(s.functn.par[1], 0.5f * 0.5f * s.functn.pwork[1]);
  // One difference step of hsub in x is a change of hsub * step * p0 in the parameter: from
  // x = 1/step = 0.5 and 2.0 the best of the four points is at most one step away.
  EXPECT_NEAR(s.functn.pwork[0], 0.5f, 0.0101f);
  EXPECT_NEAR(s.functn.pwork[1], 2.0f, 0.0101f);
}

TEST_F(FitCommandTest, PrintLevelSendsTheReportToTheListing) {
  run(std::string("R\npeak.dat\n") + kRoughStart + "F 50 0 1\nJ\n");
  EXPECT_TRUE(console_has("FITTING.....\n\n .....ENDED\n"));
  EXPECT_FALSE(console_has("NO MINIMUM FOUND"));
  EXPECT_FALSE(console_has("ITERATIONS REACHED"));
  runtime::reset_units();  // closes the listing
  // The hardcopy unit took number 1 at start-up, so the listing is number 2.
  const std::string lis = dir_->read("krel002.lis");
  EXPECT_NE(lis.find("THE FOLLOWING OUTPUT IS PROVIDED BY SUBROUTINE VA05A"), std::string::npos);
  EXPECT_NE(lis.find("THE FINAL SOLUTION CALCULATED BY VA05A REQUIRED"), std::string::npos);
}

TEST_F(FitCommandTest, InterruptEndsTheFitAtItsBestPoint) {
  // The driver's own first call is number 1; the interrupt arrives during the minimiser's 20th
  // evaluation (call 21), which completes, and the fit ends before the next one.
  g_interrupt_at = 21;
  g_sums.clear();
  run(std::string("R\npeak.dat\n") + kRoughStart + "F 200 N\nJ\n", interrupted_gauss);
  EXPECT_TRUE(console_has(" .....ENDED\n FIT INTERRUPTED AFTER 20 EVALUATIONS\n"));
  EXPECT_FALSE(console_has("ITERATIONS REACHED"));
  EXPECT_FALSE(runtime::interrupt_pending()) << "the request is taken back";
  const FitState& s = seen();
  EXPECT_EQ(s.chichi.nfitno, 1) << "an interrupted fit counts like an unfinished one";
  EXPECT_NE(s.errorc.pdev[0], 0.0f);
  // The parameters are the best point's: the final evaluation at them (the last call) gives
  // the least sum of squares of the minimiser's evaluations, to the rounding of the unpacking.
  ASSERT_EQ(g_sums.size(), 22u);
  const float best = *std::min_element(g_sums.begin() + 1, g_sums.end() - 1);
  EXPECT_NEAR(g_sums.back(), best, 1e-5f * best);
  EXPECT_LT(best, g_sums.front());
}

TEST_F(FitCommandTest, ModelThatBreaksDownKeepsTheBestFinitePoint) {
  g_break_at = 12;  // the driver's first model call counts too
  run(std::string("R\npeak.dat\n") + kRoughStart + "F 50 N\nJ\n", breaking_gauss);
  EXPECT_TRUE(
      console_has(" MODEL GAVE RESIDUALS THAT ARE NOT FINITE AT CALL   11 - BEST POINT KEPT\n"));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(std::isfinite(seen().functn.par[i])) << i;
  EXPECT_NE(seen().functn.par[0], 0.1f);  // the fit moved before breaking down

  // Breaking down at once keeps everything as it was.
  TearDown();
  SetUp();
  g_break_at = 1;
  run(std::string("R\npeak.dat\n") + kRoughStart + "F 50 N\nJ\n", breaking_gauss);
  EXPECT_TRUE(
      console_has(" MODEL GAVE RESIDUALS THAT ARE NOT FINITE AT CALL    1 - BEST POINT KEPT\n"));
  EXPECT_EQ(seen().functn.par[0], 0.1f);
  EXPECT_EQ(seen().chichi.nfitno, 0);
}

// The example fit solved independently: Gauss-Newton in double from the package's result.
std::array<double, 5> double_precision_fit(const FitState& s, std::array<double, 5> p) {
  const int n = s.fitlim.nfit;
  for (int it = 0; it < 50; ++it) {
    double a[5][6] = {};
    for (int i = 0; i < n; ++i) {
      const double x = static_cast<double>(s.obsdat.xuse[i]), t = (x - p[0]) / p[1],
                   g = std::exp(-0.5 * t * t);
      const double r = p[4] * g + p[2] + p[3] * x - static_cast<double>(s.obsdat.yuse[i]);
      const double d[5] = {p[4] * g * t / p[1], p[4] * g * t * t / p[1], 1.0, x, g};
      for (int k = 0; k < 5; ++k) {
        for (int l = 0; l < 5; ++l) a[k][l] += d[k] * d[l];
        a[k][5] -= d[k] * r;
      }
    }
    for (int c = 0; c < 5; ++c) {
      for (int r = 0; r < 5; ++r) {
        if (r == c) continue;
        const double q = a[r][c] / a[c][c];
        for (int k = 0; k < 6; ++k) a[r][k] -= q * a[c][k];
      }
    }
    for (int k = 0; k < 5; ++k) p[static_cast<std::size_t>(k)] += a[k][5] / a[k][k];
  }
  return p;
}

TEST_F(FitCommandTest, ExampleFitAgreesWithAnIndependentDoublePrecisionFit) {
  run(std::string("R\npeak.dat\n") + kRoughStart + "V 200 0.0001\nF 200 N\nJ\n");
  const FitState& s = seen();
  EXPECT_EQ(s.fitrep.fitrep, 0);
  std::array<double, 5> start{};
  for (std::size_t i = 0; i < 5; ++i) start[i] = static_cast<double>(s.functn.par[i]);
  const auto want = double_precision_fit(s, start);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(s.functn.par[i], want[i], 2e-3 * std::abs(want[i]) + 2e-3) << i;
  }
  EXPECT_EQ(s.chichi.nfitno, 1);
  EXPECT_EQ(s.chichi.ndf, 35);
  EXPECT_GT(s.chichi.rfac, 0.0f);
  EXPECT_GT(s.chichi.chired, 0.0f);
  EXPECT_GT(s.chichi.chprob, 0.0f);
  // A second fit from the first's result: x ends near 1/step = 1, so pdev is close to the
  // relative standard error in per cent of the new value.
  TearDown();
  SetUp();
  run(std::string("R\npeak.dat\n") + kRoughStart + "V 200 0.0001\nF 200 N\nF 200 N\nJ\n");
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(seen().errorc.pdev[i],
                100.0f * seen().errorc.verr[i],
                5e-3f * std::abs(seen().errorc.pdev[i]) + 1e-4f);
  }
  EXPECT_EQ(seen().chichi.nfitno, 2);
}

TEST_F(FitCommandTest, PlotFitsOnTheHardcopyAndLeavesTheDialogueFlags) {
  run(std::string("R\npeak.dat\n") + kRoughStart + "D\nP 50\nJ\n");
  const FitState& s = seen();
  EXPECT_NE(s.functn.par[0], 0.1f);
  EXPECT_EQ(g_old[0], 0.0f) << "P does not take the old values (still those of the start-up)";
  EXPECT_EQ(s.flags.noplot, 1) << "D's no-plot flag stays, so P drew no trial curves";
  EXPECT_EQ(trace_count("mtxt RV"), 0);
  EXPECT_EQ(trace_count("mtxt B 3 0 0 FIT #  1"), 1);
  // Unit 2 is selected for the plot and unit 1 again afterwards.
  const auto sel = std::count_if(
      trace_.begin(), trace_.end(), [](const std::string& l) { return l.rfind("select", 0) == 0; });
  EXPECT_GE(sel, 2);
}

// A user program of 40 parameters: a sum of cosines, yc = sum p(k) cos(k x / 4).
void cosines(int npar,
             const float p[],
             int n,
             const float x[],
             const float y[],
             const float[],
             float yc[],
             float f[]) {
  for (int i = 0; i < n; ++i) {
    float s = 0.0f;
    for (int k = 0; k < npar; ++k) s += p[k] * std::cos(static_cast<float>(k + 1) * x[i] / 4.0f);
    const float observed = y[i];
    yc[i] = s;
    f[i] = s - observed;
  }
}

TEST_F(FitCommandTest, ListingOfFortyParametersPagesTheConsoleAndWrapsTheMatrix) {
  auto& u = user_blocks();
  u.tnpar = 40;
  for (std::size_t k = 0; k < 40; ++k) u.tnames[k] = "P" + std::to_string(k + 1);
  std::string data = "COSINES\n\n\n";
  for (int i = 1; i <= 80; ++i) {
    const float x = 0.1f * static_cast<float>(i) - 2.0f;
    data += std::to_string(3.0f + std::cos(x)) + " 0.5 ";
    if (i % 5 == 0) data += "\n";
  }
  dir_->write("cos.dat", data);
  std::string input = "R\ncos.dat\n";
  for (int k = 1; k <= 30; ++k) input += "V " + std::to_string(k) + " 0.5 1\n";
  // J makes the screen one that shares the console, so the console pages wait for RETURN.
  g_on_j = [] { fit_state().tekenv.tekscr = 1; };
  input += "F 100 N\nJ\nL\n\n\n\nJ\n";
  run(input, cosines);
  EXPECT_EQ(seen().errorc.nvar, 30);

  // Console: two pages of 20 under the heading, each followed by the pause, and the pause after
  // the range lines.
  const auto page = [&](std::size_t from) { return out_.find(" FITTING Y : ", from); };
  const auto p1 = page(0), p2 = page(p1 + 1);
  ASSERT_NE(p2, std::string::npos);
  EXPECT_EQ(page(p2 + 1), std::string::npos);
  EXPECT_NE(out_.find("   20   P20 ", p1), std::string::npos);
  EXPECT_LT(out_.find("   20   P20 ", p1), p2);
  EXPECT_GT(out_.find("   21   P21 ", p1), p2);
  std::size_t pauses = 0;
  for (auto at = out_.find(" TYPE RETURN TO CONTINUE \n"); at != std::string::npos;
       at = out_.find(" TYPE RETURN TO CONTINUE \n", at + 1)) {
    ++pauses;
  }
  EXPECT_EQ(pauses, 3u);

  // File: one table of 40, the column numbers on two lines (25 and 5), each matrix row on two
  // lines of 25 and 5 entries, and one CORRESPONDS line per free parameter.
  runtime::reset_units();
  const std::string lis = dir_->read("krel002.lis");
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = lis.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(lis.substr(at, nl - at));
  }
  std::size_t m = 0;
  while (m < lines.size() && lines[m] != " SCALED COVARIANCE MATRIX") ++m;
  ASSERT_LT(m + 63, lines.size());
  std::string first_columns = "    1";
  for (int j = 2; j <= 25; ++j)
    first_columns += runtime::format_layout_args("(I5)", j).substr(0, 5);
  EXPECT_EQ(lines[m + 1], first_columns);
  EXPECT_EQ(lines[m + 2], "   26   27   28   29   30");
  for (int r = 0; r < 30; ++r) {
    EXPECT_EQ(lines[m + 3 + 2 * r].size(), 1u + 25u * 5u) << r;
    EXPECT_EQ(lines[m + 4 + 2 * r].size(), 1u + 5u * 5u) << r;  // reversion starts again at 1X
  }
  EXPECT_EQ(lines[m + 3].substr(0, 6), "  100.");
  EXPECT_EQ(lines[m + 63], "    P1       CORRESPONDS TO MATRIX COMPONENT  1");
  EXPECT_NE(lis.find("    P30      CORRESPONDS TO MATRIX COMPONENT 30\n"), std::string::npos);
  EXPECT_EQ(lis.find("P31      CORRESPONDS"), std::string::npos);
  EXPECT_NE(lis.find("   40   P40 "), std::string::npos);
}

// The console takes the parameter table in pages of 20: every row shows, on as many pages as
// it takes (a count rounded the wrong way loses rows 21 and on).
TEST_F(FitCommandTest, ListingPagesShowEveryParameter) {
  struct Case {
    int npar;
    std::size_t pages;
  } const cases[] = {{20, 1}, {21, 2}, {30, 2}, {40, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.npar);
    SetUp();
    auto& u = user_blocks();
    u.tnpar = c.npar;
    for (std::size_t k = 0; k < static_cast<std::size_t>(c.npar); ++k) {
      u.tnames[k] = "P" + std::to_string(k + 1);
    }
    std::string data = "COSINES\n\n\n";
    for (int i = 1; i <= 80; ++i) data += "1.5 0.5" + std::string(i % 5 == 0 ? "\n" : " ");
    dir_->write("cos.dat", data);
    run("R\ncos.dat\nV 1 0.5 1\nL\nJ\n", cosines);
    std::size_t headings = 0;
    for (auto at = out_.find(" FITTING Y : "); at != std::string::npos;
         at = out_.find(" FITTING Y : ", at + 1)) {
      ++headings;
    }
    EXPECT_EQ(headings, c.pages) << out_;
    for (int k = 1; k <= c.npar; ++k) {
      const std::string row =
          runtime::format_layout_args("(1H ,I4,3X,A)", k, "P" + std::to_string(k));
      EXPECT_NE(out_.find(row.substr(0, row.size() - 1) + " "), std::string::npos) << row;
    }
    TearDown();
  }
}

TEST_F(FitCommandTest, ListingNeedsDataAndFullListingNeedsAnF) {
  run("L\nR\npeak.dat\nL 3\nL FULL\nJ\n");
  EXPECT_TRUE(console_has(" NO FIT ATTEMPTS AVAILABLE FOR LISTING.\n"));
  runtime::reset_units();
  const std::string lis = dir_->read("krel002.lis");
  // L 3 gives no point table, L FULL one, with 40 rows; the console never shows it.
  const auto heading =
      std::string("   N     XUSE        YUSE       YERROR      YCALCD    F(MINIMISE)");
  EXPECT_EQ(lis.find(heading), lis.rfind(heading));
  EXPECT_GT(lis.find(heading), lis.rfind("1krel"));
  EXPECT_NE(lis.find("\n   40   2.000       18.60       4.310       0.000       0.000    \n"),
            std::string::npos);
  EXPECT_FALSE(console_has("YCALCD"));
  EXPECT_FALSE(console_has("TYPE RETURN"));
}

TEST_F(FitCommandTest, PlotDataFileNames) {
  struct Case {
    const char* line;
    const char* file;  // nullptr: refused
  };
  const Case cases[] = {
      {"W abcdef", "abcde.fpl"},
      {"W abcdefgh", "abcde.fpl"},
      {"W A[z", "A[z.fpl"},
      {"W Z9", "Z9.fpl"},
      {"W a.b", nullptr},
      {"W a-b", nullptr},
      {"W", nullptr},
      {"W abcde-", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TearDown();
    SetUp();
    run(std::string("R\npeak.dat\n") + c.line + "\n");
    if (c.file != nullptr) {
      EXPECT_TRUE(dir_->exists(c.file));
      const std::string name(Text<10>(c.file).view());
      EXPECT_TRUE(console_has(" OUTPUT FILE \"" + name + "\" COMPLETED\n"));
    } else {
      EXPECT_TRUE(console_has(" UNACCEPTABLE FILENAME (up to 5 numbers/characters)\n"));
    }
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_->path())) {
      files += e.path().extension() == ".fpl" || e.path().filename().string()[0] == '.' ? 1 : 0;
    }
    EXPECT_EQ(files, c.file != nullptr ? 1u : 0u) << "no temporary is left behind";
  }
}

TEST_F(FitCommandTest, EmptyGroupsWhenNoPointIsInUse) {
  run("R\npeak.dat\nO 5 6\nW empty\nL\nJ\n");
  const std::string fpl = dir_->read("empty.fpl");
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = fpl.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(fpl.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 4u + 40u + 1u + 200u);
  EXPECT_EQ(lines[3], "        40         0       200");
  EXPECT_EQ(lines[44], "") << "the empty group of points in use is one empty line";
  EXPECT_EQ(lines[45].size(), 24u);
  EXPECT_TRUE(console_has(" CURRENT RESIDUAL VALUE :   0.0000    \n"));
  EXPECT_TRUE(console_has(" THERE ARE    0 POINTS IN THE CURRENT"));
}

TEST_F(FitCommandTest, PlotDataFileNeverReplacesAndReportsFailures) {
  // Before R: refused. A directory of that name exists: not touched. An unwritable directory:
  // one line naming the file, nothing reported as completed, and the dialogue goes on.
  std::filesystem::create_directory(dir_->path() / "dir.fpl");
  run("W early\nR\npeak.dat\nW dir\nJ\n");
  EXPECT_TRUE(console_has(" DATA AND/OR FUNCTION PARAMETERS NOT INITIALISED\n"));
  EXPECT_FALSE(dir_->exists("early.fpl"));
  EXPECT_TRUE(console_has(" FILE dir.fpl    ALREADY EXISTS\n"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_->path() / "dir.fpl"));

  // A working directory that has gone away (removed by J between R and W) refuses every new
  // file, also to root.
  TearDown();
  SetUp();
  const auto gone = dir_->path() / "gone";
  std::filesystem::create_directory(gone);
  dir_->write("gone/peak.dat", example_spectrum());
  std::filesystem::current_path(gone);
  g_on_j = [gone] { std::filesystem::remove_all(gone); };
  run("R\npeak.dat\nJ\nW out\nJ\n");
  std::filesystem::current_path(dir_->path());
  EXPECT_TRUE(console_has(" CANNOT WRITE PLOT-DATA FILE out.fpl\n"));
  EXPECT_FALSE(console_has("COMPLETED"));
  EXPECT_TRUE(console_has(" CANNOT WRITE PLOT-DATA FILE out.fpl\n TYPE HELP"))
      << "the dialogue goes on";
}

}  // namespace
}  // namespace fitpkg
