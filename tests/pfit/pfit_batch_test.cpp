// pfit's fits that tell the truth: the peak checks in the verdict, and --batch over generated
// spectra with known parameters, with one and with two workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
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

RunResult pfit(const std::vector<std::string>& args, const std::string& input, const TempDir& d) {
  return testing_support::run_program(PFIT_BIN, args, input, child_env(), d.path());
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

// The line of each file without its date, which tells when the fit ran.
std::vector<std::string> lines_without_dates(const std::string& text) {
  static const std::regex date("\"date\":\"[^\"]*\",");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(std::regex_replace(line, date, ""));
  return lines;
}

TEST(PfitBatch, GeneratedSpectraWithOneAndTwoWorkers) {
  TempDir d;
  struct Known {
    float h, c, s, a, b;
    const char* end;  // how the fit to convergence ends, as measured: on s4 a restart lowers
                      // the sum of squares and then finds no further decrease
  };
  const Known known[] = {{50, 0.3f, 0.5f, 5, 1, "converged"},
                         {80, -0.4f, 0.7f, 8, 0.5f, "converged"},
                         {30, 0.0f, 0.4f, 2, -1, "converged"},
                         {60, 0.8f, 0.6f, 6, 2, "converged"},
                         {45, -1.0f, 0.5f, 3, 0, "no_decrease"},
                         {70, 0.1f, 0.3f, 10, 1.5f, "converged"}};
  std::vector<std::string> args = {"-m", kFormula, "-p", "h=55,c=0.05,s=0.55,a=5,b=0.7", "--batch"};
  std::vector<std::string> files;
  for (std::size_t k = 0; k < std::size(known); ++k) {
    const Known& p = known[k];
    files.push_back("s" + std::to_string(k) + ".dat");
    d.write(files.back(), spectrum(p.h, p.c, p.s, p.a, p.b));
    if (k == 2) files.push_back("text.dat");  // a file without a single point
  }
  files.push_back("missing.dat");
  d.write("text.dat", "no numbers here\n");
  args.insert(args.end(), files.begin(), files.end());

  std::vector<std::string> runs[2];
  for (const int jobs : {1, 2}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> a = args;
    const std::string results = "out" + std::to_string(jobs) + ".jsonl";
    const std::string plots = "plots" + std::to_string(jobs);
    a.insert(a.end(), {"-j", std::to_string(jobs), "--results", results, "--plots", plots});
    const RunResult r = pfit(a, "", d);
    // Two files could not be fitted.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string text = d.read(results);
    runs[jobs - 1] = lines_without_dates(text);
    ASSERT_EQ(runs[jobs - 1].size(), files.size()) << text;
    std::size_t good = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto j = nlohmann::json::parse(runs[jobs - 1][i]);
      EXPECT_EQ(j["file"], files[i]);
      if (files[i] == "text.dat" || files[i] == "missing.dat") {
        const std::string why = j["error"];
        EXPECT_NE(why.find(files[i] == "text.dat" ? "NO POINTS IN FILE text.dat"
                                                  : "CANNOT OPEN FILE missing.dat"),
                  std::string::npos)
            << why;
        EXPECT_FALSE(d.exists(plots + "/" + files[i].substr(0, files[i].size() - 4) + ".pdf"));
        continue;
      }
      const Known& p = known[good++];
      EXPECT_EQ(j["end"], p.end) << files[i];
      EXPECT_EQ(j["model"], kFormula);
      const float want[] = {p.h, p.c, p.s, p.a, p.b};
      for (std::size_t k = 0; k < 5; ++k) {
        const double value = j["parameters"][k]["value"];
        const double error = j["parameters"][k]["error"];
        EXPECT_NEAR(value, want[k], 5.0 * error + 1e-3) << files[i] << " parameter " << k;
      }
      const std::string pdf =
          d.read(plots + "/" + files[i].substr(0, files[i].size() - 4) + ".pdf");
      EXPECT_EQ(pdf.rfind("%PDF", 0), 0u) << files[i];
    }
  }
  EXPECT_EQ(runs[0], runs[1]);
}

// Every file fitted: status 0, the lines on standard output.
TEST(PfitBatch, AllFittedEndsWithStatusZero) {
  TempDir d;
  d.write("a.dat", spectrum(50.0f, 0.3f, 0.5f, 5.0f, 1.0f));
  d.write("b.dat", spectrum(60.0f, -0.3f, 0.6f, 4.0f, 0.0f));
  const RunResult r = pfit({"-m",
                            kFormula,
                            "-p",
                            "h=55,c=0.05,s=0.55,a=5,b=0.7",
                            "--batch",
                            "a.dat",
                            "b.dat",
                            "-j",
                            "2",
                            "--evals",
                            "3000"},
                           "",
                           d);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_without_dates(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(nlohmann::json::parse(lines[1])["evaluation_limit"], 3000);
  // Nothing but the lines: no results file of the run, no plot files.
  for (const auto& e : std::filesystem::directory_iterator(d.path())) {
    const std::string ext = e.path().extension().string();
    EXPECT_NE(ext, ".json");
    EXPECT_NE(ext, ".pdf");
  }
}

TEST(PfitBatch, BatchOptionsWithoutBatchAreUsageErrors) {
  TempDir d;
  for (const std::vector<std::string>& a :
       {std::vector<std::string>{"-m", kFormula, "-j", "2"},
        std::vector<std::string>{"-m", kFormula, "--batch"},
        std::vector<std::string>{"-m", kFormula, "--batch", "a.dat", "-j", "0"}}) {
    const RunResult r = pfit(a, "", d);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(" pfit: ", 0), 0u) << r.err;
  }
}

}  // namespace
