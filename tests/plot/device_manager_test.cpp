// The plot device manager against the real library on devices that need no screen (null and
// PostScript): kinds, file names and running numbers, panels, warnings, selection, printing.
#include "plot/device_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "plot/pg.h"
#include "runtime/channel.h"
#include "runtime/exit_status.h"
#include "tests/plot/plot_fixtures.h"
#include "tests/plot/trace_helpers.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace {

using plot_testing::calls;

constexpr const char* kEnvNames[] = {"PGPLOT_ZOR_DEV_1",
                                     "PGPLOT_ZOR_DEV_2",
                                     "PGPLOT_ZOR_DEV_3",
                                     "PGPLOT_ZOR_DEV_4",
                                     "PGPLOT_ZOR_DEV_5",
                                     "PGPLOT_ZOR_DEV_6",
                                     "PGPLOT_ZOR_DEV_7",
                                     "PGPLOT_ZOR_DEV_8",
                                     "PGPLOT_ZOR_PPAGE",
                                     "PGPLOT_ZOR_PRINT_CMD",
                                     "PGPLOT_ZOR_PGRUNFIGDISP"};

// Works in a fresh directory with no plot settings in the environment and no display (window
// devices are refused, and the window program's socket would go to a private directory of the
// test); the console and the seam's trace are captured.
class DeviceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) unsetenv(name);
    unsetenv("DISPLAY");
    std::filesystem::create_directory(dir.path() / "run");
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    plot::reset_device_manager();
    plot::pg::set_trace(&trace);
    runtime::unit(runtime::kConsoleOut).attach_sink(&console);
    runtime::reset_lost_work();
  }
  void TearDown() override {
    plot::reset_device_manager();
    plot::pg::set_trace(nullptr);
    runtime::reset_units();
    for (const char* name : kEnvNames) unsetenv(name);
    unsetenv("XDG_RUNTIME_DIR");
    runtime::reset_lost_work();
  }
  // Opens a unit and returns ierr.
  int open(int unit, const std::string& fname = " ") {
    int ierr = 99;
    plot::pgnopn(unit, fname, ierr);
    return ierr;
  }
  std::string opened() const {
    const auto opens = calls(trace, "open");
    return opens.empty() ? "" : opens.back().substr(5);
  }
  testing_support::TempDir dir;
  std::vector<std::string> trace;
  std::string console;
};

TEST(KindCode, LastMatchingTestWins) {
  struct {
    const char* type;
    int code;
  } const cases[] = {
      {"CPS", 1},  {"VCPS", 1},       {"PS", 1},      {"GIF", 2},
      {"VGIF", 2}, {"HJ", 3},         {"LJ", 4},      {"LATEX", 5},
      {"NULL", 6}, {"XDISP", 11},     {"XSERVE", 12}, {"XWINDOW", 13},
      {"XW", 13},  {"WD", 14},        {"WPS", 14},    {"GW", 15},
      {"CGW", 23}, {"TEK4010", 21},   {"TK4100", 21}, {"KRISTAL", 21},
      {"XTK", 21}, {"MSKERMIT", 22},  {"PNG", 2},     {"PDF", 7},
      {"VPDF", 7}, {"CPDF", 7},       {"SVG", 8},     {"JPEG", 0},
      {"", 0},     {"ABCDEFGHPS", 0},  // only the first 8 characters count
  };
  for (const auto& c : cases) EXPECT_EQ(plot::kind_code(c.type), c.code) << c.type;
}

TEST_F(DeviceManager, TerminalKindFollowsTheClassification) {
  // /CGW is classified before its window is refused (there is no display); the kind is kept
  // for the query.
  setenv("PGPLOT_ZOR_DEV_1", "/CGW", 1);
  EXPECT_EQ(open(1), -1);
  int itek = -1;
  plot::pgtktr(1, itek);
  EXPECT_EQ(itek, 1);
  setenv("PGPLOT_ZOR_DEV_1", "/null", 1);
  EXPECT_EQ(open(1), 0);
  plot::pgtktr(1, itek);
  EXPECT_EQ(itek, 0);
  plot::pgtktr(9, itek);
  EXPECT_EQ(itek, 0);
}

