// pfit -i: sessions driven from a pipe and through a pseudo-terminal. Every command and its
// errors, undo and redo, a saved session replayed to the same record, the end status, and at a
// terminal the prompt, Ctrl-C at the prompt and during a fit, the history file and quit's
// question.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/plot/plot_fixtures.h"
#include "tests/support/pty_session.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PtySession;
using testing_support::RunResult;
using testing_support::TempDir;

constexpr const char* kFormula = "gauss(x,h,c,s) + a + b*x";

// No display: a session must draw nothing and need nothing of X. The sanitizer build's options
// reach the child.
std::map<std::string, std::string> child_env(const fs::path& home) {
  std::map<std::string, std::string> env{{"TZ", "UTC"}, {"HOME", home.string()}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A peak on a sloping background with errors of 1: 200 points, fixed noise.
std::string peak_data() {
  std::string text = "# x counts error\n";
  unsigned state = 12345;
  for (int i = 0; i < 200; ++i) {
    const double x = 0.05 * i;
    state = state * 1103515245u + 12345u;
    const double noise = (static_cast<double>((state >> 8) % 2001) - 1000.0) / 600.0;
    const double y = 100.0 * std::exp(-0.5 * std::pow((x - 5.0) / 0.7, 2)) + 10.0 + 2.0 * x;
    char line[96];
    std::snprintf(line, sizeof line, "%.6f %.6f 1\n", x, y + noise);
    text += line;
  }
  return text;
}

class PfitSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("peak.dat", peak_data());
    fs::create_directory(home());
  }
  fs::path home() const { return dir.path() / "home"; }

  // pfit -i args, the commands on standard input.
  RunResult session(const std::vector<std::string>& args, const std::string& commands) {
    std::vector<std::string> a = {"-i"};
    a.insert(a.end(), args.begin(), args.end());
    return testing_support::run_program(PFIT_BIN, a, commands, child_env(home()), dir.path());
  }
  RunResult peak_session(const std::string& commands) {
    return session({"-m", kFormula, "peak.dat"}, commands);
  }
  // The records of a --results file, one per line.
  std::vector<nlohmann::json> records(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : lines_of(dir.read(name)))
      out.push_back(nlohmann::json::parse(line));
    return out;
  }

  TempDir dir;
};

// The first fit of a session started with the one-shot options is the one-shot fit, record for
// record; nothing is echoed besides the report.
TEST_F(PfitSession, FirstFitIsTheOneShotFit) {
  const std::vector<std::string> options = {"-m",
                                            kFormula,
                                            "--range",
                                            "1:9",
                                            "--bounds",
                                            "s=0:",
                                            "-p",
                                            "h=90",
                                            "--results",
                                            "one.json",
                                            "peak.dat"};
  const RunResult one =
      testing_support::run_program(PFIT_BIN, options, "", child_env(home()), dir.path());
  ASSERT_EQ(one.status, 0) << one.err;
  std::vector<std::string> args = options;
  args[9] = "session.json";
  const RunResult s = session(args, "fit\n");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.out, one.out) << "the session's fit prints the one-shot report and nothing else";
  EXPECT_EQ(dir.read("session.json"), dir.read("one.json"));
}

