// The parameter save file: its lines, the read-back rules and failed saves.
#include "fitpkg/reports/save_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <set>

#include "fitpkg/state/fit_state.h"
#include "runtime/channel.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace fitpkg {
namespace {

using testing_support::TempDir;

// Saves parameters with ftsave, reads them back with read_save_file, and checks the file text, the
// values restored and the console messages. The file is a heading, the substep and accuracy, three
// fitting ranges, two pairs of plot limits and one line per parameter, so its line order fixes
// what each number means. Both functions work on the shared fit state, which tests reset between
// saving and reading to prove that values come from the file. Reading stops at the first bad
// field, and a failed save must leave the earlier file in place.
class SaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fit_state();
    runtime::reset_units();
    FitState& st = fit_state();
    st.tin.outunit = runtime::kConsoleOut;
    // The program name and the two version numbers make up the heading line of the file.
    st.tinc.prname = "krel";
    st.settings.vuser = 2.0f;
    st.settings.vpack = 6.6f;
    // The reader needs the parameter count beforehand; the file does not state it.
    st.functn.npar = 5;
    st.fitcon.hsub = 0.01f;
    st.fitcon.acc = 0.01f;
    // Called apart from reset_fit_state, here and in TearDown, so that one test's save or
    // read-back does not affect the next.
    reset_save_file();
    runtime::unit(runtime::kConsoleOut).attach_sink(&out_);
  }
  void TearDown() override {
    runtime::reset_units();
    reset_fit_state();
    reset_save_file();
  }
  std::string out_;
};

// The names in a directory.
std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

using testing_support::FileSizeLimit;

std::string mask_date(const std::string& s) {
  // The day may begin with a blank, as in " 7-Mar-2004". The mask is as long as the date it
  // replaces, so column positions stay comparable.
  static const std::regex date("[ 0-9][0-9]-[A-Z][a-z][a-z]-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(s, date, "DD-MMM-YYYY hh:mm:ss");
}

TEST_F(SaveFileTest, WritesOneLinePerItem) {
  TempDir dir;
  FitState& st = fit_state();
  // Unused ranges are written as zero pairs, which keeps the later lines at fixed line numbers.
  st.fitlim.frange = {-1.9f, 1.5f, 0, 0, 0, 0};
  st.pltlim.plim = {-2.0f, 2.0f, 0.0f, 120.0f};
  st.functn.par = {1.23456f, 0.4f, 10.0f, -2.0f, 50.0f};
  st.functn.step = {1.0f, 0.5f, 0.0f, -2.0f, 1.0f};
  const char* names[] = {"CENTRE", "SIGMA", "FLAT BAK", "SLOPE", "HEIGHT"};
  // Names come out padded to eight characters, so CENTRE is followed by two blanks.
  for (std::size_t i = 0; i < 5; ++i) st.functc.parnam[i] = names[i];
  // The trailing blanks of the file name are dropped: the file on disk is krel.ffn.
  ftsave(5, st.functn.par.data(), st.functn.step.data(), 1, "krel.ffn            ");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"krel.ffn"}) << "no temporary left";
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
  // A copy, not a reference: st refers to the state that the next line wipes.
  const FitState saved = st;
  reset_fit_state();
  // The reset also cleared the parameter count, which must be back before the parameter lines can
  // be read.
  fit_state().functn.npar = 5;
  read_save_file(1, "krel.ffn");
  const FitState& back = fit_state();
  EXPECT_FLOAT_EQ(back.fitcon.hsub, 0.02f);
  EXPECT_FLOAT_EQ(back.fitcon.acc, 0.001f);
  EXPECT_EQ(back.fitlim.frange, saved.fitlim.frange);
  // The count is not in the file; it is worked out from the pairs, and here -1 1 and 2 3 count
  // while 0 0 does not.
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
    // The numbers in these names count from 1: frange1 is frange[0], plim2 is plim[1] and par5 is
    // par[4]. A zero in one of them means that the value was not taken.
    float hsub, acc, frange1, plim2, par1, par5;
    int nrange;
  };
  const std::string head = "krel V 2.0 using VELMOR V 6.6    7-Mar-2004 09:05:01\n";
  // Five value and step lines. Only the first has a name after its numbers, as the text there is
  // not needed for reading.
  const std::string p5 =
      "    1.000       1.000         A\n    2.000       0.000\n"
      "    3.000       0.000\n    4.000       0.000\n    5.000      -1.000\n";
  // A substep of 1 or more becomes 0.05 and an accuracy of 0 becomes 0.01, while negative values
  // stay. The fix-up also runs when reading stops early: from "2.000 zz" the substep 2 is taken,
  // then reset to 0.05. Ranges are likewise counted after a stop, so a good pair before a garbage
  // line gives nrange 1, but 1 followed by a bad field leaves the pair 1 0, which does not
  // increase and is not counted. A line after the fifth parameter is ignored.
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
      {"substep of exactly 1 reset", head + "    1.000       0.020\n", 0.05f, 0.02f, 0, 0, 0, 0, 0},
      {"substep just below 1 kept",
       head + "   0.9999       0.020\n",
       0.9999f,
       0.02f,
       0,
       0,
       0,
       0,
       0},
      {"a line too long to be one stops the reading",
       head + "    0.020       0.030\n    1.000       2.000" + std::string(70000, ' ') +
           "\n    5.000       6.000\n",
       0.02f,
       0.03f,
       0,
       0,
       0,
       0,
       0},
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
      // A field that is not finite in single precision is a bad field: the one before it
      // stays, it and the rest are not taken.
      {"an infinity is a bad field",
       head + "    0.020       0.030\n    1.000    Infinity\n    5.000       6.000\n",
       0.02f,
       0.03f,
       1.0f,
       0,
       0,
       0,
       0},
      {"a number beyond the float range is a bad field",
       head + "    0.020       0.030\n     1.0E39       2.000\n    5.000       6.000\n",
       0.02f,
       0.03f,
       0,
       0,
       0,
       0,
       0},
      {"a NaN in a parameter line is a bad field",
       head + "    0.020       0.030\n    1.000       2.000\n    0.000       0.000\n"
              "    0.000       0.000\n    0.000       9.000\n    0.000       5.000\n"
              "         NaN       1.000\n",
       0.02f,
       0.03f,
       1.0f,
       9.0f,
       0,
       0,
       1},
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
    // Differs from the 0.05 that the fix-up puts in, so a reset substep can be told from one left
    // alone.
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