TEST_F(DeviceManager, HardcopyNamesTakeRunningNumbersFromTheCounterFile) {
  EXPECT_EQ(open(2, "krel#"), 0);
  EXPECT_EQ(opened(), "krel001.ps/CPS");
  EXPECT_EQ(dir.read("sequ.seq"), "     1\n");
  plot::pgnend(2);
  EXPECT_EQ(console, " %PGPLOT,  Closing file krel001.ps\n");
  const std::string ps = dir.read("krel001.ps");
  EXPECT_EQ(ps.rfind("%!PS", 0), 0u) << "a complete PostScript file";

  EXPECT_EQ(open(2, "krel#"), 0);
  EXPECT_EQ(opened(), "krel002.ps/CPS");
  plot::pgnend(2);

  dir.write("sequ.seq", "   999\n");
  EXPECT_EQ(open(2, "krel#"), 0);
  EXPECT_EQ(opened(), "krel000.ps/CPS");
  plot::pgnend(2);

  dir.write("sequ.seq", "garbage\n");
  EXPECT_EQ(open(2, "krel#"), 0);
  EXPECT_EQ(opened(), "krel001.ps/CPS");
  plot::pgnend(2);

  // A number outside 0..999 counts as 0, as an unreadable one does.
  for (const char* counter : {"    -5\n", "  1000\n", "-9999\n"}) {
    dir.write("sequ.seq", counter);
    EXPECT_EQ(open(2, "krel#"), 0);
    EXPECT_EQ(opened(), "krel001.ps/CPS") << counter;
    EXPECT_EQ(dir.read("sequ.seq"), "     1\n");
    plot::pgnend(2);
  }
}

