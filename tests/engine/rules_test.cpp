// The verdict's rules and the restart rule on their own, with scripted inputs: each threshold
// just inside and just outside its boundary, and the restart count and evaluation room exactly
// at theirs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/restart_rule.h"
#include "engine/verdict_rules.h"

namespace fitpkg {
namespace {

// Two free, judged parameters; what the rules found, as rule names in order.
template <class Real>
std::string findings_of(Real value0, Real error0, Real correlation, bool with_errors, Real prob) {
  const std::array<bool, 2> free = {true, true};
  // Starts away from 0 and a second parameter of 1 with error 0.01 raise no finding of their own,
  // as the quiet fit with its empty result shows, so a name that comes back is due to the
  // arguments a case varies.
  const std::array<Real, 2> start = {Real(1), Real(1)};
  const std::array<Real, 2> value = {value0, Real(1)};
  const std::array<Real, 2> error = {error0, Real(0.01)};
  // The correlation callback ignores its indices, which is enough here because two parameters form
  // a single pair.
  const auto found = verdict_findings<Real>(
      free,
      free,
      start,
      value,
      error,
      true,
      2,
      [correlation](int, int) { return correlation; },
      with_errors,
      prob);
  std::string out;
  for (const auto& f : found) {
    // Indexed by the numeric value of the rule, so the order must match the enumerators in
    // engine/verdict_rules.h; a rule added there needs its name at the same position here, or the
    // lookup reads the wrong entry or runs past the end.
    const char* names[] = {"zero_start", "undetermined", "correlated", "chi2_low", "chi2_high"};
    // Two findings would read "correlated chi2_low", so comparing the whole string also catches an
    // extra finding or a changed order.
    if (!out.empty()) out += " ";
    out += names[static_cast<int>(f.rule)];
  }
  return out;
}

TEST(VerdictRules, ThresholdsHoldAtTheirBoundaries) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double value;
    double error;
    double correlation;
    bool with_errors;
    double probability;
    const char* want;
  };
  // Pairs of rows bracket each limit: correlation +0.979 passes and +0.981 warns. The rows with
  // value -2 show that the error is held against the magnitude: in a signed comparison 1.5 would
  // exceed -2 and warn. The row without errors passes probability 0, which would be too low if
  // that rule still ran.
  const Case cases[] = {
      {"a quiet fit", 2.0, 0.1, 0.5, true, 0.5, ""},
      {"correlation -0.983 warns", 2.0, 0.1, -0.983, true, 0.5, "correlated"},
      {"correlation -0.965 does not", 2.0, 0.1, -0.965, true, 0.5, ""},
      {"correlation +0.981 warns", 2.0, 0.1, 0.981, true, 0.5, "correlated"},
      {"correlation +0.979 does not", 2.0, 0.1, 0.979, true, 0.5, ""},
      {"probability 0.995 does not warn", 2.0, 0.1, 0.0, true, 0.995, ""},
      {"probability 0.9991 is too high", 2.0, 0.1, 0.0, true, 0.9991, "chi2_high"},
      {"probability 0.0011 does not warn", 2.0, 0.1, 0.0, true, 0.0011, ""},
      {"probability 0.0009 is too low", 2.0, 0.1, 0.0, true, 0.0009, "chi2_low"},
      {"no errors: no probability rule", 2.0, 0.1, 0.0, false, 0.0, ""},
      {"error larger than a negative value", -2.0, 2.5, 0.0, true, 0.5, "undetermined"},
      {"error smaller than a negative value", -2.0, 1.5, 0.0, true, 0.5, ""},
      {"error larger than a positive value", 2.0, 2.5, 0.0, true, 0.5, "undetermined"},
      {"an infinite error", 2.0, inf, 0.0, true, 0.5, "undetermined"},
      {"a NaN error: no estimate, not judged", 2.0, std::nan(""), 0.0, true, 0.5, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findings_of<double>(c.value, c.error, c.correlation, c.with_errors, c.probability),
              c.want)
        << c.name << " (double)";
    // The same expectations hold in float because the gaps between paired rows, such as 0.979 to
    // 0.981, are far wider than float rounding; infinity and NaN survive the cast.
    EXPECT_EQ(findings_of<float>(static_cast<float>(c.value),
                                 static_cast<float>(c.error),
                                 static_cast<float>(c.correlation),
                                 c.with_errors,
                                 static_cast<float>(c.probability)),
              c.want)
        << c.name << " (float)";
  }
}