// A saved session, replayed by pfit -i < FILE and by load FILE (into a session in another
// state), fitted again gives the record the saving session gave when it fitted again.
TEST_F(PfitSession, SavedSessionReplaysToTheSameFit) {
  const std::string changes =
      "set h=90\nfix a\nbound s=0.1:2\nrange 1:4.5\nrange 5.5:\nguess\noption evals=5000\n"
      "fit\nfree a\n";
  const RunResult original = session({"-m", kFormula, "--results", "original.json", "peak.dat"},
                                     changes + "save saved.pfit\nfit\n");
  ASSERT_EQ(original.status, 0) << original.err;
  const std::string saved = dir.read("saved.pfit");
  EXPECT_NE(saved.find("bound s=0.10000000000000001:2\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("range 5.5:\n"), std::string::npos) << saved;
  const auto want = records("original.json");
  ASSERT_EQ(want.size(), 2u);

  const RunResult replay = session({"--results", "replay.json"}, saved + "fit\n");
  ASSERT_EQ(replay.status, 0) << replay.err;
  ASSERT_EQ(records("replay.json").size(), 1u);
  EXPECT_EQ(records("replay.json")[0], want[1]);
  EXPECT_EQ(original.out.substr(original.out.size() - replay.out.size()), replay.out)
      << "the same report";

  dir.write("other.dat", "1 2\n2 3\n3 5\n");
  const RunResult loaded =
      session({"-m", "a + b*x", "--range", "0:1", "--results", "loaded.json", "other.dat"},
              "option bin=2\nfix b\noption columns=1,2\nload saved.pfit\nfit\n");
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  ASSERT_EQ(records("loaded.json").size(), 1u);
  EXPECT_EQ(records("loaded.json")[0], want[1]);
}

// Every bad command or argument: one line naming the fault, and the state as it was.
TEST_F(PfitSession, BadCommandsSayWhatIsWrongAndChangeNothing) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {"frobnicate", "unknown command 'frobnicate'"},
      {"f", "'f' is short for more than one command: fix free fit"},
      {"re", "'re' is short for more than one command: read report redo"},
      {"model", "model wants a formula"},
      {"model a*exp(-x/t", "formula error at position"},
      {"model 3*x", "the formula has no parameter to fit"},
      {"read", "read wants a file"},
      {"read missing.dat", "missing.dat"},
      {"range 1:x", "range wants LO:HI"},
      {"range :", "range wants LO:HI"},
      {"set h", "set wants NAME=VALUE with a finite number"},
      {"set h=inf", "set wants NAME=VALUE with a finite number"},
      {"set q=1", "'q' is not a parameter of the model"},
      {"set s=-1", "s=-1 lies outside its bounds 0:"},
      {"set h=1 maybe", "set NAME=VALUE may end in given, guessed or default"},
      {"fix", "fix wants the names of parameters"},
      {"fix h nothere", "'nothere' is not a parameter of the model"},
      {"free zz", "'zz' is not a parameter of the model"},
      {"bound s=2:1", "the lower bound is above the upper one"},
      {"bound s", "bound wants NAME=LO:HI"},
      {"guess now", "guess takes no argument"},
      {"fit 0", "fit N wants a number of starts from 1 to 10000"},
      {"fit x", "fit N wants a number of starts"},
      {"report me", "report takes no argument"},
      {"plot", "no display for a window: plot FILE writes the picture to a file"},
      {"plot out.gif", "unknown file type"},
      {"plot peak.dat", "is the data file: refused"},
      {"write", "write wants a file"},
      {"write peak.dat", "is the data file: refused"},
      {"write nodir/cols.txt", "nodir/cols.txt"},
      {"save", "save wants a file"},
      {"load", "load wants a file"},
      {"load none.pfit", "cannot read none.pfit"},
      {"option", nullptr},  // lists the options: no error
      {"option evals=0", "--evals wants a whole number"},
      {"option colour=red", "unknown option 'colour'"},
      {"option method=newton", "--method wants lm or va05"},
      {"help nothing", "unknown command 'nothing'"},
      {"quit now", "quit takes no argument"},
  };
  std::string commands = "bound s=0:\nreport\n";
  std::string expected_errors;
  int line = 2;
  for (const Case& c : cases) {
    commands += std::string(c.line) + "\n";
    ++line;
    if (c.message != nullptr) expected_errors += "line " + std::to_string(line) + ": ";
  }
  commands += "report\n";
  const RunResult r = peak_session(commands);
  EXPECT_EQ(r.status, 1) << "commands failed";
  const std::vector<std::string> errors = lines_of(r.err);
  line = 2;
  std::size_t k = 0;
  for (const Case& c : cases) {
    ++line;
    if (c.message == nullptr) continue;
    ASSERT_LT(k, errors.size()) << c.line;
    EXPECT_EQ(errors[k].rfind("pfit: line " + std::to_string(line) + ": ", 0), 0u) << errors[k];
    EXPECT_NE(errors[k].find(c.message), std::string::npos) << c.line << " gave " << errors[k];
    ++k;
  }
  EXPECT_EQ(k, errors.size()) << "one line per fault:\n" << r.err;
  // The two reports around the faults show the same state.
  const std::string out = r.out;
  const std::size_t first = out.find(" MODEL:"), second = out.find(" MODEL:", first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  const std::string before = out.substr(first, out.find("NOT FITTED", first) - first);
  EXPECT_EQ(out.find(before, second), second);
  EXPECT_NE(out.find(" columns=default bin=1 evals=2000 method=auto"), std::string::npos);
  EXPECT_FALSE(dir.exists("out.gif"));
  EXPECT_EQ(dir.read("peak.dat"), peak_data());
}

// Undo takes back every change and fit in turn, redo makes them again, and a new change ends
// what redo could make.
TEST_F(PfitSession, UndoAndRedoWalkThroughEveryChange) {
  const char* kMark = "help help\n";  // a line of its own between the reports
  const std::vector<std::string> changes = {"set h=90",
                                            "fix a",
                                            "bound s=0:3",
                                            "range 2:8",
                                            "option loss=soft_l1",
                                            "guess",
                                            "fit",
                                            "model gauss(x,h,c,s) + a",
                                            "option bin=2",
                                            "range clear"};
  std::string commands = std::string("report\n") + kMark;
  for (const std::string& c : changes) commands += c + "\nreport\n" + kMark;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    commands += std::string("undo\nreport\n") + kMark;
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    commands += std::string("redo\nreport\n") + kMark;
  }
  commands += "undo\nundo\nset h=1\nredo\n";
  const RunResult r = peak_session(commands);
  const std::string mark = " help [COMMAND]\n   the commands, or one of them\n";
  std::vector<std::string> reports;
  for (std::size_t at = 0, next; (next = r.out.find(mark, at)) != std::string::npos;
       at = next + mark.size()) {
    reports.push_back(r.out.substr(at, next - at));
  }
  const std::size_t n = changes.size();
  ASSERT_EQ(reports.size(), 3 * n + 1) << r.out;
  // fit prints its report, and the report after it is the same.
  const std::string& fitted = reports[7];
  ASSERT_EQ(fitted.size() % 2, 0u);
  EXPECT_EQ(fitted.substr(0, fitted.size() / 2), fitted.substr(fitted.size() / 2));
  EXPECT_NE(fitted.find("FIT CONVERGED"), std::string::npos) << fitted;
  reports[7] = fitted.substr(fitted.size() / 2);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NE(reports[i], reports[i + 1]) << changes[i] << " changed nothing";
    EXPECT_EQ(reports[n + 1 + i], reports[n - 1 - i]) << "undo " << i + 1;
    EXPECT_EQ(reports[2 * n + 1 + i], reports[i + 1]) << "redo " << i + 1;
  }
  const std::size_t last_line = 2 + 9 * n + 4;
  EXPECT_EQ(r.err, "pfit: line " + std::to_string(last_line) + ": nothing to redo\n")
      << "a change after undo ends what redo could make";
}

