// Goodness of fit (R-factor, reduced chi-squared, probability), the incomplete gamma routines and
// the operator pause they call.
#include "fitpkg/reports/goodness_of_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fitpkg/state/fit_state.h"
#include "runtime/channel.h"
#include "runtime/pause.h"

namespace fitpkg {
namespace {

constexpr const char* kResumeHint =
    "To resume execution, type go.  Other input will terminate the job.\n";

// Every test answers pauses from an in-memory channel and collects the error stream, so a pause
// shows up in err_ instead of waiting on the terminal or ending the test program.
class GoodnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fit_state();
    runtime::reset_units();
    runtime::unit(runtime::kErrorUnit).attach_sink(&err_);
    std::string go;
    for (int i = 0; i < 1000; ++i) go += "go\n";
    answer(go);
  }
  void TearDown() override {
    runtime::set_pause_input(nullptr);
    runtime::reset_units();
    reset_fit_state();
  }
  void answer(std::string text) {
    answers_.attach_source(std::move(text));
    runtime::set_pause_input(&answers_);
  }
  std::string err_;
  runtime::Channel answers_;
};

TEST_F(GoodnessTest, FiguresOfOneFit) {
  struct Case {
    const char* what;
    std::vector<float> y, e, yc;
    int nvar;
    float rfac, chired;
    int ndf;
    float chprob;
  };
  const Case cases[] = {
      // chi-squared 1 + 1 over one degree of freedom; Q(0.5, 1) = erfc(1).
      {"two points", {10, 20}, {2, 5}, {8, 25}, 1, 22.5f, 2.0f, 1, 0.1572992f},
      // Errors of 1.0 mean "no error known": chi-squared 0, so the probability is Q(1, 0) = 1.
      {"errors 1.0", {1, 2, 3}, {1, 1, 1}, {2, 2, 2}, 1, 100.0f / 3.0f, 0.0f, 2, 1.0f},
      // So do errors of 0; the points still count in N and in the degrees of freedom.
      // (4 / 24 + 3 / 33) * 100 / 3; chi-squared 4 over 2; Q(1, 2) = exp(-2).
      {"errors 0 and 1.0 mixed",
       {10, 20, 30},
       {0, 2, 1},
       {10, 24, 33},
       1,
       8.585859f,
       2.0f,
       2,
       0.1353353f},
      // No degrees of freedom left: nothing calculated.
      {"nu = 0", {10, 20}, {2, 5}, {8, 25}, 2, 22.5f, 0.0f, 0, 0.0f},
      {"nu < 0", {10, 20}, {2, 5}, {8, 25}, 3, 22.5f, 0.0f, -1, 0.0f},
      // Calculated 0 and a ratio of exactly 10000 add nothing to the R-factor but count in N;
      // a negative ratio always adds: (|2 - 3| / 2 + |-1 - 2| / 1) * 100 / 4.
      {"R-factor skips", {5, 10000, 3, 2}, {0, 0, 0, 0}, {0, 1, 2, -1}, 0, 87.5f, 0.0f, 4, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_fit_state();
    const int n = static_cast<int>(c.y.size());
    ftchsq(nullptr, c.y.data(), c.e.data(), c.yc.data(), n, c.nvar);  // x is not used
    const Chichi& ch = fit_state().chichi;
    EXPECT_FLOAT_EQ(ch.rfac, c.rfac);
    EXPECT_FLOAT_EQ(ch.chired, c.chired);
    EXPECT_EQ(ch.ndf, c.ndf);
    EXPECT_NEAR(ch.chprob, c.chprob, 1e-6f);
    EXPECT_EQ(ch.nfitno, 1);
  }
  EXPECT_EQ(err_, "");
}

TEST_F(GoodnessTest, KeepsTheOldValuesAndCountsEveryFit) {
  Chichi& ch = fit_state().chichi;
  ch.rfac = 7.0f;
  ch.chired = 3.0f;
  ch.nfitno = 4;
  const float y[] = {10, 20};
  const float e[] = {2, 5};
  const float yc[] = {8, 25};
  ftchsq(nullptr, y, e, yc, 2, 1);
  EXPECT_FLOAT_EQ(ch.rfacol, 7.0f);
  EXPECT_FLOAT_EQ(ch.chirol, 3.0f);
  EXPECT_EQ(ch.nfitno, 5);

  // A fit without degrees of freedom moves the values on and counts as well.
  ftchsq(nullptr, y, e, yc, 2, 2);
  EXPECT_FLOAT_EQ(ch.rfacol, 22.5f);
  EXPECT_FLOAT_EQ(ch.chirol, 2.0f);
  EXPECT_FLOAT_EQ(ch.chired, 0.0f);
  EXPECT_FLOAT_EQ(ch.chprob, 0.0f);
  EXPECT_EQ(ch.nfitno, 6);
}

// Q(nu / 2, chired * nu / 2) from mpmath 1.3 (gammainc(a, x, inf, regularized=True) at 40 digits),
// evaluated at the exact single-precision value of chired, as ftprob receives it.
TEST_F(GoodnessTest, ProbabilityAgainstReferenceValues) {
  struct Case {
    int nu;
    float chired;
    double q;
  };
  const Case cases[] = {
      {1, 2.0f, 0.1572992071},        {10, 1.0f, 0.4404932851},      {4, 2.5f, 0.04042768199},
      {3, 100.0f, 9.948758346e-65},   {246, 1.0f, 0.4880089969},     {250, 1.0f, 0.48810532},
      {300, 0.8f, 0.9954365564},      {300, 0.9f, 0.8926372283},     {300, 1.0f, 0.4891417703},
      {300, 1.1f, 0.1125364572},      {300, 1.2f, 0.009910104887},   {500, 0.5f, 1.0},
      {1000, 0.8f, 0.9999991891},     {1000, 0.9f, 0.9892827781},    {1000, 1.0f, 0.4940528538},
      {1000, 1.1f, 0.0146143896},     {1000, 1.2f, 1.225589096e-05}, {2000, 0.9f, 0.9994500993},
      {2000, 1.0f, 0.4957947558},     {2000, 1.1f, 0.001059320742},  {2000, 1.2f, 1.288150079e-09},
      {2000, 1.3f, 1.873636479e-18},  {2100, 0.001f, 1.0},           {2100, 0.9f, 0.9995882649},
      {2100, 1.0f, 0.495896103},      {2100, 1.1f, 0.0008206766577}, {2100, 1.2f, 5.200442738e-10},
      {2100, 2.0f, 1.451263581e-142},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "nu " << c.nu << " chired " << c.chired);
    float prob = -1.0f;
    ftprob(prob, c.nu, c.chired);
    const auto expected = static_cast<float>(c.q);  // below the float range this is 0
    EXPECT_NEAR(prob, expected, 2e-6f * expected);
  }
  EXPECT_EQ(err_, "") << "no case may pause";
}

