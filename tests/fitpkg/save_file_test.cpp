// The parameter save file: its lines, the read-back rules and failed saves.
#include "fitpkg/reports/save_file.h"

#include <gtest/gtest.h>

#include <regex>

#include "fitpkg/state/fit_state.h"
#include "runtime/channel.h"
#include "tests/support/temp_dir.h"

namespace fitpkg {
namespace {

using testing_support::TempDir;

class SaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fit_state();
    runtime::reset_units();
    FitState& st = fit_state();
    st.tin.outunit = runtime::kConsoleOut;
    st.tinc.prname = "krel";
    st.settings.vuser = 2.0f;
    st.settings.vpack = 6.6f;
    st.functn.npar = 5;
    st.fitcon.hsub = 0.01f;
    st.fitcon.acc = 0.01f;
    runtime::unit(runtime::kConsoleOut).attach_sink(&out_);
  }
  void TearDown() override {
    runtime::reset_units();
    reset_fit_state();
  }
  std::string out_;
};

std::string mask_date(const std::string& s) {
  static const std::regex date("[ 0-9][0-9]-[A-Z][a-z][a-z]-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(s, date, "DD-MMM-YYYY hh:mm:ss");
}

TEST_F(SaveFileTest, WritesOneLinePerItem) {
  TempDir dir;
  FitState& st = fit_state();
  st.fitlim.frange = {-1.9f, 1.5f, 0, 0, 0, 0};
  st.pltlim.plim = {-2.0f, 2.0f, 0.0f, 120.0f};
  st.functn.par = {1.23456f, 0.4f, 10.0f, -2.0f, 50.0f};
  st.functn.step = {1.0f, 0.5f, 0.0f, -2.0f, 1.0f};
  const char* names[] = {"CENTRE", "SIGMA", "FLAT BAK", "SLOPE", "HEIGHT"};
  for (std::size_t i = 0; i < 5; ++i) st.functc.parnam[i] = names[i];
  ftsave(5, st.functn.par.data(), st.functn.step.data(), 1, "krel.ffn            ");
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(dir.exists("krel.ffn.new"));
  EXPECT_EQ(mask_date(dir.read("krel.ffn")),
            "krel V 2.0 using VELMOR V 6.6   DD-MMM-YYYY hh:mm:ss\n"
            "   0.1000E-01  0.1000E-01 H(Substep), ACC\n"
            "   -1.900       1.500     FITTING LIMITS\n"
            "    0.000       0.000     FITTING LIMITS\n"
            "    0.000       0.000     FITTING LIMITS\n"
            "   -2.000       2.000     X PLOTTING LIMITS\n"
            "    0.000       120.0     Y PLOTTING LIMITS\n"
            "    1.235       1.000         CENTRE  \n"
            "   0.4000      0.5000         SIGMA   \n"
            "    10.00       0.000         FLAT BAK\n"
            "   -2.000      -2.000         SLOPE   \n"
            "    50.00       1.000         HEIGHT  \n");
}

TEST_F(SaveFileTest, ReadsBackWhatWasSaved) {
  TempDir dir;
  FitState& st = fit_state();
  st.fitlim.frange = {-1.0f, 1.0f, 2.0f, 3.0f, 0, 0};
  st.pltlim.plim = {-2.0f, 2.0f, 0.0f, 120.0f};
  st.functn.par = {1.23456f, 0.4f, 10.0f, -2.0f, 50.0f};
  st.functn.step = {1.0f, 0.5f, 0.0f, -2.0f, 1.0f};
  st.fitcon.hsub = 0.02f;
  st.fitcon.acc = 0.001f;
  ftsave(5, st.functn.par.data(), st.functn.step.data(), 1, "krel.ffn");
  const FitState saved = st;
  reset_fit_state();
  fit_state().functn.npar = 5;
  read_save_file(1, "krel.ffn");
  const FitState& back = fit_state();
  EXPECT_FLOAT_EQ(back.fitcon.hsub, 0.02f);
  EXPECT_FLOAT_EQ(back.fitcon.acc, 0.001f);
  EXPECT_EQ(back.fitlim.frange, saved.fitlim.frange);
  EXPECT_EQ(back.fitlim.nrange, 2);
  EXPECT_EQ(back.pltlim.plim, saved.pltlim.plim);
  EXPECT_FLOAT_EQ(back.functn.par[0], 1.235f);  // four significant digits survive
  EXPECT_FLOAT_EQ(back.functn.step[3], -2.0f);
  EXPECT_FLOAT_EQ(back.functn.par[4], 50.0f);
}

TEST_F(SaveFileTest, ReadBackRules) {
  struct Case {
    const char* name;
    std::string content;
    float hsub, acc, frange1, plim2, par1, par5;
    int nrange;
  };
  const std::string head = "krel V 2.0 using VELMOR V 6.6    7-Mar-2004 09:05:01\n";
  const std::string p5 =
      "    1.000       1.000         A\n    2.000       0.000\n"
      "    3.000       0.000\n    4.000       0.000\n    5.000      -1.000\n";
  const Case cases[] = {
      {"substep and accuracy fixed",
       head + "    1.500       0.000     H(Substep), ACC\n",
       0.05f,
       0.01f,
       0,
       0,
       0,
       0,
       0},
      {"negative values taken", head + "   -0.100      -0.500\n", -0.1f, -0.5f, 0, 0, 0, 0, 0},
      {"stops at a bad line",
       head + "    0.020       0.030\n    1.000       2.000\n   garbage\n    5.000       6.000\n",
       0.02f,
       0.03f,
       1.0f,
       0,
       0,
       0,
       1},
      {"a good first number stays when the second is bad",
       head + "    0.020       0.030\n    1.000       xx\n    5.000       6.000\n",
       0.02f,
       0.03f,
       1.0f,
       0,
       0,
       0,
       0},
      {"a bad accuracy keeps the substep read before it, and the fix-up still applies",
       head + "    2.000      zz\n",
       0.05f,
       0.01f,
       0,
       0,
       0,
       0,
       0},
      {"full file with comment changed",
       head +
           "    0.020       0.030     anything\n    1.000       2.000\n    0.000       0.000\n"
           "    0.000       0.000\n    0.000       9.000     X\n    0.000       5.000\n" +
           p5 + "    6.000       6.000\n",
       0.02f,
       0.03f,
       1.0f,
       9.0f,
       1.0f,
       5.0f,
       1},
      {"numbers as written in their fields",
       head + "         1E-2         100\n",
       0.01f,
       100.0f,
       0,
       0,
       0,
       0,
       0},
      {"reversed pair does not count",
       head + "    0.010       0.010\n    5.000       2.000\n",
       0.01f,
       0.01f,
       5.0f,
       0,
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("krel.ffn", c.content);
    reset_fit_state();
    FitState& st = fit_state();
    st.functn.npar = 5;
    st.fitcon.hsub = 0.01f;
    st.fitcon.acc = 0.01f;
    read_save_file(1, "krel.ffn");
    EXPECT_FLOAT_EQ(st.fitcon.hsub, c.hsub) << c.name;
    EXPECT_FLOAT_EQ(st.fitcon.acc, c.acc) << c.name;
    EXPECT_FLOAT_EQ(st.fitlim.frange[0], c.frange1) << c.name;
    EXPECT_FLOAT_EQ(st.pltlim.plim[1], c.plim2) << c.name;
    EXPECT_FLOAT_EQ(st.functn.par[0], c.par1) << c.name;
    EXPECT_FLOAT_EQ(st.functn.par[4], c.par5) << c.name;
    EXPECT_EQ(st.fitlim.nrange, c.nrange) << c.name;
  }
}

TEST_F(SaveFileTest, MissingFileIsCreatedEmpty) {
  TempDir dir;
  read_save_file(1, "FFFF.ffn");
  EXPECT_TRUE(dir.exists("FFFF.ffn"));
  EXPECT_EQ(dir.read("FFFF.ffn"), "");
  EXPECT_FLOAT_EQ(fit_state().fitcon.hsub, 0.01f);
}

TEST_F(SaveFileTest, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  dir.write("krel.ffn", "previous\n");
  std::filesystem::create_directory(dir.path() / "krel.ffn.new");  // the new file cannot be made
  FitState& st = fit_state();
  ftsave(5, st.functn.par.data(), st.functn.step.data(), 1, "krel.ffn");
  EXPECT_EQ(dir.read("krel.ffn"), "previous\n");
  EXPECT_EQ(out_, " CANNOT WRITE PARAMETER FILE krel.ffn\n");
}

}  // namespace
}  // namespace fitpkg