// A value that is not finite is written as a field of asterisks, which a read-back takes as a
// bad field: no infinity or NaN sticks in the next run.
TEST_F(SaveFileTest, NonFiniteValuesAreNeverWritten) {
  TempDir dir;
  FitState& st = fit_state();
  // The infinities are in the Y pair only, so the X line before it stays readable.
  st.pltlim.plim = {0.0f, 1.0f, -INFINITY, INFINITY};
  st.functn.par[0] = 1.0f;
  st.functn.par[1] = NAN;
  st.functn.step[1] = 2.0f;
  ASSERT_TRUE(ftsave(2, st.functn.par.data(), st.functn.step.data(), 1, "krel.ffn"));
  const std::string saved = dir.read("krel.ffn");
  for (const char* shown : {"inf", "Inf", "nan", "NaN"}) {
    EXPECT_EQ(saved.find(shown), std::string::npos) << saved;
  }
  // One blank and two fields of twelve asterisks: each value fills its own field, and the text
  // after them keeps its column.
  EXPECT_NE(saved.find("\n ************************ Y PLOTTING LIMITS\n"), std::string::npos)
      << saved;
  // Only the bad value is starred; the step beside it is still written as a number.
  EXPECT_NE(saved.find("\n ************   2.000    "), std::string::npos) << saved;
  reset_fit_state();
  fit_state().functn.npar = 2;
  read_save_file(1, "krel.ffn");
  EXPECT_EQ(fit_state().pltlim.plim[1], 1.0f);
  // The first field of the Y line is already bad, so reading ends there and the parameter lines
  // after it are not reached.
  EXPECT_EQ(fit_state().pltlim.plim[2], 0.0f) << "not taken";
  EXPECT_EQ(fit_state().functn.par[1], 0.0f) << "not taken";
}

TEST_F(SaveFileTest, MissingFileIsCreatedEmpty) {
  TempDir dir;
  read_save_file(1, "FFFF.ffn");
  EXPECT_TRUE(dir.exists("FFFF.ffn"));
  EXPECT_EQ(dir.read("FFFF.ffn"), "");
  // An empty file supplies no substep, so the value from SetUp stays.
  EXPECT_FLOAT_EQ(fit_state().fitcon.hsub, 0.01f);
}

TEST_F(SaveFileTest, FailedSaveKeepsThePreviousFile) {
  // A full disk: the new file cannot be completed, the old one stays and no temporary is left.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{100}}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    // The old file must exist before the limit is set, since the limit would hit this write as
    // well.
    dir.write("krel.ffn", "previous\n");
    out_.clear();
    FitState& st = fit_state();
    // Starts as true, so that the false checked below can only come from ftsave.
    bool saved = true;
    {
      // A limit of 0 stops the first byte. With 100, the first two lines (53 and 42 bytes) fit and
      // the third is cut, so a partly written file is covered too. The limit ends with the block,
      // before the checks.
      FileSizeLimit full(limit);
      saved = ftsave(5, st.functn.par.data(), st.functn.step.data(), 1, "krel.ffn");
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(dir.read("krel.ffn"), "previous\n");
    EXPECT_EQ(out_, " CANNOT WRITE PARAMETER FILE krel.ffn\n");
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"krel.ffn"});
  }
}

