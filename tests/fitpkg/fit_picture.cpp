// Checks on a picture of krel's fit of the example spectrum drawn while fitting.
#include "tests/fitpkg/fit_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "apps/krel/krel_program.h"

namespace fit_picture {

std::string commands_before_fit() {
  return "R\npeak.dat\nX -2 2\nY 0 80\n"
         "V 1 0.1 1\nV 2 0.5 1\nV 3 1 1\nV 4 0.1 1\nV 5 10 1\n";
}

std::vector<float> last_parameter_values(const std::string& console, int npar) {
  const auto table = console.rfind("NUMBER  PARAMETER");
  if (table == std::string::npos) return {};
  std::istringstream in(console.substr(table));
  std::string line;
  std::getline(in, line);
  std::vector<float> values;
  // "    1   CENTRE      0.3912    (  0.1000    )   ...": the value stands before the "(".
  while (static_cast<int>(values.size()) < npar && std::getline(in, line)) {
    const auto open = line.find('(');
    if (open == std::string::npos) return {};
    const std::string head = line.substr(0, open);
    const auto end = head.find_last_not_of(' ');
    const auto begin = head.find_last_of(' ', end);
    values.push_back(std::stof(head.substr(begin + 1, end - begin)));
  }
  return static_cast<int>(values.size()) == npar ? values : std::vector<float>{};
}

namespace {

struct Spectrum {
  std::vector<float> x;
  std::vector<float> y;
};

// The example file: a title, two lines skipped, then y and error pairs; x = 0.1 i - 2.0.
Spectrum read_spectrum(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string skip;
  for (int i = 0; i < 3; ++i) std::getline(in, skip);
  Spectrum s;
  float y = 0.0f;
  float e = 0.0f;
  while (in >> y >> e) {
    s.x.push_back(0.1f * static_cast<float>(s.x.size() + 1) - 2.0f);
    s.y.push_back(y);
  }
  return s;
}

// Rows holding any dark pixel between columns x0 and x1, grouped into runs of adjacent rows.
std::vector<std::pair<int, int>> ink_row_runs(
    const plot_testing::Picture& p, int x0, int x1, int y0, int y1) {
  std::vector<std::pair<int, int>> runs;
  for (int y = y0; y <= y1; ++y) {
    if (p.count_dark(x0, y, x1, y) == 0) continue;
    if (!runs.empty() && runs.back().second == y - 1) {
      runs.back().second = y;
    } else {
      runs.emplace_back(y, y);
    }
  }
  return runs;
}

// Separate stretches of dark pixels down column x between rows y0 and y1.
int crossings(const plot_testing::Picture& p, int x, int y0, int y1) {
  int n = 0;
  bool inside = false;
  for (int y = y0; y <= y1; ++y) {
    const bool d = p.dark(x, y);
    if (d && !inside) ++n;
    inside = d;
  }
  return n;
}

}  // namespace

void expect_fit_drawn(const plot_testing::Picture& p,
                      const Surface& s,
                      const std::vector<float>& par,
                      int evaluations,
                      const std::filesystem::path& data_file) {
  ASSERT_EQ(par.size(), 5u);
  const auto x_of = [&](float ndc) {
    return s.left + static_cast<int>(std::lround(ndc * static_cast<float>(s.right - s.left)));
  };
  const auto y_of = [&](float ndc) {
    return s.top +
           static_cast<int>(std::lround((1.0f - ndc) * static_cast<float>(s.bottom - s.top)));
  };
  const auto wx = [&](float x) { return x_of(0.15f + 0.7f * (x + 2.0f) / 4.0f); };
  const auto wy = [&](float y) { return y_of(0.1f + 0.7f * y / 80.0f); };
  const int frame_left = x_of(0.15f);
  const int frame_right = x_of(0.85f);
  const int frame_top = y_of(0.8f);
  const int frame_bottom = y_of(0.1f);
  // Text lines of the residual column are 0.03 of the frame's height apart.
  const float line_step = 0.03f * 0.7f * static_cast<float>(s.bottom - s.top);

  // Trial curves: the data markers leave the columns halfway between points clear, so each
  // stretch of ink there is a curve crossing. The residual curve and the final curve give two,
  // so five or more mean earlier trial curves left on the plot.
  for (int k = 0; k <= 25; ++k) {
    const float x = -0.95f + 0.1f * static_cast<float>(k);
    EXPECT_GE(crossings(p, wx(x), frame_top + 3, frame_bottom - 3), 5) << "curves at x = " << x;
  }

  // The residual column: RESIDUAL, then one line per evaluation, right of the frame.
  const auto lines = ink_row_runs(p, frame_right + 4, s.right - 1, s.top, frame_bottom - 3);
  ASSERT_EQ(static_cast<int>(lines.size()), evaluations + 1) << "text lines right of the frame";
  EXPECT_LE(std::abs((lines[0].first + lines[0].second) / 2 - frame_top), line_step)
      << "RESIDUAL at the top edge";
  for (int k = 1; k <= evaluations; ++k) {
    const auto& line = lines[static_cast<std::size_t>(k)];
    const int expected = y_of(0.1f + 0.7f * (1.0f - 0.03f * static_cast<float>(k + 1)));
    EXPECT_LE(std::abs(static_cast<float>((line.first + line.second) / 2 - expected)),
              line_step / 3.0f)
        << "residual figure " << k << " at rows " << line.first << ".." << line.second;
  }

  // "FIT #  1" below the box, starting at its left edge, one line lower than the x numbers (the
  // first of which stands under the left edge, so the label's rows are found right of it).
  const auto label = ink_row_runs(p,
                                  frame_left + 15,
                                  frame_left + 60,
                                  frame_bottom + 2,
                                  frame_bottom + static_cast<int>(5.0f * line_step));
  ASSERT_EQ(label.size(), 1u) << "FIT # below the box";
  EXPECT_GE(label[0].first, frame_bottom + static_cast<int>(1.6f * line_step));
  EXPECT_LE(label[0].second, frame_bottom + static_cast<int>(3.3f * line_step));
  int first = -1;
  int last = -1;
  for (int x = frame_left - 20; x <= frame_left + 150; ++x) {
    if (p.count_dark(x, label[0].first, x, label[0].second) == 0) continue;
    if (first < 0) first = x;
    last = x;
  }
  EXPECT_NEAR(first, frame_left + 2, 4) << "the label starts at the box's left edge";
  EXPECT_GT(last, frame_left + 30);
  EXPECT_LT(last, frame_left + 100) << "nothing else beside the label";

  // The residual curve passes through 64 + model - data at every point (64 is 80 per cent of
  // the frame's height in y 0..80).
  const Spectrum data = read_spectrum(data_file);
  ASSERT_EQ(data.x.size(), 40u);
  std::vector<float> model(data.x.size());
  std::vector<float> residual(data.x.size());
  krel::gauss(5,
              par.data(),
              static_cast<int>(data.x.size()),
              data.x.data(),
              data.y.data(),
              data.y.data(),
              model.data(),
              residual.data());
  for (std::size_t i = 0; i < data.x.size(); ++i) {
    const float level = 64.0f + residual[i];
    ASSERT_GT(level, 0.0f);
    ASSERT_LT(level, 80.0f) << "the residual curve stays inside the frame";
    // A point on the frame's side would find the frame's own line.
    const int cx = wx(data.x[i]);
    if (cx > frame_right - 5) continue;
    EXPECT_GT(p.count_dark(cx - 2, wy(level) - 2, cx + 2, wy(level) + 2), 0)
        << "residual curve at x = " << data.x[i] << ", y = " << level;
  }
}

}  // namespace fit_picture
