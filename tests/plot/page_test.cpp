// Page start, screen clearing, the cursor loop (with scripted cursor answers) and the emblem.
#include "plot/page.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "fitpkg/state/fit_state.h"
#include "plot/pg.h"
#include "tests/plot/trace_helpers.h"

namespace {

using plot_testing::calls;
using plot_testing::find_line;

// Drives the page, cursor and emblem functions and checks the text lines they leave in the trace,
// along with the console text and the shared fit state. A test queues cursor answers with script,
// clears the trace where setup calls would be in the way, then runs the plot function. The cursor
// source hands out one answer per request and logs the start position it was given. Order in the
// trace matters: several tests compare neighbouring lines or replay the colour and fill settings
// up to each shape.
class Page : public plot_testing::TracedPlot {
 protected:
  struct Answer {
    float x, y;
    char ch;
  };
  // The cursor answers these in turn, then reports "no cursor".
  void script(std::vector<Answer> answers) {
    // Replaces whatever an earlier script left over, so a test may call this once per loop pass.
    pending_.assign(answers.begin(), answers.end());
    plot::pg::set_cursor_source([this](float& x, float& y, char& ch) {
      // Logged before the empty check, so a refused request counts too; x and y bring the start
      // position in and carry the answer out.
      starts.emplace_back(x, y);
      if (pending_.empty()) return false;
      x = pending_.front().x;
      y = pending_.front().y;
      ch = pending_.front().ch;
      pending_.pop_front();
      return true;
    });
  }
  std::vector<std::pair<float, float>> starts;  // start positions the loop handed over

