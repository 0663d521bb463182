// The command loop in process: the fields each handler leaves, the start-up's hooks and the old
// parameter values. The special-routine hook (command J) takes a snapshot of the state.
#include "fitpkg/dialogue/command_loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include "apps/krel/krel_program.h"
#include "fitpkg/dialogue/help.h"
#include "fitpkg/state/fit_state.h"
#include "plot/device_manager.h"
#include "runtime/channel.h"
#include "tests/support/temp_dir.h"

namespace fitpkg {
namespace {

// Drives whole command sessions in one process from typed text and checks the global state they
// leave behind. The fixture first puts the globals, units, devices and hooks into a known
// condition and points the snapshot at its own member. A run then feeds the text to velmor, and a
// J in that text copies the live state out through the hook. State checks read this copy, so what
// the session does after the J cannot disturb them. The start-up hooks leave a text trace in call
// order.
struct Snapshot {
  std::unique_ptr<FitState> state = std::make_unique<FitState>();
  std::array<float, kMaxPar> old{};
};
// Not owning: SetUp points it at the fixture's snapshot, which must happen before a session
// reaches J, because the hook dereferences it unchecked.
Snapshot* g_snapshot = nullptr;

void take_snapshot() {
  *g_snapshot->state = fit_state();
  const auto old = old_values();
  // The copy has no bounds check of its own, so old_values() must not hold more than kMaxPar
  // elements.
  std::copy(old.begin(), old.end(), g_snapshot->old.begin());
}

// Start-up hook calls as they happened: name, and whether unit 1 was open at the time.
std::string g_hook_calls;
void record_iniwin(const Text<4>& name) {
  int open = 0;
  plot::pgqnop(1, open);
  g_hook_calls += "iniwin(" + std::string(name.view()) + ") unit1=" + std::to_string(open) + ";";
}
void record_userlog(const Text<4>& name, const Text<11>& logfile) {
  g_hook_calls += "userlog(" + std::string(name.view()) + "," + std::string(logfile.view()) + ");";
  // The goodness-of-fit figures are zeroed just before this hook; give R something to move.
  fit_state().chichi.rfac = 5.0f;
  // The case for R relies on these two numbers: reading data must move 5 and 2 into rfacol and
  // chirol and leave rfac and chired at 0.
  fit_state().chichi.chired = 2.0f;
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PGPLOT's /NULL device discards the graphics, so sessions need no display. Both variables
    // must be set before a session opens its devices.
    setenv("PGPLOT_ZOR_DEV_1", "/NULL", 1);
    setenv("PGPLOT_ZOR_DEV_2", "/NULL", 1);
    reset_fit_state();
    reset_command_loop();
    plot::reset_device_manager();
    runtime::reset_units();
    hooks() = Hooks{default_ftxhlp, record_iniwin, record_userlog, take_snapshot};
    g_hook_calls.clear();
    g_snapshot = &snap_;
    krel::declare_model();
    dir_.reset();  // no save file from an earlier case
    // Assigning without the reset above would build the new directory before destroying the old
    // one.
    dir_ = std::make_unique<testing_support::TempDir>();
    dir_->write("peak.dat", "PEAK\n\n\n1 1 2 1 3 1 4 1 5 1 6 1 7 1 8 1 9 1 10 1\n");
  }
  void TearDown() override {
    runtime::reset_units();
    plot::reset_device_manager();
    hooks() = Hooks{default_ftxhlp, default_iniwin, default_userlog, default_ftextp};
    dir_.reset();
  }
  // Runs one session with these input lines; the last J decides what the snapshot shows.
  void run(const std::string& input, std::string_view name = "krel") {
    runtime::unit(runtime::kConsoleOut).attach_sink(&out_);
    runtime::unit(runtime::kConsoleIn).attach_source(input);
    velmor(name, krel::gsread, krel::gauss);
  }
  // Meaningful only after a session that reached J; SetUp does not clear the snapshot, so an input
  // without J would show an older one.
  const FitState& seen() const { return *snap_.state; }

