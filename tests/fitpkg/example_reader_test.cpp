// The example reader of krel: groups of ten numbers after a title and two skipped lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "apps/krel/krel_program.h"
#include "fitpkg/state/fit_state.h"
#include "runtime/channel.h"
#include "tests/support/temp_dir.h"

namespace {

struct Case {
  const char* name;
  int groups;         // complete groups of ten numbers
  int extra;          // numbers after the last complete group
  int per_line;       // numbers written on each line
  std::size_t title;  // length of the title line
};

TEST(ExampleReader, ReadsCompleteGroupsOnly) {
  const Case cases[] = {
      {"seven groups, five points a line", 7, 0, 10, 22},
      {"a cut group adds nothing", 7, 8, 10, 22},
      {"several groups on one line", 4, 3, 40, 10},
      {"a group over several lines", 3, 0, 3, 10},
      {"long title cut to 50", 1, 0, 10, 60},
      {"more than 320 groups", 330, 0, 20, 5},
      {"only the header", 0, 0, 10, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    std::string file(c.title, 'T');
    file += "\nskipped 1 2 3\nskipped\n";
    const int numbers = c.groups * 10 + c.extra;
    for (int k = 0; k < numbers; ++k) {
      file += std::to_string(k + 1);
      file += (k + 1) % c.per_line == 0 ? "\n" : " ";
    }
    dir.write("data.dat", file);
    runtime::reset_units();
    std::string out;
    runtime::unit(runtime::kConsoleOut).attach_sink(&out);
    runtime::unit(runtime::kConsoleIn).attach_source("data.dat\n");
    static std::array<float, fitpkg::kMaxPoints> x, y, e;
    int n = -1;
    fitpkg::Text<50> title;
    krel::gsread(n, x.data(), y.data(), e.data(), title);
    runtime::reset_units();

    const int expected = 5 * std::min(c.groups, 320);
    ASSERT_EQ(n, expected);
    char count[8];
    std::snprintf(count, sizeof count, "%3d", expected);
    const std::string shown = expected >= 1000 ? "***" : count;
    EXPECT_EQ(out, " Give input filename : " + shown + " lines have been read in\n");
    EXPECT_EQ(title.view(),
              std::string(std::min<std::size_t>(c.title, 50), 'T') +
                  std::string(50 - std::min<std::size_t>(c.title, 50), ' '));
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      ASSERT_EQ(x[k], 0.1f * static_cast<float>(i + 1) - 2.0f);
      ASSERT_EQ(y[k], static_cast<float>(2 * i + 1));  // y and error alternate
      ASSERT_EQ(e[k], static_cast<float>(2 * i + 2));
    }
  }
}

}  // namespace