// write gives the points with the model at the current values and the residuals; plot FILE
// draws the picture; a failing line of load leaves the state, and what undo and redo hold, as
// before the load; a new model keeps what its parameters of the same name were given.
TEST_F(PfitSession, WritePlotLoadAndModel) {
  dir.write("bad.pfit", "set h=50\nfix s\nset nonesuch=1\n");
  dir.write("refit.pfit", "# fits again\nfit\n");
  const RunResult r = peak_session(
      "range 2:8\nset h=80\nbound s=0:\nwrite before.txt\nset h=3\nundo\nload bad.pfit\nredo\n"
      "undo\nwrite after.txt\n"
      "fix c\nmodel gauss(x,h,c,s) + a\nreport\nfit\nplot fit.png\nwri cols.txt\n"
      "load refit.pfit\nreport\n");
  EXPECT_EQ(r.err, "pfit: line 7: bad.pfit:3: 'nonesuch' is not a parameter of the model\n")
      << "and redo still has the step the failed load would have dropped";
  EXPECT_EQ(dir.read("before.txt"), dir.read("after.txt")) << "the load left no trace";
  // fit, the fit of the load file, and the report after it: the load's fit is the last fit.
  int converged = 0;
  for (std::size_t at = 0; (at = r.out.find(" FIT CONVERGED", at)) != std::string::npos; ++at) {
    ++converged;
  }
  EXPECT_EQ(converged, 3) << r.out;
  // The report of the new model's state: h kept its value, c its fixing, s its bound.
  EXPECT_NE(r.out.find(" h                               80  free   given"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" c       "), std::string::npos);
  EXPECT_NE(r.out.find(" c             (guessed at the fit)  fixed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 0:\n"), std::string::npos) << r.out;
  const std::vector<std::string> cols = lines_of(dir.read("cols.txt"));
  ASSERT_EQ(cols.size(), 201u);
  EXPECT_EQ(cols[0], "# x y error model residual/error in_use");
  int in_use = 0;
  for (std::size_t i = 1; i < cols.size(); ++i) {
    std::istringstream in(cols[i]);
    double x, y, e, model, residual;
    int use;
    ASSERT_TRUE(in >> x >> y >> e >> model >> residual >> use) << cols[i];
    EXPECT_DOUBLE_EQ(residual, (y - model) / e);
    EXPECT_EQ(use, x >= 2 && x <= 8 ? 1 : 0) << x;
    in_use += use;
  }
  EXPECT_EQ(in_use, 121);
  const std::string png = dir.read("fit.png");
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

// The end of the input ends the session: 0 when the last fit converged or none was made, 1 when
// it did not converge or, from a pipe, some command failed.
TEST_F(PfitSession, StatusAtTheEndOfTheInput) {
  struct Case {
    const char* commands;
    int status;
  } const cases[] = {
      {"", 0},
      {"report\nset h=90\n", 0},
      {"fit\n", 0},
      {"option evals=3\nfit\n", 1},
      {"option evals=3\nfit\noption evals=2000\nfit\n", 0},
      {"fit\nundo\noption evals=3\nfit\nquit\nfit\n", 1},
      {"fit\nnonsense\n", 1},
      {"quit\nnonsense\n", 0},
  };
  for (const Case& c : cases) {
    const RunResult r = peak_session(c.commands);
    EXPECT_EQ(r.status, c.status) << c.commands << r.err;
  }
  // Nothing to start from is no usage error; a bad start is.
  EXPECT_EQ(session({}, "help\n").status, 0);
  EXPECT_EQ(session({"-m", kFormula, "-p", "q=1"}, "").status, 2);
  EXPECT_EQ(session({"-m", kFormula, "--batch", "peak.dat"}, "").status, 2);
  EXPECT_EQ(session({"-m", kFormula, "--results", "peak.dat", "peak.dat"}, "fit\n").status, 2);
  EXPECT_EQ(dir.read("peak.dat"), peak_data());
  // Nor may a file read later be one that every fit rewrites.
  const RunResult reread =
      session({"-m", kFormula, "--results", "peak.dat"}, "read peak.dat\nfit\n");
  EXPECT_EQ(reread.status, 1);
  EXPECT_NE(reread.err.find("the data file peak.dat is the output peak.dat: refused"),
            std::string::npos)
      << reread.err;
  EXPECT_EQ(dir.read("peak.dat"), peak_data());
  const RunResult missing = session({"-m", kFormula, "missing.dat"}, "model a*x\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("missing.dat"), std::string::npos);
}

// A terminal session: the prompt, Ctrl-C dropping the line typed and ending a long fit at its
// best point, the history file, and quit asking once about changes not saved.
TEST_F(PfitSession, AtATerminal) {
  // Twenty thousand points where a^2 falls by a quarter at each step: hundreds of evaluations
  // of a costly formula, far more than the few it takes to see the fit running.
  std::string zeros;
  for (int i = 0; i < 20000; ++i) zeros += std::to_string(i * 1e-3) + " 0\n";
  dir.write("zero.dat", zeros);
  std::string costly = "a^2 + k*(";
  for (int i = 1; i <= 30; ++i)
    costly += (i > 1 ? "+" : "") + std::string("exp(sin(x*") + std::to_string(i) + ".5))";
  costly += ")";
  PtySession s(PFIT_BIN,
               {"-i", "-m", costly, "--evals", "100000000", "zero.dat"},
               child_env(home()),
               dir.path());
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.wait_for("pfit> ")) << s.transcript();
  s.type("set a=5");
  ASSERT_TRUE(s.wait_for("set a=5"));
  s.type("\x03");
  ASSERT_TRUE(s.wait_for("pfit> ")) << s.since_last_match();
  s.type("set k=0\r");
  ASSERT_TRUE(s.wait_for("pfit> "));
  s.type("fix k\r");
  ASSERT_TRUE(s.wait_for("pfit> "));
  s.type("rep\r");
  ASSERT_TRUE(s.wait_for("NOT FITTED SINCE THE LAST CHANGE")) << s.since_last_match();
  EXPECT_NE(s.transcript().find("(guessed at the fit)"), std::string::npos)
      << "the line dropped by Ctrl-C set nothing";
  ASSERT_TRUE(s.wait_for("pfit> "));
  s.type("set a=1\r");
  ASSERT_TRUE(s.wait_for("pfit> "));
  s.type("fit\r");
  ASSERT_TRUE(s.wait_for("FITTING (CTRL-C ENDS THE FIT AT ITS BEST POINT)"));
  s.type("\x03");
  ASSERT_TRUE(s.wait_for("FIT NOT CONVERGED: INTERRUPTED AFTER")) << s.since_last_match();
  ASSERT_TRUE(s.wait_for("THE FIT WAS ENDED BY CTRL-C: THE VALUES ARE THE BEST POINT IT REACHED"));
  ASSERT_TRUE(s.wait_for("pfit> "));
  s.type("quit\r");
  ASSERT_TRUE(s.wait_for("Quit all the same? (y/n) ")) << s.since_last_match();
  s.type("n\r");
  ASSERT_TRUE(s.wait_for("pfit> "));
  s.type("save s.pfit\r");
  ASSERT_TRUE(s.wait_for("pfit> "));
  s.type("quit\r");
  EXPECT_EQ(s.wait_exit(), 1) << "the last fit did not converge\n" << s.transcript();
  EXPECT_EQ(s.transcript().find("Quit all the same", s.transcript().find("save s.pfit")),
            std::string::npos)
      << "saved: no question";
  // The interrupted fit's values are in the saved session.
  double a = 1.0;
  for (const std::string& line : lines_of(dir.read("s.pfit"))) {
    if (line.rfind("set a=", 0) == 0) a = std::stod(line.substr(6));
  }
  EXPECT_LE(std::fabs(a), 1.0) << "the best point reached, never worse than the start";
  EXPECT_EQ(lines_of(dir.read("home/.pfit_history")),
            (std::vector<std::string>{
                "set k=0", "fix k", "rep", "set a=1", "fit", "quit", "n", "save s.pfit", "quit"}));
  struct stat st {};
  ASSERT_EQ(stat((home() / ".pfit_history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A home directory where the history cannot be written costs one line; the session is whole.
TEST_F(PfitSession, HistoryThatCannotBeWrittenIsNotFatal) {
  std::map<std::string, std::string> env = child_env(dir.path() / "no" / "such" / "home");
  PtySession s(PFIT_BIN, {"-i", "-m", kFormula, "peak.dat"}, env, dir.path());
  ASSERT_TRUE(s.wait_for("pfit> "));
  s.type("fit\r");
  ASSERT_TRUE(s.wait_for("FIT CONVERGED"));
  ASSERT_TRUE(s.wait_for("pfit> "));
  s.type("quit\r");
  ASSERT_TRUE(s.wait_for("(y/n) "));
  s.type("y\r");
  EXPECT_EQ(s.wait_exit(), 0) << s.transcript();
  EXPECT_NE(s.transcript().find("pfit: cannot "), std::string::npos) << s.transcript();
}

// With a display the state is drawn in a window at the start and drawn again after a fit and
// after a change of the parameters; the picture holds the data and the model.
TEST_F(PfitSession, WindowIsRedrawnWhereADisplayIsThere) {
  for (const char* tool : {"Xvfb", "xdotool", "xwd", "convert"}) {
    if (!plot_testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  plot_testing::XServer server;
  ASSERT_TRUE(server.ok()) << "the X server did not start";
  std::map<std::string, std::string> env = child_env(home());
  env["DISPLAY"] = server.display();
  PtySession s(PFIT_BIN, {"-i", "-m", kFormula, "peak.dat"}, env, dir.path());
  ASSERT_TRUE(s.wait_for("pfit> ")) << s.transcript();
  std::string id;
  ASSERT_TRUE(plot_testing::wait_until([&] {
    id = plot_testing::run_on_display(server.display(), "xdotool search --name '^pfit$'");
    id = id.substr(0, id.find('\n'));
    return !id.empty();
  })) << "no window named pfit";
  // The window is another client of the X server: what pfit drew before its prompt came back
  // reaches the screen soon after, so each picture is waited for.
  const auto grab = [&] { return plot_testing::grab_window(server.display(), id, dir.path()); };
  plot_testing::Picture start;
  ASSERT_TRUE(plot_testing::wait_until([&] {
    start = grab();
    return start.count_dark(0, 0, start.width - 1, start.height - 1) > 1000;
  })) << "a picture";
  const auto wait_for_picture = [&](const std::function<bool(const plot_testing::Picture&)>& ok) {
    plot_testing::Picture p;
    return plot_testing::wait_until([&] {
      p = grab();
      return ok(p);
    })
               ? p
               : plot_testing::Picture{};
  };
  s.type("fit\r");
  ASSERT_TRUE(s.wait_for("FIT CONVERGED"));
  ASSERT_TRUE(s.wait_for("pfit> "));
  const plot_testing::Picture fitted =
      wait_for_picture([&](const plot_testing::Picture& p) { return p.rgb != start.rgb; });
  ASSERT_GT(fitted.width, 0) << "drawn again after the fit";
  s.type("set h=20\r");
  ASSERT_TRUE(s.wait_for("pfit> "));
  EXPECT_GT(
      wait_for_picture([&](const plot_testing::Picture& p) { return p.rgb != fitted.rgb; }).width,
      0)
      << "drawn again after a change of a parameter";
  s.type("undo\r");
  ASSERT_TRUE(s.wait_for("pfit> "));
  EXPECT_GT(
      wait_for_picture([&](const plot_testing::Picture& p) { return p.rgb == fitted.rgb; }).width,
      0)
      << "undo draws the fit again";
  s.type("quit\r");
  ASSERT_TRUE(s.wait_for("(y/n) "));
  s.type("y\r");
  EXPECT_EQ(s.wait_exit(), 0) << s.transcript();
}

}  // namespace
