// The command line reader: number decoding, the command word, and the prompt loop.
#include "fitpkg/dialogue/command_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fitpkg/state/fit_state.h"
#include "runtime/channel.h"

namespace fitpkg {
namespace {

struct DecodeCase {
  std::string line;
  std::vector<float> expected;  // the first numbers; the rest must be 0
};

TEST(Ftfdcd, DecodesNumbersAsTheDialogueTypesThem) {
  const DecodeCase cases[] = {
      {"3 1.5E2", {3.0f, 150.0f}},
      {"3 1.5D-1", {3.0f, 0.15f}},
      {"1E2.7", {100.0f}},  // the exponent is cut to its integer part
      {"1-2", {-12.0f}},    // a minus anywhere negates the whole mantissa
      {"+", {0.0f}},
      {".", {0.0f}},
      {"E5", {5.0f}},  // a leading exponent letter is skipped
      {"1,5", {1.0f, 5.0f}},
      {"1\t5", {1.0f, 5.0f}},
      {"10 N", {10.0f}},  // unknown characters count as blanks
      {"-0.25 .5 2e-3", {-0.25f, 0.5f, 0.002f}},
      {"1 2 3 4 5 6 7 8 9 10 11 12", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"", {}},
      {"1e99", {std::numeric_limits<float>::infinity()}},
      {"1e-99", {0.0f}},
  };
  for (const auto& c : cases) {
    std::array<float, 10> v;
    v.fill(99.0f);
    std::string line = c.line;
    line.resize(80, ' ');
    int ierr = 0;
    ftfdcd(v, line, ierr);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const float want = i < c.expected.size() ? c.expected[i] : 0.0f;
      EXPECT_FLOAT_EQ(v[i], want) << "line '" << c.line << "' number " << i + 1;
    }
  }
}

TEST(Ftfdcd, TurnsSeparatorsIntoBlanksAndReportsIllegalCharacters) {
  std::array<float, 10> v{};
  std::string line = "1,2\t3 N";
  int ierr = 0;
  ftfdcd(v, line, ierr);
  EXPECT_EQ(line, "1 2 3 N");
  EXPECT_EQ(ierr, -7);  // reported but not acted on
  EXPECT_FLOAT_EQ(v[2], 3.0f);

  std::string out;
  runtime::reset_units();
  runtime::unit(runtime::kConsoleOut).attach_sink(&out);
  std::string bad = "1 2 #";
  ierr = 1;
  ftfdcd(v, bad, ierr);
  runtime::reset_units();
  EXPECT_EQ(ierr, -5);
  EXPECT_EQ(out, "  5TH. CHARACTER (#) NOT ALLOWED - RETYPE LINE\n");
  for (float x : v) EXPECT_EQ(x, 0.0f);
}

TEST(Ftgech, TakesTheCommandWordOff) {
  struct Case {
    std::string line;
    char ch;
    std::string rest;
  };
  const Case cases[] = {
      {"HELP 1 2", 'H', "1 2"},
      {"F,10", 'F', "10"},
      {"  V   3  1.5 ", 'V', "3  1.5"},
      {",F 10", ' ', "F 10"},
      {"", ' ', ""},
      {"HVX", 'H', ""},
      {"T  my title", 'T', "my title"},
      {"Z Z", 'Z', "Z"},
      {std::string(80, 'x'), 'x', ""},
  };
  for (const auto& c : cases) {
    reset_fit_state();
    fit_state().tinc.cmdlin.assign(c.line);
    EXPECT_EQ(ftgech(), c.ch) << c.line;
    EXPECT_EQ(fit_state().tinc.cmdlin.trimmed(), c.rest) << c.line;
  }
}

class IftcmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fit_state();
    runtime::reset_units();
    FitState& st = fit_state();
    st.tin.inunit = runtime::kConsoleIn;
    st.tin.outunit = runtime::kConsoleOut;
    st.tinc.prname = "krel";
    runtime::unit(runtime::kConsoleOut).attach_sink(&out_);
  }
  void TearDown() override { runtime::reset_units(); }
  void input(const std::string& text) { runtime::unit(runtime::kConsoleIn).attach_source(text); }

  std::string out_;
  static constexpr std::string_view kComm = "HVXFRPSYCEDOLWJZT   ";
  static constexpr const char* kMenu = " TYPE HELP OR OPTION: H,R,D,X,Y,V,F,O,P,L,W,C,E,J,S,T,Z\n";
};

