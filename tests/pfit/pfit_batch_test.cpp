// pfit -i's fits that tell the truth: the peak checks in the verdict of the dialogue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::RunResult;
using testing_support::TempDir;

// The plot units draw nowhere; the sanitizer build's options (leak suppressions for the
// plotting library) reach the child too.
std::map<std::string, std::string> child_env() {
  std::map<std::string, std::string> env = {
      {"TZ", "UTC"}, {"PGPLOT_ZOR_DEV_1", "/NULL"}, {"PGPLOT_ZOR_DEV_2", "/NULL"}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

// pfit -i: the package's dialogue over the formula.
RunResult pfit(const std::vector<std::string>& args, const std::string& input, const TempDir& d) {
  std::vector<std::string> a = {"-i"};
  a.insert(a.end(), args.begin(), args.end());
  return testing_support::run_program(PFIT_BIN, a, input, child_env(), d.path());
}

constexpr const char* kFormula = "gauss(x,h,c,s) + a + b*x";

// A spectrum of 300 points on x in [-2, 2): a Gaussian (height h, centre c, width s) on a + b x,
// with a deterministic wobble of +-0.2 and errors of 0.2.
std::string spectrum(float h, float c, float s, float a, float b) {
  std::ostringstream out;
  out << "# x y error\n";
  for (int i = 0; i < 300; ++i) {
    const float x = -2.0f + 4.0f * static_cast<float>(i) / 300.0f;
    const float g = (x - c) / s;
    const float y = h * std::exp(-0.5f * g * g) + a + b * x + (i % 2 == 0 ? 0.2f : -0.2f);
    out << x << ' ' << y << " 0.2\n";
  }
  return out.str();
}

// The verdict of pfit names a peak whose centre lies outside the data and one wider than them.
TEST(PfitVerdict, PeakCentreOutsideAndWidthWiderThanTheRange) {
  TempDir d;
  d.write("peak.dat", spectrum(50.0f, 0.3f, 0.5f, 5.0f, 1.0f));
  struct Case {
    const char* name;
    std::string fix;  // V line that holds a parameter where the check must find it
    std::string want;
  };
  const Case cases[] = {
      {"centre outside",
       "V 2 5 0\n",
       " WARNING: gauss CENTRE c = 5 LIES OUTSIDE THE FITTED X RANGE: START IT INSIDE OR FIX IT\n"},
      {"width too wide",
       "V 3 10 0\n",
       " WARNING: gauss WIDTH s = 10 IS WIDER THAN THE FITTED X RANGE: THE PEAK IS BACKGROUND TO THE DATA\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = pfit(
        {"-m", kFormula, "-p", "h=45,c=0.2,s=0.6,a=4,b=0.8", "peak.dat"}, c.fix + "F 2000\n", d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" FIT "), std::string::npos);
  }
}

}  // namespace
