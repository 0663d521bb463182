// krel at a terminal, driven through a pseudo-terminal: the line editor's keys, the history file
// across runs, Ctrl-C at the prompt and during a fit; and runs whose input is not a terminal:
// read as before, and ended by SIGINT and SIGTERM as before, leaving no half-written file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fitpkg/fit_picture.h"
#include "tests/support/pty_session.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PtySession;
using testing_support::read_file;
using testing_support::without_carriage_returns;

constexpr const char* kUp = "\x1b[A";
constexpr const char* kHome = "\x1b[H";
constexpr const char* kDelete = "\x1b[3~";
constexpr const char* kCtrlC = "\x03";
constexpr const char* kCtrlR = "\x12";
constexpr const char* kCtrlW = "\x17";

// The rough start of the example fit, all five parameters free.
constexpr const char* kRoughStart[] = {
    "V 1 0.1 1", "V 2 0.5 1", "V 3 1 1", "V 4 0.1 1", "V 5 10 1"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Works in a fresh directory with its own home directory; both plot units draw nothing.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(home());
    fs::copy_file(std::string(VELMOR_TEST_DATA) + "/krel_example.dat",
                  dir.path() / "krel_example.dat");
  }
  fs::path home() const { return dir.path() / "home"; }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e{{"HOME", home().string()},
                                         {"TERM", "xterm"},
                                         {"LANG", "C.UTF-8"},
                                         {"TZ", "UTC"},
                                         {"PGPLOT_ZOR_DEV_1", "/NULL"},
                                         {"PGPLOT_ZOR_DEV_2", "/NULL"}};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) e[name] = value;
    }
    return e;
  }
  testing_support::TempDir dir;
};