TEST_F(IftcmdTest, SkipsEmptyLinesAndRejectsUnknownLetters) {
  input("\n;x\n   \nq 1\nhelp\n");
  EXPECT_EQ(iftcmd(17, kComm), 1);
  const std::string prompt = " krel>";
  EXPECT_EQ(out_,
            std::string(kMenu) + prompt + kMenu + prompt + kMenu + prompt + kMenu + prompt +
                " COMMAND NOT KNOWN - TYPE H<RETURN> FOR HELP\n" + kMenu + prompt);
  EXPECT_EQ(iftcmd(17, kComm), -1);  // end of input
}

TEST_F(IftcmdTest, TextCommandsKeepThePreviousNumbers) {
  input("X 1,5\nT 7 8\nf 10 n\n");
  EXPECT_EQ(iftcmd(17, kComm), 3);
  EXPECT_FLOAT_EQ(fit_state().tin.cmdval[1], 5.0f);
  EXPECT_EQ(iftcmd(17, kComm), 17);
  EXPECT_FLOAT_EQ(fit_state().tin.cmdval[0], 1.0f);
  EXPECT_FLOAT_EQ(fit_state().tin.cmdval[1], 5.0f);
  EXPECT_EQ(fit_state().tinc.cmdlin.trimmed(), "7 8");
  EXPECT_EQ(iftcmd(17, kComm), 4);
  EXPECT_FLOAT_EQ(fit_state().tin.cmdval[0], 10.0f);
  EXPECT_FLOAT_EQ(fit_state().tin.cmdval[1], 0.0f);
  EXPECT_EQ(fit_state().tinc.cmdlin.trimmed(), "10 n");  // the N stays for command F
}

// A number typed that is not finite in single precision (beyond the range, or zero times such
// a power of ten) refuses the whole line with one message; the numbers of the last command
// stay, and the next line is read.
TEST_F(IftcmdTest, NumbersBeyondTheRangeRefuseTheLine) {
  const char* const lines[] = {"V 3 1e39 1",
                               "X 0 -1E39",
                               "O 0e99",
                               "V 1 "
                               "9999999999999999999999"
                               "99999999999999999999"};
  input("X 1 5\n");
  ASSERT_EQ(iftcmd(17, kComm), 3);
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    out_.clear();
    fit_state().prompt.nomenu = 1;
    input(std::string(line) + "\nH\n");
    EXPECT_EQ(iftcmd(17, kComm), 1);
    EXPECT_EQ(out_,
              " krel> NUMBER OUT OF RANGE - COMMAND IGNORED\n TYPE HELP OR OPTION: "
              "H,R,D,X,Y,V,F,O,P,L,W,C,E,J,S,T,Z\n krel>");
  }
  // The largest float typed in full is a number like any other.
  input("V 3 3.4e38\n");
  EXPECT_EQ(iftcmd(17, kComm), 2);
  EXPECT_FLOAT_EQ(fit_state().tin.cmdval[1], 3.4e38f);
}

TEST_F(IftcmdTest, OmitsTheMenuOnceAfterNomenuAndCutsLongLines) {
  fit_state().prompt.nomenu = 1;
  std::string many;
  for (int i = 0; i < 33; ++i) many += "22 ";
  input("V 1 " + many + "\n");
  EXPECT_EQ(iftcmd(17, kComm), 2);
  EXPECT_EQ(out_, " krel>");
  EXPECT_EQ(fit_state().prompt.nomenu, 0);
  EXPECT_EQ(fit_state().tinc.cmdlin.trimmed().size(), 78u);  // 80 columns less "V "
}

}  // namespace
}  // namespace fitpkg