// A scripted minimiser: run k returns the k-th end, evaluation count and sum of squares, and
// remembers the evaluation count it was given.
struct Script {
  std::vector<BasicVa05Result<double>> runs;
  std::vector<int> given;  // maxcall of each run
  int prepared = 0;        // restarts prepared
};

TEST(RestartRule, RestartCountAndEvaluationRoomAtTheirBoundaries) {
  using E = Va05End;
  struct Case {
    const char* name;
    int max_evaluations;
    int max_restarts;
    // The answer to every "did the parameters move" question of the case. Going on takes both a
    // move and a lower sum: 100 to 50 with true is still improving, with false it is converged,
    // and 100 to 100 with true is converged too.
    bool moved;
    std::vector<BasicVa05Result<double>> runs;
    FitEnd want_end;
    int want_restarts;
    // Each run is given what the earlier ones left: 1000, then 1000 - 10 = 990, then 980.
    std::vector<int> want_given;
  };
  // n = 2: a restart needs 4 evaluations left.
  const Case cases[] = {
      {"still improving after every restart allowed",
       1000,
       3,
       true,
       {{E::kDone, 10, true, true, 100.0},
        {E::kDone, 10, true, true, 50.0},
        {E::kDone, 10, true, true, 25.0},
        {E::kDone, 10, true, true, 12.0}},
       FitEnd::kStillImproving,
       3,
       {1000, 990, 980, 970}},
      {"one restart allowed is one restart made",
       1000,
       1,
       true,
       {{E::kDone, 10, true, true, 100.0}, {E::kDone, 10, true, true, 50.0}},
       FitEnd::kStillImproving,
       1,
       {1000, 990}},
      {"exactly n + 2 evaluations left: the restart runs with them",
       100,
       10,
       true,
       {{E::kDone, 96, true, true, 100.0}, {E::kDone, 4, true, true, 100.0}},
       FitEnd::kConverged,
       1,
       {100, 4}},
      {"n + 1 left: no room for a restart",
       100,
       10,
       true,
       {{E::kDone, 97, true, true, 100.0}},
       FitEnd::kLimit,
       0,
       {100}},
      {"a restart that lowers but moves nothing confirms",
       1000,
       10,
       false,
       {{E::kDone, 10, true, true, 100.0}, {E::kDone, 10, true, true, 50.0}},
       FitEnd::kConverged,
       1,
       {1000, 990}},
      {"the limit of the first run stands",
       50,
       10,
       true,
       {{E::kLimit, 50, true, true, 100.0}},
       FitEnd::kLimit,
       0,
       {50}},
  };
  for (const Case& c : cases) {
    // Names the case in every failure of this pass, including one raised inside the callbacks
    // below.
    SCOPED_TRACE(c.name);
    Script s;
    s.runs = c.runs;
    RestartControls rc;
    rc.n = 2;
    rc.max_evaluations = c.max_evaluations;
    rc.max_restarts = c.max_restarts;
    std::size_t next = 0;
    const StableFit<double> r = fit_until_stable(
        rc,
        1000.0,
        [&](int maxcall, double) {
          // Recorded before the check on the script's length, so a surplus run also shows up in
          // the comparison with want_given.
          s.given.push_back(maxcall);
          EXPECT_LT(next, s.runs.size()) << "a run more than scripted";
          // Past the end of the script the last run is repeated instead of indexing beyond it;
          // this needs at least one run in every case.
          return next < s.runs.size() ? s.runs[next++] : s.runs.back();
        },
        [](double v) { return v * 1e-6; },
        [&] { ++s.prepared; },
        [&] { return c.moved; });
    EXPECT_EQ(r.end, c.want_end);
    EXPECT_EQ(r.restarts, c.want_restarts);
    // Preparation must happen once per restart and not before the first run, nor when a restart is
    // refused for lack of room.
    EXPECT_EQ(s.prepared, c.want_restarts);
    EXPECT_EQ(s.given, c.want_given);
    int total = 0;
    // Sums the runs actually made. With 96 + 4 = 100 the total meets the limit exactly, which the
    // last check still allows.
    for (std::size_t k = 0; k < s.given.size(); ++k) total += s.runs[k].ncall;
    EXPECT_EQ(r.evaluations, total);
    EXPECT_LE(r.evaluations, c.max_evaluations);
  }
}

}  // namespace
}  // namespace fitpkg