 private:
  std::deque<Answer> pending_;
};

constexpr const char* kPrompt = " LEFT MOUSE OR TYPE SPACE FOR X,Y OR RETURN TO CONTINUE\n";

TEST_F(Page, EraseStartsAPageWithoutPrompt) {
  plot::erase();
  EXPECT_EQ(trace, (std::vector<std::string>{"ask 0", "page"}));
}

TEST_F(Page, TeraseClearsOnlyATerminalKindScreen) {
  fitpkg::FitState& st = fitpkg::fit_state();
  // Set to 1 beforehand so that both outcomes show: the first call must leave it alone, the second
  // must reset it to 0.
  st.flags.noplot = 1;
  plot::terase();
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(st.flags.noplot, 1);
  st.tekenv.tekscr = 1;
  plot::terase();
  EXPECT_EQ(trace, (std::vector<std::string>{"ask 0", "page"}));
  EXPECT_EQ(st.flags.noplot, 0);
}

TEST_F(Page, CursorMarksAreDrawnLabelledAndRemembered) {
  plot::pg::svp(0.15f, 0.85f, 0.1f, 0.8f);
  // Any index other than 1 would do; it makes the restored colour distinguishable from the label
  // colour.
  plot::pg::sci(5);
  // Three marking keys, then a return that ends the loop: four requests but three marks.
  script({{10.0f, 20.0f, 'A'}, {-3.5f, 0.0012f, 'a'}, {7.0f, 8.0f, ' '}, {1.0f, 1.0f, '\r'}});
  trace.clear();
  plot::poscur();

  EXPECT_EQ(console, kPrompt);
  const fitpkg::Cursorc& marks = fitpkg::fit_state().cursorc;
  ASSERT_EQ(marks.ncur, 3);
  EXPECT_EQ(marks.xcur[0], 10.0f);
  EXPECT_EQ(marks.ycur[0], 20.0f);
  EXPECT_EQ(marks.xcur[1], -3.5f);
  EXPECT_EQ(marks.ycur[2], 8.0f);
  // The first request starts at the viewport's normalized midpoints; later ones at the last mark.
  ASSERT_EQ(starts.size(), 4u);
  // Midpoints of the viewport above: (0.15 + 0.85) / 2 = 0.5 and (0.1 + 0.8) / 2 = 0.45.
  EXPECT_FLOAT_EQ(starts[0].first, 0.5f);
  EXPECT_FLOAT_EQ(starts[0].second, 0.45f);
  EXPECT_EQ(starts[3].first, 7.0f);

  // Each mark: marker 8 and the 28-character label in colour index 1, then the old index again.
  const int first = find_line(trace, "pt 1 8 10,20");
  // The two lines before the marker are indexed next, so a smaller position must stop the test
  // here.
  ASSERT_GE(first, 2);
  EXPECT_EQ(trace[static_cast<std::size_t>(first) - 2], "qci");
  EXPECT_EQ(trace[static_cast<std::size_t>(first) - 1], "sci 1");
  EXPECT_EQ(trace[static_cast<std::size_t>(first) + 1], "text 10 20  X,Y   10.00       20.00");
  EXPECT_EQ(trace[static_cast<std::size_t>(first) + 2], "sci 5");
  // The same label switches to exponent form for a small value such as 0.0012.
  EXPECT_GE(find_line(trace, "text -3.5 0.0012  X,Y  -3.500      0.1200E-02"), 0);
  EXPECT_EQ(calls(trace, "pt").size(), 3u);
  int ci = 0;
  plot::pg::qci(ci);
  EXPECT_EQ(ci, 5);
}

TEST_F(Page, OtherKeysEndTheLoopWithoutMarking) {
  for (const char key : {'\r', 'q', 'X', 'D'}) {
    SCOPED_TRACE(static_cast<int>(key));
    fitpkg::reset_fit_state();
    trace.clear();
    // The second answer would leave a mark and a second request if the loop went on after the key.
    script({{1.0f, 2.0f, key}, {3.0f, 4.0f, 'A'}});
    plot::poscur();
    EXPECT_EQ(fitpkg::fit_state().cursorc.ncur, 0);
    EXPECT_TRUE(calls(trace, "pt").empty());
    EXPECT_EQ(calls(trace, "curs").size(), 1u);
  }
}

TEST_F(Page, OnlyAHundredMarksAreRemembered) {
  std::vector<Answer> answers;
  // x equals the mark's number, so xcur[99] == 100 shows that the first hundred are kept and the
  // 101st overwrites nothing.
  for (int i = 1; i <= 101; ++i) answers.push_back({static_cast<float>(i), 1.0f, 'A'});
  script(answers);
  plot::poscur();
  const fitpkg::Cursorc& marks = fitpkg::fit_state().cursorc;
  EXPECT_EQ(marks.ncur, 100);
  EXPECT_EQ(marks.xcur[99], 100.0f);
  EXPECT_EQ(calls(trace, "pt").size(), 101u);  // the 101st is still drawn and labelled
  EXPECT_EQ(calls(trace, "text").size(), 101u);
}

TEST_F(Page, WithoutACursorOnlyThePromptIsWritten) {
  plot::poscur();
  EXPECT_EQ(console, kPrompt);
  EXPECT_TRUE(calls(trace, "pt").empty());
  EXPECT_TRUE(calls(trace, "text").empty());
}

// Numbers of a trace line after its first word.
std::vector<float> numbers(const std::string& line) {
  // Words are split at blanks, then at commas: "pt 1 8 10,20" gives 1, 8, 10, 20. Without a blank,
  // npos + 1 wraps to 0 and the whole line is read; a word that is no number gives 0.
  std::istringstream in(line.substr(line.find(' ') + 1));
  std::vector<float> v;
  std::string word;
  while (in >> word) {
    std::istringstream parts(word);
    std::string part;
    while (std::getline(parts, part, ',')) v.push_back(std::strtof(part.c_str(), nullptr));
  }
  return v;
}

TEST_F(Page, EmblemStaysInsideItsSquareAndLeavesOutlineInColourOne) {
  for (const int iframe : {1, 0}) {
    SCOPED_TRACE(iframe);
    trace.clear();
    plot::pubess(0.95f, iframe);
    int last_rect = -1;
    int first_line = -1;
    int circles = 0;
    bool frame_circle = false;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      const std::string& l = trace[i];
      const std::vector<float> v = numbers(l);
      if (l.rfind("circ ", 0) == 0) {
        ++circles;
        // A circle's values are centre x, centre y and radius, so centre minus and plus radius
        // must lie within 0 to 0.95, give or take rounding.
        EXPECT_GE(v[0] - v[2], -1e-5f) << l;
        EXPECT_LE(v[0] + v[2], 0.95f + 1e-5f) << l;
        EXPECT_GE(v[1] - v[2], -1e-5f) << l;
        EXPECT_LE(v[1] + v[2], 0.95f + 1e-5f) << l;
        // The frame is recognised by centre x and radius both being half the side, 0.95 / 2 =
        // 0.475.
        frame_circle |= std::abs(v[0] - 0.475f) < 1e-5f && std::abs(v[2] - 0.475f) < 1e-5f;
      } else if (l.rfind("rect ", 0) == 0) {
        last_rect = static_cast<int>(i);
        for (const float c : v) EXPECT_TRUE(c >= 0.0f && c <= 0.95f + 1e-5f) << l;
      } else if (l.rfind("line ", 0) == 0) {
        if (first_line < 0) first_line = static_cast<int>(i);
        for (std::size_t k = 1; k + 1 < v.size(); k += 2) {  // v[0] is the point count
          // Strokes stay inside the enclosing circle.
          EXPECT_LE(std::hypot(v[k] - 0.475f, v[k + 1] - 0.475f), 0.475f) << l;
        }
      }
    }
    EXPECT_EQ(frame_circle, iframe == 1);
    EXPECT_GE(circles, iframe == 1 ? 2 : 1);
    ASSERT_GE(first_line, 0);
    // Last rectangle against first stroke is enough to prove the order for all of them.
    EXPECT_LT(last_rect, first_line) << "strokes must come after all painting out";
    // Every rectangle is painted in colour 0; the state left behind is outline fill, colour 1.
    int fs = 0;
    // Neither start value is one a shape accepts, so a shape drawn before its fill style and
    // colour are set fails.
    int ci = -1;
    for (const std::string& l : trace) {
      if (l.rfind("sfs ", 0) == 0) fs = std::atoi(l.c_str() + 4);
      if (l.rfind("sci ", 0) == 0) ci = std::atoi(l.c_str() + 4);
      if (l.rfind("rect ", 0) == 0) {
        EXPECT_EQ(fs, 1);
        EXPECT_EQ(ci, 0);
      }
      if (l.rfind("circ ", 0) == 0 || l.rfind("line ", 0) == 0) {
        EXPECT_EQ(fs, 2);
        EXPECT_EQ(ci, 1);
      }
    }
    EXPECT_EQ(fs, 2);
    EXPECT_EQ(ci, 1);
  }
}

TEST(EscapeText, MarkupIsEscapedAndForeignBytesReplaced) {
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"plain text 1.5", "plain text 1.5"},
      {"krel_001.dat", "krel\\_001.dat"},
      {"{a}^b", "\\{a\\}\\^b"},
      {"caf\xc3\xa9", "caf??"},
      {"tab\there", "tab?here"},
      {"\\gl stays", "\\gl stays"},
  };
  // The accented letter is two bytes in UTF-8, hence two question marks; a backslash already in
  // the text is not doubled.
  for (const auto& c : cases) EXPECT_EQ(plot::pg::escape_text(c.in), c.out) << c.in;
}

}  // namespace
