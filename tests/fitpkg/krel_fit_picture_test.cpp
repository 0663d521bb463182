// krel fitting while it plots into a PostScript file, rendered by ghostscript: F on the screen unit
// and P on the hardcopy unit leave the trial curves, the column of residual figures, the fit
// number and the residual curve on the page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/fitpkg/fit_picture.h"
#include "tests/plot/plot_fixtures.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(KrelFitPicture, FitOnScreenAndHardcopyFiles) {
  if (!plot_testing::have_program("gs")) GTEST_SKIP() << "ghostscript is not installed";
  const std::filesystem::path data = std::filesystem::path(VELMOR_TEST_DATA) / "krel_example.dat";
  struct {
    const char* command;
    const char* screen;
    const char* hardcopy;
  } const cases[] = {{"F 30", "fit.ps/CPS", "/NULL"}, {"P 30", "/NULL", "fit.ps/CPS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    testing_support::TempDir dir;
    std::filesystem::copy_file(data, dir.path() / "peak.dat");
    std::map<std::string, std::string> env{{"PGPLOT_ZOR_DEV_1", c.screen},
                                           {"PGPLOT_ZOR_DEV_2", c.hardcopy}};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    const std::string input = fit_picture::commands_before_fit() + c.command + "\nV\nE\n\n";
    const auto r = testing_support::run_program(KREL_BIN, {}, input, env, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The evaluation limit ends the fit: one residual figure per evaluation.
    ASSERT_NE(r.out.find(" LIMIT OF 30 ITERATIONS REACHED.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" %PGPLOT,  Closing file fit.ps\n"), std::string::npos) << r.out;
    const std::string ps = dir.read("fit.ps");
    EXPECT_NE(ps.find("%%Page: 1"), std::string::npos);
    EXPECT_EQ(ps.find("%%Page: 2"), std::string::npos) << "nothing is erased during the fit";
    const auto ppm = dir.path() / "fit.ppm";
    ASSERT_TRUE(plot_testing::render_postscript(dir.path() / "fit.ps", ppm));
    const plot_testing::Picture p = plot_testing::read_ppm(ppm);
    ASSERT_GT(p.width, 0);
    const auto par = fit_picture::last_parameter_values(r.out, 5);
    fit_picture::expect_fit_drawn(p, {0, p.width, 0, p.height}, par, 30, data);
  }
}

}  // namespace