// Every number of degrees of freedom the package can reach (up to 2100 points) with reduced
// chi-squared values from 0 to infinity, including both sides of the switch at x = a + 1: the
// series and the continued fraction converge and nobody is asked to type go.
TEST_F(GoodnessTest, NoPauseForAnyReachableFit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float grid[] = {0.0f,
                        1e-30f,
                        1e-3f,
                        0.1f,
                        0.5f,
                        0.9f,
                        0.99f,
                        1.0f,
                        1.01f,
                        1.1f,
                        2.0f,
                        10.0f,
                        100.f,
                        1e4f,
                        1e30f,
                        3.4e38f,
                        inf};
  int bad = 0;
  for (int nu = 1; nu <= 2100 && err_.empty(); ++nu) {
    std::vector<float> values(std::begin(grid), std::end(grid));
    // The float nearest to (a + 1) / a, and its neighbours, sit on the branch switch.
    const float a = 0.5f * static_cast<float>(nu);
    const float edge = (a + 1.0f) / a;
    values.push_back(std::nextafter(edge, 0.0f));
    values.push_back(edge);
    values.push_back(std::nextafter(edge, inf));
    std::sort(values.begin(), values.end());
    float last = 1.0f;  // Q(a, 0)
    for (const float chired : values) {
      float prob = -1.0f;
      ftprob(prob, nu, chired);
      if (!err_.empty()) {
        ADD_FAILURE() << "pause at nu " << nu << " chired " << chired << ":\n" << err_;
        break;
      }
      // A probability, and an upper tail: 1 at chi-squared 0, never growing with chi-squared.
      const bool ok = prob >= 0.0f && prob <= last && (chired != 0.0f || prob == 1.0f);
      if (!ok && ++bad <= 5) ADD_FAILURE() << "nu " << nu << " chired " << chired << ": " << prob;
      last = prob;
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST_F(GoodnessTest, SeriesAndFractionAgreeAndLogGammaIsAccurate) {
  // Both expansions are valid on either side of a + 1; where both converge they must add to 1,
  // up to the 2e-10 relative error of the log-gamma approximation that both scale by.
  const double points[][2] = {{0.5, 1.0}, {5.0, 5.5}, {150.0, 140.0}, {1050.0, 1060.0}};
  for (const auto& p : points) {
    double pser = 0.0, qcf = 0.0, gln1 = 0.0, gln2 = 0.0;
    ftgser(pser, p[0], p[1], gln1);
    ftgcf(qcf, p[0], p[1], gln2);
    EXPECT_NEAR(pser + qcf, 1.0, 5e-10) << "a " << p[0] << " x " << p[1];
    EXPECT_EQ(gln1, gln2);
  }
  for (const double x : {0.5, 1.0, 2.5, 10.0, 171.5, 1050.0}) {
    EXPECT_NEAR(ftgaln(x), std::lgamma(x), 1e-9 * std::fmax(1.0, std::fabs(std::lgamma(x))))
        << "x " << x;
  }
  EXPECT_EQ(err_, "");
}

TEST_F(GoodnessTest, BadArgumentsPauseAndGoOn) {
  // A negative x pauses in ftgamq; after go the series is asked, pauses again and gives P = 0.
  answer("go\ngo\n");
  EXPECT_EQ(ftgamq(2.0, -1.0), 1.0);
  EXPECT_EQ(err_,
            std::string("PAUSE  bad arguments in ftgamq statement executed\n") + kResumeHint +
                "Execution resumes after PAUSE.\n" + "PAUSE  x < 0 in gser statement executed\n" +
                kResumeHint + "Execution resumes after PAUSE.\n");
}

TEST_F(GoodnessTest, PauseResumesOnGo) {
  runtime::pause("a too large, ITMAX too small in gser");
  EXPECT_EQ(err_,
            std::string("PAUSE  a too large, ITMAX too small in gser statement executed\n") +
                kResumeHint + "Execution resumes after PAUSE.\n");
}

TEST(PauseDeathTest, AnyOtherAnswerStopsTheJob) {
  // The answers are read up to the line end; only exactly "go" resumes.
  for (const char* typed : {"GO\n", "go \n", "gogo\n", ""}) {
    SCOPED_TRACE(testing::Message() << "answer \"" << typed << "\"");
    EXPECT_EXIT(
        {
          runtime::Channel answers;
          answers.attach_source(typed);
          runtime::set_pause_input(&answers);
          runtime::pause("x < 0 in gser");
        },
        testing::ExitedWithCode(1),
        "PAUSE  x < 0 in gser statement executed\nTo resume execution, type go.  Other input will "
        "terminate the job.\nSTOP\n");
  }
}

}  // namespace
}  // namespace fitpkg