// Whether the editor has taken the terminal into its own mode, key by key without echo, within
// a generous deadline. Keys typed before would meet the terminal's own line editing (Ctrl-R and
// Ctrl-W mean something there too).
bool editor_reading(const PtySession& s) {
  termios mode{};
  for (int waited = 0; waited < 60000; waited += 5) {
    if (!s.terminal_mode(mode)) return false;
    if ((mode.c_lflag & (ICANON | ECHO)) == 0) return true;
    const timespec tick{0, 5 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  return false;
}

// The editor shows the prompt the dialogue left open by drawing it again from the start of the
// line, then reads keys.
bool at_prompt(PtySession& s, const std::string& name = "krel") {
  return s.wait_for("\r " + name + ">") && editor_reading(s);
}

// Types a command line at the next prompt.
void command(PtySession& s, const std::string& keys, const std::string& name = "krel") {
  ASSERT_TRUE(at_prompt(s, name)) << s.transcript();
  s.type(keys);
}

// "X 0 0" shows the plot limits; the x minimum shown.
std::string shown_xmin(PtySession& s) {
  command(s, "X 0 0\r");
  if (!s.wait_for(" PLOT LIMITS:\r\n    XMIN =")) return "(no limits shown)";
  if (!s.wait_for("XMAX")) return "(no limits shown)";
  std::string shown = s.transcript().substr(s.transcript().rfind("XMIN =") + 6);
  shown = shown.substr(0, shown.find("XMAX"));
  const auto first = shown.find_first_not_of(' ');
  return shown.substr(first, shown.find_last_not_of(' ') + 1 - first);
}

void leave(PtySession& s, const std::string& name = "krel") {
  command(s, "E\r", name);
  ASSERT_TRUE(s.wait_for("(Y/N)[N] : ") && editor_reading(s)) << s.transcript();
  s.type("N\r");
  EXPECT_EQ(s.wait_exit(), 0) << s.transcript();
}

// Recall with the Up key, Home and Delete, Ctrl-W, Ctrl-R and Ctrl-C at the prompt; the history
// file holds the lines entered, and the next run recalls them.
TEST_F(Terminal, EditingKeysAndHistoryAcrossRuns) {
  {
    PtySession krel(KREL_BIN, {}, env(), dir.path());
    ASSERT_TRUE(krel.started());
    command(krel, "X 3 7\r");
    EXPECT_EQ(shown_xmin(krel), "3.000");
    command(krel, "X 1 2\r");
    // Up twice: the X 0 0 before X 1 2, run again.
    command(krel, std::string(kUp) + kUp + "\r");
    ASSERT_TRUE(krel.wait_for("XMIN =    1.000")) << krel.since_last_match();
    // A typo mended at the start of the line.
    command(krel, std::string("XX 5 9") + kHome + kDelete + "\r");
    EXPECT_EQ(shown_xmin(krel), "5.000");
    // A word taken back.
    command(krel, std::string("X 8 junk") + kCtrlW + "9\r");
    EXPECT_EQ(shown_xmin(krel), "8.000");
    // Searching the history backwards finds the older X 3 7.
    command(krel, std::string(kCtrlR) + "X 3\r");
    EXPECT_EQ(shown_xmin(krel), "3.000");
    // Ctrl-C drops the line being typed: a fresh menu line and prompt, and nothing ran.
    command(krel, "X 6 6");
    ASSERT_TRUE(krel.wait_for("X 6 6"));
    krel.type(kCtrlC);
    ASSERT_TRUE(krel.wait_for("\r\n TYPE HELP OR OPTION:")) << krel.since_last_match();
    EXPECT_EQ(shown_xmin(krel), "3.000");
    leave(krel);
  }
  const std::vector<std::string> first_run = {"X 3 7",
                                              "X 0 0",
                                              "X 1 2",
                                              "X 0 0",
                                              "X 5 9",
                                              "X 0 0",
                                              "X 8 9",
                                              "X 0 0",
                                              "X 3 7",
                                              "X 0 0",
                                              "E",
                                              "N"};
  EXPECT_EQ(lines_of(read_file(home() / ".krel_history")), first_run);
  struct stat st {};
  ASSERT_EQ(stat((home() / ".krel_history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "what was typed stays the user's";

  {
    PtySession krel(KREL_BIN, {}, env(), dir.path());
    command(krel, std::string(kCtrlR) + "X 5\r");
    EXPECT_EQ(shown_xmin(krel), "5.000") << "a line of the run before";
    leave(krel);
  }
  std::vector<std::string> both_runs = first_run;
  for (const char* line : {"X 5 9", "X 0 0", "E", "N"}) both_runs.push_back(line);
  EXPECT_EQ(lines_of(read_file(home() / ".krel_history")), both_runs);
  EXPECT_EQ(std::distance(fs::directory_iterator(home()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the history";
}

TEST_F(Terminal, HistoryFileKeepsTheLastThousandLines) {
  std::string old;
  for (int i = 0; i < 1200; ++i) old += "X 1 " + std::to_string(i) + "\n";
  std::ofstream(home() / ".krel_history") << old;
  {
    PtySession krel(KREL_BIN, {}, env(), dir.path());
    command(krel, std::string(kUp) + "\r");  // the newest line of the file, run again
    leave(krel);
  }
  const auto lines = lines_of(read_file(home() / ".krel_history"));
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "X 1 202");
  EXPECT_EQ(lines[997], "X 1 1199") << "a line run again is kept once";
  EXPECT_EQ(lines[998], "E");
  EXPECT_EQ(lines[999], "N");
}

// A history file that cannot be read or written costs one warning line and nothing else.
TEST_F(Terminal, HistoryTroubleCostsOneWarningLine) {
  struct Case {
    const char* name;
    const char* warning;
  } const cases[] = {
      {"a directory where the file should be", " CANNOT READ HISTORY FILE "},
      {"a home directory that does not exist", " CANNOT WRITE HISTORY FILE "},
  };
  fs::create_directory(home() / ".krel_history");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env();
    if (std::string(c.warning).find("WRITE") != std::string::npos) {
      e["HOME"] = (dir.path() / "gone").string();
    }
    PtySession krel(KREL_BIN, {}, e, dir.path());
    command(krel, "X 3 7\r");
    EXPECT_EQ(shown_xmin(krel), "3.000");
    leave(krel);
    EXPECT_EQ(count_of(krel.transcript(), "HISTORY FILE"), 1) << krel.transcript();
    EXPECT_EQ(count_of(krel.transcript(), c.warning), 1) << krel.transcript();
  }
  EXPECT_TRUE(fs::is_directory(home() / ".krel_history")) << "left as it was";
}

// Ctrl-C during a fit ends it at its best point so far, and the dialogue goes on. The slow
// program logs every evaluation: the parameters afterwards are those of the least sum of
// squares among the evaluations before the stop.
TEST_F(Terminal, CtrlCStopsAFitAtItsBestPoint) {
  PtySession slow(SLOW_FIT_BIN, {}, env(), dir.path());
  ASSERT_TRUE(at_prompt(slow, "slow"));
  slow.type("R\r");
  ASSERT_TRUE(slow.wait_for("\r Give input filename : ") && editor_reading(slow));
  slow.type("krel_example.dat\r");
  for (const char* line : kRoughStart) {
    ASSERT_TRUE(at_prompt(slow, "slow"));
    slow.type(std::string(line) + "\r");
  }
  ASSERT_TRUE(at_prompt(slow, "slow"));
  slow.type("F 500 N\r");
  ASSERT_TRUE(slow.wait_for(" FITTING....."));
  // Well into the fit, past the differences of the first Jacobian.
  const fs::path log = dir.path() / "evaluations.log";
  for (int waited = 0; lines_of(read_file(log)).size() < 12 && waited < 20000; waited += 10) {
    const timespec tick{0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  ASSERT_LT(lines_of(read_file(log)).size(), 40u) << "the fit is still running";
  slow.type(kCtrlC);
  ASSERT_TRUE(slow.wait_for(" FIT INTERRUPTED AFTER ")) << slow.transcript();
  ASSERT_TRUE(slow.wait_for(" EVALUATIONS"));
  const std::string shown = slow.transcript();
  const std::string count_text = shown.substr(shown.rfind("AFTER ") + 6);
  const int evaluations = std::stoi(count_text);
  ASSERT_TRUE(at_prompt(slow, "slow"));
  slow.type("V\r");
  ASSERT_TRUE(slow.wait_for("ACCURACY"));
  const std::vector<float> par =
      fit_picture::last_parameter_values(without_carriage_returns(slow.transcript()), 5);
  leave(slow, "slow");

  // The driver's first call, then the fit's evaluations, then the call at the result.
  const auto calls = lines_of(read_file(log));
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(evaluations) + 2) << read_file(log);
  EXPECT_LT(evaluations, 100) << "stopped well before the fit's end";
  std::vector<float> best;
  float least = INFINITY;
  for (std::size_t k = 0; k + 1 < calls.size(); ++k) {
    std::istringstream in(calls[k]);
    float sum = 0.0f;
    std::vector<float> p(5);
    in >> sum >> p[0] >> p[1] >> p[2] >> p[3] >> p[4];
    if (sum < least) {
      least = sum;
      best = p;
    }
  }
  ASSERT_EQ(par.size(), 5u) << slow.transcript();
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_NEAR(par[k], best[k], 1e-3f * std::fabs(best[k]) + 1e-4f) << "parameter " << k + 1;
  }
  EXPECT_NE(best[0], 0.1f) << "the fit moved before it was stopped";
}

// A FIFO named as the data file is waited for, as cat waits; at a terminal Ctrl-C breaks the
// wait with the message of a file that cannot be opened, and the dialogue goes on.
TEST_F(Terminal, CtrlCBreaksTheWaitForADataFifoNoOneWrites) {
  ASSERT_EQ(mkfifo((dir.path() / "pipe.dat").c_str(), 0600), 0);
  PtySession krel(KREL_BIN, {}, env(), dir.path());
  command(krel, "R\r");
  ASSERT_TRUE(krel.wait_for("\r Give input filename : ") && editor_reading(krel));
  krel.type("pipe.dat\r");
  // The editor gives the terminal back once the name is entered: from then on Ctrl-C is a signal.
  termios mode{};
  for (int waited = 0; waited < 60000; waited += 5) {
    ASSERT_TRUE(krel.terminal_mode(mode));
    if ((mode.c_lflag & ICANON) != 0) break;
    const timespec tick{0, 5 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  ASSERT_NE(mode.c_lflag & ICANON, 0u) << krel.transcript();
  krel.type(kCtrlC);
  ASSERT_TRUE(krel.wait_for(" CANNOT OPEN FILE pipe.dat\r\n  0 lines have been read in"))
      << krel.transcript();
  leave(krel);
}

// With standard input a pipe the console is read as it always was: no editor, no history, and
// the same bytes on the screen as through a pipe.
TEST_F(Terminal, InputFromAPipeIsReadAsBefore) {
  const std::string input = "X 3 7\nX 0 0\nV 1 2 0\nV\nQ\n\nT a title\nE\nN\n";
  PtySession krel(KREL_BIN, {}, env(), dir.path(), true);
  krel.type(input);
  krel.close_input();
  ASSERT_EQ(krel.wait_exit(), 0) << krel.transcript();
  fs::remove(dir.path() / "sequ.seq");  // the same running numbers
  const auto piped = testing_support::run_program(KREL_BIN, {}, input, env(), dir.path());
  EXPECT_EQ(without_carriage_returns(krel.transcript()), piped.out + piped.err);
  EXPECT_FALSE(fs::exists(home() / ".krel_history"));
}

// Runs whose input is not a terminal end on SIGINT and SIGTERM as a program without handlers
// would; the hardcopy file still waiting for its unit's close is removed rather than left empty,
// and the listing holds whole lines, the last listing among them.
TEST_F(Terminal, SignalsEndARunFromAPipeLeavingNoHalfWrittenFile) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    for (const char* name : {"sequ.seq", "krel001.ps", "krel002.lis"})
      fs::remove(dir.path() / name);
    auto e = env();
    e["PGPLOT_ZOR_DEV_2"] = "/CPS";
    PtySession krel(KREL_BIN, {}, e, dir.path(), true);
    std::string input = "R\nkrel_example.dat\n";
    for (const char* line : kRoughStart) input += std::string(line) + "\n";
    krel.type(input + "P 5\nL\nX 0 0\n");
    ASSERT_TRUE(krel.wait_for(" PLOT LIMITS:")) << krel.transcript();
    ASSERT_TRUE(krel.wait_for(" krel>"));
    ASSERT_TRUE(fs::exists(dir.path() / "krel001.ps")) << "opened, to be written at its close";
    kill(krel.pid(), sig);
    EXPECT_EQ(krel.wait_exit(), 128 + sig);
    EXPECT_FALSE(fs::exists(dir.path() / "krel001.ps"));
    const std::string listing = read_file(dir.path() / "krel002.lis");
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing.back(), '\n');
    EXPECT_NE(listing.find("HEIGHT   CORRESPONDS TO MATRIX COMPONENT  5\n"), std::string::npos)
        << listing;
  }
}

// A signal that ends the program while the editor holds the terminal gives the terminal back in
// the mode it had, and the unfinished hardcopy goes as it does away from a terminal.
TEST_F(Terminal, SigtermAtThePromptRestoresTheTerminal) {
  auto e = env();
  e["PGPLOT_ZOR_DEV_2"] = "/CPS";
  PtySession krel(KREL_BIN, {}, e, dir.path());
  ASSERT_TRUE(at_prompt(krel)) << "the editor reads key by key";
  kill(krel.pid(), SIGTERM);
  EXPECT_EQ(krel.wait_exit(), 128 + SIGTERM);
  termios after{};
  ASSERT_TRUE(krel.terminal_mode(after));
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_FALSE(fs::exists(dir.path() / "krel001.ps"));
}

}  // namespace