TEST_F(DeviceManager, NamesFromTheDeviceTextOrFname) {
  struct Case {
    const char* device;  // PGPLOT_ZOR_DEV_2, nullptr: the default
    const char* fname;
    const char* handed;   // device text handed to the library
    const char* closing;  // file name reported on close
  } const cases[] = {
      {"out.ps/vcps", "krel#", "out.ps/VPS", "out.ps"},   // named file: no number, no extension
      {nullptr, "plot.ps#", "plot.ps#/CPS", "plot.ps#"},  // a point: used unchanged
      {nullptr, " ", "pgplot.ps/CPS", "pgplot.ps"},
      {nullptr, "abcdefghijabcdefghijabcdefghijk", "pgplot.ps/CPS", "pgplot.ps"},  // no blank
      {"/NULL", "krel#", "krel001/NULL", "krel001"},  // no extension for the null kind
      // Types that number their pages get the name without their extension (the library's
      // own comes back for a single page).
      {"/gif", "krel#", "krel002/PNG", "krel002.png"},  // image kind written as PNG
      {"Fig/PS", " ", "Fig.ps/PS", "Fig.ps"},           // the name keeps its case
      {"/PDF", "krel#", "krel003.pdf/PDF", "krel003.pdf"},
      {"/vpdf", "krel#", "krel004.pdf/VPDF", "krel004.pdf"},
      {"/CPDF", "krel#", "krel005.pdf/PDF", "krel005.pdf"},  // the library's PDF is in colour
      {"/svg", "krel#", "krel006/SVG", "krel006.svg"},
      {"/PNG", "krel#", "krel007/PNG", "krel007.png"},
      {"/PNG", "k.v2.png", "k.v2/PNG", "k.v2.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handed);
    if (c.device != nullptr) {
      setenv("PGPLOT_ZOR_DEV_2", c.device, 1);
    } else {
      unsetenv("PGPLOT_ZOR_DEV_2");
    }
    console.clear();
    ASSERT_EQ(open(2, c.fname), 0) << console;
    EXPECT_EQ(opened(), c.handed);
    plot::pgnend(2);
    EXPECT_EQ(console, std::string(" %PGPLOT,  Closing file ") + c.closing + "\n");
  }
  EXPECT_FALSE(dir.exists("krel001")) << "the null device writes nothing";
}

TEST_F(DeviceManager, FileKeepsTheNameItIsReportedBy) {
  // The library appends its own extension to names that lack it; the file is renamed back.
  struct Case {
    const char* device;
    const char* fname;
    const char* closing;    // the name reported, and the file that must exist
    const char* not_there;  // the library's own choice of name
  } const cases[] = {
      {"out.eps/CPS", " ", "out.eps", "out.eps.ps"},
      {"/EPS", "two#", "two001.ps", "two001.ps.eps"},
      {"Pic.dat/GIF", " ", "Pic.dat", "Pic.dat.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    setenv("PGPLOT_ZOR_DEV_2", c.device, 1);
    console.clear();
    ASSERT_EQ(open(2, c.fname), 0) << console;
    const float x[2] = {0.0f, 1.0f};
    plot::pg::page();
    plot::pg::swin(0.0f, 1.0f, 0.0f, 1.0f);
    plot::pg::line(2, x, x);
    plot::pgnend(2);
    EXPECT_EQ(console, std::string(" %PGPLOT,  Closing file ") + c.closing + "\n");
    EXPECT_TRUE(dir.exists(c.closing));
    EXPECT_FALSE(dir.read(c.closing).empty());
    EXPECT_FALSE(dir.exists(c.not_there));
  }
}

TEST_F(DeviceManager, NameLongerThanTheFileFieldIsRefused) {
  const std::string fname(28, 'n');  // with the running number and ".ps": 34 characters
  EXPECT_EQ(open(2, fname + "#"), -1);
  EXPECT_EQ(console.rfind(" %PGPLOT, Filename is " + fname + "001.ps/CPS\n", 0), 0u) << console;
  EXPECT_TRUE(calls(trace, "open").empty());
}

TEST_F(DeviceManager, ImageKindGetsWhiteBackgroundAndBlackForeground) {
  setenv("PGPLOT_ZOR_DEV_2", "/GIF", 1);
  ASSERT_EQ(open(2, "pic#"), 0);
  EXPECT_EQ(calls(trace, "scr"), (std::vector<std::string>{"scr 0 1 1 1", "scr 1 0 0 0"}));
  setenv("PGPLOT_ZOR_DEV_1", "/CPS", 1);
  ASSERT_EQ(open(1), 0);
  EXPECT_EQ(calls(trace, "scr").size(), 2u) << "PostScript keeps the library's colours";
}

TEST_F(DeviceManager, PanelsComeFromPpage) {
  struct {
    const char* value;
    const char* subp;
  } const cases[] = {{nullptr, "subp 1 1"},
                     {"3", "subp 1 3"},
                     {" 2 ", "subp 1 2"},
                     {"0", "subp 1 1"},
                     {"-4", "subp 1 1"},
                     {"abc", "subp 1 1"},
                     {"2.5", "subp 1 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value != nullptr) {
      setenv("PGPLOT_ZOR_PPAGE", c.value, 1);
    } else {
      unsetenv("PGPLOT_ZOR_PPAGE");
    }
    trace.clear();
    ASSERT_EQ(open(2, "p "), 0);
    EXPECT_EQ(calls(trace, "subp"), std::vector<std::string>{c.subp});
    plot::pgnend(2);
  }
}

TEST_F(DeviceManager, RefusalsAreWarnedOnTheConsole) {
  struct Case {
    const char* name;
    const char* device;  // PGPLOT_ZOR_DEV_1
    int unit;
    const char* warning;
  } const cases[] = {
      {"unit out of range", nullptr, 9, " %PGPLOT,  invalid device(  9) for PGPLOT_ZOR_DEV_\n"},
      {"unit 0", nullptr, 0, " %PGPLOT,  invalid device(  0) for PGPLOT_ZOR_DEV_\n"},
      {"type the kinds do not know", "/JPEG", 1, " %PGPLOT, invalid PGPLOT_ZOR_DEV_1  /JPEG\n"},
      {"no slash", "plot.ps", 1, " %PGPLOT, invalid PGPLOT_ZOR_DEV_1  plot.ps\n"},
      {"kind the library lacks", "/TEK4010", 1, " %PGPLOT, invalid PGPLOT_ZOR_DEV_1  /TEK4010\n"},
      {"display server without a start command",
       "/XDISP",
       1,
       " %PGPLOT, please setenv or DEFine PGPLOT_ZOR_PGRUNFIGDISP\n"
       " %PGPLOT, invalid PGPLOT_ZOR_DEV_1  /XDISP\n"},
      {"directory that does not exist",
       "nodir/x.ps/CPS",
       1,
       " %PGPLOT, Filename is nodir.ps/X.PS/CPS\n"
       " %PGPLOT, invalid PGPLOT_ZOR_DEV_1  nodir/x.ps/CPS\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.device != nullptr) setenv("PGPLOT_ZOR_DEV_1", c.device, 1);
    console.clear();
    EXPECT_EQ(open(c.unit), -1);
    EXPECT_EQ(console, c.warning);
    int iopen = 1;
    plot::pgqnop(c.unit, iopen);
    EXPECT_EQ(iopen, 0);
  }
}

TEST_F(DeviceManager, ScreenDefaultsToTheWindowProgramsWindow) {
  // Without a display the window cannot open: the unit is refused like any screen device.
  setenv("PGPLOT_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(open(1), -1);
  EXPECT_EQ(opened(), "/GW");
  EXPECT_EQ(console, " %PGPLOT, invalid PGPLOT_ZOR_DEV_1  /GW\n");
  unsetenv("PGPLOT_DIR");
}

TEST_F(DeviceManager, UnwritableFileIsRefusedAtOpen) {
  console.clear();
  EXPECT_EQ(open(2, "missing/krel#"), -1);
  EXPECT_EQ(console,
            " %PGPLOT, Filename is missing/krel001.ps/CPS\n"
            " %PGPLOT, invalid PGPLOT_ZOR_DEV_2  /CPS\n");
  EXPECT_TRUE(calls(trace, "open").empty()) << "the library is never asked";
}

// The new formats' names are checked as PostScript names are: a place that cannot be written
// and a name beyond the file field are refused before the library is asked.
TEST_F(DeviceManager, PdfSvgAndPngNamesAreCheckedAsPostScriptNames) {
  const std::string longest(28, 'n');
  struct Case {
    const char* device;
    std::string fname;
    std::string handed;
  } const cases[] = {
      {"/PDF", "missing/krel#", "missing/krel001.pdf/PDF"},
      {"/SVG", "missing/krel#", "missing/krel002/SVG"},
      {"/PNG", "missing/krel#", "missing/krel003/PNG"},
      {"/VPDF", longest + "#", longest + "004.pdf/VPDF"},
      {"/PNG", longest + "#", longest + "005/PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handed);
    setenv("PGPLOT_ZOR_DEV_2", c.device, 1);
    console.clear();
    EXPECT_EQ(open(2, c.fname), -1);
    EXPECT_EQ(console,
              " %PGPLOT, Filename is " + c.handed + "\n %PGPLOT, invalid PGPLOT_ZOR_DEV_2  " +
                  c.device + "\n");
  }
  EXPECT_TRUE(calls(trace, "open").empty()) << "the library is never asked";
}

TEST_F(DeviceManager, PromptingDeviceIsRefusedWithoutATerminal) {
  // The library would ask for the device on standard input for ever.
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  EXPECT_EQ(open(3), -1);
  EXPECT_EQ(console, " %PGPLOT, invalid PGPLOT_ZOR_DEV_3  ?\n");
  setenv("PGPLOT_ZOR_DEV_4", "?", 1);
  console.clear();
  EXPECT_EQ(open(4), -1);
  EXPECT_EQ(console, " %PGPLOT, invalid PGPLOT_ZOR_DEV_4  ?\n");
  EXPECT_TRUE(calls(trace, "open").empty());
  // Any text the library would take as a question, a file name starting with "?" included.
  setenv("PGPLOT_ZOR_DEV_4", "?x/CPS", 1);
  console.clear();
  EXPECT_EQ(open(4), -1);
  EXPECT_EQ(console,
            " %PGPLOT, Filename is ?x.ps/CPS\n"
            " %PGPLOT, invalid PGPLOT_ZOR_DEV_4  ?x/CPS\n");
}

TEST_F(DeviceManager, OpeningAnOpenUnitIsRefused) {
  setenv("PGPLOT_ZOR_DEV_1", "/NULL", 1);
  ASSERT_EQ(open(1), 0);
  console.clear();
  EXPECT_EQ(open(1), -1);
  EXPECT_EQ(console, " %PGPLOT, PGNOPN Device already open\n");
  int iopen = 0;
  plot::pgqnop(1, iopen);
  EXPECT_EQ(iopen, 1);
}

TEST_F(DeviceManager, SelectionAndClosingKeepTrackOfTheCurrentUnit) {
  setenv("PGPLOT_ZOR_DEV_1", "/NULL", 1);
  ASSERT_EQ(open(1), 0);
  const int id1 = plot::pg::query_id();
  ASSERT_EQ(open(2, "hard#"), 0);
  const int id2 = plot::pg::query_id();
  ASSERT_NE(id1, id2);
  int iprev = -1;
  int ierr = -1;
  plot::pgnsel(1, iprev, ierr);
  EXPECT_EQ(iprev, 2);
  EXPECT_EQ(ierr, 0);
  EXPECT_EQ(plot::pg::query_id(), id1);
  trace.clear();
  plot::pgnsel(1, iprev, ierr);  // already current: nothing to do
  EXPECT_EQ(iprev, 1);
  EXPECT_EQ(ierr, 0);
  EXPECT_TRUE(calls(trace, "select").empty());

  console.clear();
  plot::pgnsel(5, iprev, ierr);
  EXPECT_EQ(ierr, -1);
  EXPECT_EQ(console, " %PGPLOT, PGNSEL - trying to select unopened unit   5\n");

  // Closing unit 2 while unit 1 is current: unit 2 is selected to be closed, then unit 1 again.
  trace.clear();
  plot::pgnend(2);
  EXPECT_EQ(
      calls(trace, "select"),
      (std::vector<std::string>{"select " + std::to_string(id2), "select " + std::to_string(id1)}));
  plot::pgnsel(1, iprev, ierr);
  EXPECT_EQ(iprev, 1);
  EXPECT_EQ(plot::pg::query_id(), id1);

  // Closing the current unit leaves no unit current.
  ASSERT_EQ(open(2, "hard#"), 0);
  plot::pgnsel(1, iprev, ierr);
  console.clear();
  plot::pgnend(1);
  EXPECT_EQ(console, " %PGPLOT,  Closing file pgplot\n");  // the null kind has a name too
  plot::pgnsel(2, iprev, ierr);
  EXPECT_EQ(iprev, 0);
  EXPECT_EQ(ierr, 0);
  console.clear();
  plot::pgnend(7);  // closed or unknown units: nothing happens
  plot::pgnend(12);
  EXPECT_TRUE(console.empty());
}

TEST_F(DeviceManager, PrintCommandGetsTheFileNameAsOneWord) {
  dir.write("record.sh", "printf '%s\\n' \"$#\" \"$@\" > args.txt\n");
  setenv("PGPLOT_ZOR_PRINT_CMD", "sh record.sh", 1);
  setenv("PGPLOT_ZOR_DEV_2", "o'k; x.ps/CPS", 1);
  ASSERT_EQ(open(2), 0);
  console.clear();
  plot::pgnend(2);
  EXPECT_EQ(dir.read("args.txt"), "1\no'k; x.ps\n");
  EXPECT_EQ(console,
            " %PGPLOT,  Closing file o'k; x.ps\n"
            " %PGPLOT,  Printing o'k; x.ps\n");
  EXPECT_FALSE(dir.exists("x.ps"));

  // A name whose file is not there (the null device writes none) is not printed.
  std::filesystem::remove(dir.path() / "args.txt");
  setenv("PGPLOT_ZOR_DEV_2", "/NULL", 1);
  ASSERT_EQ(open(2, "krel#"), 0);
  console.clear();
  plot::pgnend(2);
  EXPECT_EQ(console, " %PGPLOT,  Closing file krel001\n");
  EXPECT_FALSE(dir.exists("args.txt"));
}

// A print command that fails gets one more line with its status, and the loss is noted for
// the program's exit status; one that succeeds notes nothing.
TEST_F(DeviceManager, FailedPrintIsReportedAndNoted) {
  struct Case {
    const char* command;
    const char* last_line;  // nullptr: no line after " Printing "
  } const cases[] = {
      {"true", nullptr},
      {"false", " %PGPLOT,  Print command failed, status 1\n"},
      {"sh -c 'exit 3' x", " %PGPLOT,  Print command failed, status 3\n"},
      {"no-such-print-command-here", " %PGPLOT,  Print command failed, status 127\n"},
  };
  setenv("PGPLOT_ZOR_DEV_2", "out.ps/CPS", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    runtime::reset_lost_work();
    setenv("PGPLOT_ZOR_PRINT_CMD", c.command, 1);
    ASSERT_EQ(open(2), 0);
    console.clear();
    plot::pgnend(2);
    const std::string expected = std::string(" %PGPLOT,  Closing file out.ps\n") +
                                 " %PGPLOT,  Printing out.ps\n" +
                                 (c.last_line != nullptr ? c.last_line : "");
    EXPECT_EQ(console, expected);
    EXPECT_EQ(runtime::lost_work(), c.last_line != nullptr);
  }
}

using testing_support::FileSizeLimit;

// A hardcopy file that comes out empty or cut short (a full disk) is said so, never printed, and
// noted as lost; a whole one is not.
TEST_F(DeviceManager, IncompleteHardcopyIsReportedAndNotPrinted) {
  dir.write("record.sh", "printf '%s\\n' \"$@\" > args.txt\n");
  setenv("PGPLOT_ZOR_PRINT_CMD", "sh record.sh", 1);
  struct Case {
    const char* device;
    const char* name;  // the file reported
    long long limit;   // bytes the file may grow to; -1: no limit
    bool complete;
  } const cases[] = {
      {"full.ps/CPS", "full.ps", -1, true},
      {"empty.ps/CPS", "empty.ps", 0, false},
      {"cut.ps/CPS", "cut.ps", 2000, false},
      {"cut.eps/EPS", "cut.eps", 2000, false},
      {"cut/GIF", "cut.png", 2000, false},
      {"full.pdf/PDF", "full.pdf", -1, true},
      {"cut.pdf/PDF", "cut.pdf", 500, false},
      {"full.svg/SVG", "full.svg", -1, true},
      {"cut.svg/SVG", "cut.svg", 300, false},
      {"full.png/PNG", "full.png", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    runtime::reset_lost_work();
    std::filesystem::remove(dir.path() / "args.txt");
    setenv("PGPLOT_ZOR_DEV_2", c.device, 1);
    ASSERT_EQ(open(2), 0);
    const std::string name = c.name;
    const float x[2] = {0.0f, 1.0f};
    plot::pg::page();
    plot::pg::swin(0.0f, 1.0f, 0.0f, 1.0f);
    plot::pg::line(2, x, x);
    console.clear();
    {
      FileSizeLimit full(c.limit < 0 ? RLIM_INFINITY : static_cast<rlim_t>(c.limit));
      plot::pgnend(2);
    }
    const std::string closing = " %PGPLOT,  Closing file " + name + "\n";
    if (c.complete) {
      EXPECT_EQ(console, closing + " %PGPLOT,  Printing " + name + "\n");
      EXPECT_TRUE(dir.exists("args.txt"));
    } else {
      EXPECT_EQ(console,
                closing + " %PGPLOT,  Hardcopy file " + name + " is empty or incomplete\n");
      EXPECT_FALSE(dir.exists("args.txt")) << "an incomplete file is never printed";
    }
    EXPECT_EQ(runtime::lost_work(), !c.complete);
  }
}

// The display-server name goes into a shell command line: only a plain word is let through.
TEST_F(DeviceManager, DisplayServerNameMustBeAPlainWord) {
  dir.write("server.sh", "printf '%s\\n' \"$@\" >> server_args.txt\n");
  setenv("PGPLOT_ZOR_PGRUNFIGDISP", "sh server.sh", 1);
  for (const char* name : {";id>x", "a b", "$(id>x)", "`id>x`", "a|b", "a&b", "x'y", "a\nb"}) {
    SCOPED_TRACE(name);
    int ierr = 0;
    plot::pgrunx(name, ierr);
    EXPECT_EQ(ierr, -1);
  }
  setenv("PGPLOT_ZOR_DEV_1", ";id>x/XD", 1);
  console.clear();
  EXPECT_EQ(open(1), -1);
  EXPECT_EQ(console, " %PGPLOT, invalid PGPLOT_ZOR_DEV_1  ;id>x/XD\n");
  // A plain name runs the command (detached); everything refused above never did.
  int ierr = 1;
  plot::pgrunx("a._-", ierr);  // the option text holds at most four characters of a name
  EXPECT_EQ(ierr, 0);
  plot_testing::wait_until([&] { return dir.read("server_args.txt") == "-id\na._-\n"; });
  EXPECT_EQ(dir.read("server_args.txt"), "-id\na._-\n");
  EXPECT_FALSE(dir.exists("x"));
}

TEST_F(DeviceManager, DisplayServerCommandRunsDetachedWithItsOption) {
  dir.write("server.sh", "printf '%s\\n' \"$@\" > server_args.txt\n");
  setenv("PGPLOT_ZOR_PGRUNFIGDISP", "sh server.sh", 1);
  int ierr = 1;
  plot::pgrunx("ab", ierr);
  EXPECT_EQ(ierr, 0);
  plot_testing::wait_until([&] { return dir.read("server_args.txt") == "-id\nab\n"; });
  EXPECT_EQ(dir.read("server_args.txt"), "-id\nab\n");
}

TEST(Grwarn, OneLineWithoutTrailingBlanks) {
  std::string console;
  runtime::unit(runtime::kConsoleOut).attach_sink(&console);
  plot::grwarn("message   ");
  runtime::reset_units();
  EXPECT_EQ(console, " %PGPLOT, message\n");
  EXPECT_EQ(plot::grtoup("out.ps/vcps"), "OUT.PS/VCPS");
  std::string value;
  setenv("PGPLOT_ZOR_TEST", "   ", 1);
  EXPECT_FALSE(plot::grgenv("ZOR_TEST", value));
  setenv("PGPLOT_ZOR_TEST", "x y", 1);
  EXPECT_TRUE(plot::grgenv("ZOR_TEST", value));
  EXPECT_EQ(value, "x y");
  unsetenv("PGPLOT_ZOR_TEST");
}

TEST(Seam, ColoursOfEachDeviceSurviveOtherOpensAndSelections) {
  namespace pg = plot::pg;
  const int a = pg::open("/NULL");
  ASSERT_GT(a, 0);
  pg::scr(0, 0.0f, 0.0f, 0.0f);
  pg::scr(1, 1.0f, 1.0f, 0.0f);
  pg::sci(3);
  const int b = pg::open("/NULL");  // the library resets every colour here
  ASSERT_GT(b, 0);
  float r = 0, g = 0, bl = 0;
  pg::qcr(0, r, g, bl);
  EXPECT_EQ(r + g + bl, 3.0f) << "the new device starts with the defaults";
  pg::select(a);
  pg::qcr(0, r, g, bl);
  EXPECT_EQ(r + g + bl, 0.0f);
  pg::qcr(1, r, g, bl);
  EXPECT_EQ(r + g + bl, 2.0f);
  int ci = 0;
  pg::qci(ci);
  EXPECT_EQ(ci, 3);
  pg::select(b);
  pg::qcr(0, r, g, bl);
  EXPECT_EQ(r + g + bl, 3.0f);
  pg::qci(ci);
  EXPECT_EQ(ci, 1);
  EXPECT_EQ(pg::query_id(), b);
  EXPECT_FALSE(pg::has_cursor());
  pg::close();
  EXPECT_EQ(pg::query_id(), 0) << "nothing selected after a close";
  pg::select(a);
  pg::close();
}

}  // namespace