  std::unique_ptr<testing_support::TempDir> dir_;
  Snapshot snap_;
  std::string out_;
};

TEST_F(LoopTest, HandlersSetTheFlagsTheyOwn) {
  struct Case {
    const char* name;
    std::string input;
    std::function<void(const FitState&)> check;
  };
  // R takes the file name from the next input line, so "R\npeak.dat\n" is a single command here.
  const Case cases[] = {
      {"D leaves noplot set",
       "R\npeak.dat\nD\nJ\n",
       [](const FitState& s) {
         EXPECT_EQ(s.flags.noplot, 1);
         EXPECT_EQ(s.flags.datok, 1);
         EXPECT_EQ(s.obsdat.nobs, 10);
       }},
      {"H, C, X, Y, S and a rejected O clear noplot",
       "R\npeak.dat\nD\nH\nJ\nD\nC\nJ\nD\nX\nJ\nD\nY\nJ\nD\nS\nJ\nD\nO 5 3\nJ\n",
       [](const FitState& s) { EXPECT_EQ(s.flags.noplot, 0); }},
      {"D without data changes nothing",
       "D\nJ\n",
       [](const FitState& s) { EXPECT_EQ(s.flags.noplot, 0); }},
      {"the cursor toggle reaches curson",
       "C\nJ\n",
       [](const FitState& s) { EXPECT_EQ(s.spltc.curson, 1.0f); }},
      {"C twice turns it off",
       "C\nC\nJ\n",
       [](const FitState& s) { EXPECT_EQ(s.spltc.curson, 0.0f); }},
      {"T sets the manual title",
       "T  two words\nJ\n",
       [](const FitState& s) {
         EXPECT_EQ(s.titlex.ttext.trimmed(), "two words");
         EXPECT_EQ(s.titlei.titlon, 1);
       }},
      {"T alone sets a blank title",
       "T\nJ\n",
       [](const FitState& s) {
         // A blank title still counts as a manual one: the text is empty but titlon is 1.
         EXPECT_TRUE(s.titlex.ttext.blank());
         EXPECT_EQ(s.titlei.titlon, 1);
       }},
      {"R keeps its text and moves the fit figures",
       "R extra text\npeak.dat\nJ\n",
       [](const FitState& s) {
         EXPECT_EQ(s.redinc.rdtext.trimmed(), "extra text");
         EXPECT_EQ(s.chichi.rfacol, 5.0f);
         EXPECT_EQ(s.chichi.chirol, 2.0f);
         EXPECT_EQ(s.chichi.rfac, 0.0f);
         EXPECT_EQ(s.chichi.chired, 0.0f);
         // The order is x low, x high, y low, y high, as the X 0 10 and Y -1 1 case below shows.
         // The y limits 1 and 10 match the first number of the pairs in peak.dat.
         EXPECT_EQ(s.pltlim.dlim, (std::array<float, 4>{-1.9f, -1.0f, 1.0f, 10.0f}));
       }},
      {"plot limits set in x only are all replaced by the data limits",
       "X 0 10\nR\npeak.dat\nJ\n",
       [](const FitState& s) { EXPECT_EQ(s.pltlim.plim, s.pltlim.dlim); }},
      {"plot limits set in x and y stay",
       "X 0 10\nY -1 1\nR\npeak.dat\nJ\n",
       [](const FitState& s) {
         EXPECT_EQ(s.pltlim.plim, (std::array<float, 4>{0.0f, 10.0f, -1.0f, 1.0f}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework already ran SetUp once and will run TearDown again after the loop, so both
    // must tolerate being repeated.
    SetUp();
    run(c.input);
    c.check(seen());
    TearDown();
  }
}

// The session hooks of a user program, each handed the program's context: start values at
// start-up, a look before a fit, and the save file once written (Y at the exit question).
struct HookLog {
  std::string calls;
};
void log_start_values(void* context, int npar, float par[], float step[]) {
  static_cast<HookLog*>(context)->calls += "start(" + std::to_string(npar) + ");";
  par[0] = 3.0f;
  step[0] = 0.0f;
}
void log_before_fit(void* context, int npar, const float par[], const float step[]) {
  static_cast<HookLog*>(context)->calls += "fit(" + std::to_string(npar) + "," +
                                           std::to_string(par[0]) + "," + std::to_string(step[0]) +
                                           ");";
}
void log_after_save(void* context, std::string_view file) {
  static_cast<HookLog*>(context)->calls += "saved(" + std::string(file) + ");";
}

TEST_F(LoopTest, SessionHooksGetTheProgramsContext) {
  HookLog log;
  session_hooks() = SessionHooks{&log, log_start_values, log_after_save, log_before_fit};
  run("R\npeak.dat\nF 5\nE\nY\n");
  session_hooks() = SessionHooks{};
  EXPECT_EQ(log.calls, "start(5);fit(5,3.000000,0.000000);saved(krel.ffn);") << out_;
}

TEST_F(LoopTest, StartUpCallsTheHooksBeforeOpeningDevices) {
  run("E\n\n", "    ");
  // A blank program name reaches iniwin as FFFF, while userlog still receives the four blanks.
  // unit1=0 proves that the first device was not yet open.
  EXPECT_EQ(g_hook_calls, "iniwin(FFFF) unit1=0;userlog(    ,velmors.use);");
  EXPECT_TRUE(dir_->exists("FFFF.ffn"));
}

// An entry without a reader or a model is a bad call, refused in every build with a message and
// status 1 before anything runs (R or F would call through a null pointer).
TEST(LoopEntry, ANullReaderOrModelIsRefusedWithAStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  user_blocks().tnpar = 2;
  EXPECT_EXIT(
      velmor("krel", nullptr, krel::gauss), ::testing::ExitedWithCode(1), "NO READER GIVEN");
  EXPECT_EXIT(
      velmors("krel", krel::gsread, nullptr), ::testing::ExitedWithCode(1), "NO MODEL GIVEN");
  std::string transcript;
  EXPECT_EXIT(velmor_script("krel", nullptr, nullptr, "E\n", transcript),
              ::testing::ExitedWithCode(1),
              "NO READER GIVEN");
}

TEST_F(LoopTest, OldValuesFollowTheReadBack) {
  dir_->write("krel.ffn",
              "krel V 2.0 using VELMOR V 6.6    7-Mar-2004 09:05:01\n"
              "    0.020       0.030\n    0.000       0.000\n    0.000       0.000\n"
              "    0.000       0.000\n    0.000       0.000\n    0.000       0.000\n"
              "    1.500       1.000\n   -2.500       0.000\n");
  // J is the first command, so the values seen here were set by the start-up reading krel.ffn, not
  // by an earlier command.
  run("J\n");
  EXPECT_EQ(seen().functn.par[0], 1.5f);
  EXPECT_EQ(seen().functn.par[1], -2.5f);
  EXPECT_EQ(snap_.old[0], 1.5f);
  EXPECT_EQ(snap_.old[1], -2.5f);
  EXPECT_EQ(snap_.old[2], 0.0f);
  EXPECT_EQ(seen().functn.pwork[4], 1.0f);
}

TEST_F(LoopTest, ShortFileLeavesParametersAndOldAtZero) {
  dir_->write("krel.ffn",
              "krel V 2.0 using VELMOR V 6.6    7-Mar-2004 09:05:01\n"
              "    0.020       0.030\n");
  run("J\n");
  // The file ends after its first pair of numbers: 0.020 is still taken, and the missing parameter
  // lines leave zeros.
  EXPECT_FLOAT_EQ(seen().fitcon.hsub, 0.02f);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(seen().functn.par[i], 0.0f);
    EXPECT_EQ(snap_.old[i], 0.0f);
  }
}

TEST_F(LoopTest, StopFlagLeavesBeforeThePromptAndCloseOffLeavesDevicesOpen) {
  user_settings().closex = 0;
  run("J\n");  // the first call runs the start-up and one command
  int open = 0;
  plot::pgqnop(2, open);
  EXPECT_EQ(open, 1) << "closex = 0 returns without closing";
  out_.clear();
  user_settings().stopcy = 1;
  // No reset comes between the two calls, so the start-up is not repeated. With stopcy at 1 only
  // the banner is printed and the H is not acted on.
  run("H\n");
  EXPECT_EQ(out_, " krel               version  2.0\n") << "no prompt, no start-up again";
  plot::pgqnop(1, open);
  EXPECT_EQ(open, 1);
}

}  // namespace
}  // namespace fitpkg