// The temporary is a new file of its own: a link planted where a fixed temporary name used to be
// is not written through, and a temporary left by a killed run does not block the save.
TEST_F(SaveFileTest, TemporaryIsNeverALinkOrALeftover) {
  TempDir dir;
  dir.write("victim", "not yours\n");
  std::filesystem::create_symlink(dir.path() / "victim", dir.path() / "krel.ffn.new");
  // This is the bare template name, with its X's not replaced. The save has to choose another name
  // and leave this file alone.
  dir.write("krel.ffn.XXXXXX", "left by a killed run\n");
  FitState& st = fit_state();
  EXPECT_TRUE(ftsave(5, st.functn.par.data(), st.functn.step.data(), 1, "krel.ffn"));
  EXPECT_EQ(out_, "");
  EXPECT_EQ(dir.read("victim"), "not yours\n");
  // The finished file takes the name krel.ffn as a plain file, not as a link to victim.
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "krel.ffn"));
  EXPECT_EQ(dir.read("krel.ffn").rfind("krel V 2.0 using VELMOR V 6.6", 0), 0u);
  // Exactly the planted files and the new save file: the save's own temporary is gone.
  EXPECT_EQ(files_in(dir.path()),
            (std::set<std::string>{"krel.ffn", "krel.ffn.new", "krel.ffn.XXXXXX", "victim"}));
}

// A file that stops reading part-way is reported once at the read-back, and the first save of the
// run keeps it as krel.ffn~; a file that reads cleanly, or just ends early, is neither.
TEST_F(SaveFileTest, FileThatStopsPartWayIsReportedAndKept) {
  const std::string head = "krel V 2.0 using VELMOR V 6.6    7-Mar-2004 09:05:01\n";
  const std::string upto7 = head + "    0.020       0.030\n    1.000       2.000\n" +
                            "    0.000       0.000\n    0.000       0.000\n    0.000       9.000\n"
                            "    0.000       5.000\n";
  struct Case {
    const char* name;
    std::string content;
    const char* report;  // the start-up line; "" for none
  } const cases[] = {
      {"bad second value on line 8",
       upto7 + "    1.500       xyz\n",
       " LINE 8 OF PARAMETER FILE krel.ffn CANNOT BE READ\n"},
      {"bad accuracy on line 2",
       head + "    0.500       abc\n",
       " LINE 2 OF PARAMETER FILE krel.ffn CANNOT BE READ\n"},
      {"a first line too long",
       std::string(70000, 'k') + "\n",
       " LINE 1 OF PARAMETER FILE krel.ffn CANNOT BE READ\n"},
      {"a short file is not a fault", upto7, ""},
      {"an empty file is not a fault", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("krel.ffn", c.content);
    out_.clear();
    FitState& st = fit_state();
    st.functn.npar = 5;
    read_save_file(1, "krel.ffn");
    EXPECT_EQ(out_, c.report);
    // Drops the read-back report so that only the save's own message is compared.
    out_.clear();
    ASSERT_TRUE(ftsave(5, st.functn.par.data(), st.functn.step.data(), 1, "krel.ffn"));
    // A file is kept exactly when its read-back was reported, so the expected report decides both
    // checks.
    const bool kept = std::string(c.report) != "";
    EXPECT_EQ(out_, kept ? " OLD PARAMETER FILE KEPT AS krel.ffn~\n" : "");
    EXPECT_EQ(dir.exists("krel.ffn~"), kept);
    if (kept) {
      EXPECT_EQ(dir.read("krel.ffn~"), c.content);
    }
    EXPECT_EQ(dir.read("krel.ffn").rfind("krel V 2.0 using VELMOR V 6.6", 0), 0u);
    // Only the first save of the run keeps the old file.
    out_.clear();
    ASSERT_TRUE(ftsave(5, st.functn.par.data(), st.functn.step.data(), 1, "krel.ffn"));
    EXPECT_EQ(out_, "");
    if (kept) {
      // A second copy would have replaced the old contents with the file just saved.
      EXPECT_EQ(dir.read("krel.ffn~"), c.content);
    }
  }
  // The values before the bad field stay in force (line 8 holds CENTRE 1.5).
  TempDir dir;
  dir.write("krel.ffn", cases[0].content);
  // The cases above left their values in the fit state; without this reset they could pass for
  // values read here.
  reset_fit_state();
  fit_state().functn.npar = 5;
  read_save_file(1, "krel.ffn");
  EXPECT_FLOAT_EQ(fit_state().functn.par[0], 1.5f);
  EXPECT_FLOAT_EQ(fit_state().pltlim.plim[3], 5.0f);
}

}  // namespace
}  // namespace fitpkg
