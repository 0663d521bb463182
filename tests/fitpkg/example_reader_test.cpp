// The example reader of krel: groups of ten numbers after a title and two skipped lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

#include "apps/krel/krel_program.h"
#include "fitpkg/state/fit_state.h"
#include "runtime/channel.h"
#include "tests/support/temp_dir.h"

namespace {

// One layout of the data file. It holds groups * 10 + extra numbers, and line breaks depend on
// per_line alone, so a group may straddle lines.
struct Case {
  const char* name;
  int groups;         // complete groups of ten numbers
  int extra;          // numbers after the last complete group
  int per_line;       // numbers written on each line
  std::size_t title;  // length of the title line
};

// The numbers written are 1, 2, 3 and so on, so each value read back tells its own position in the
// file, and a skipped, repeated or swapped number shows.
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
    // Seven groups and 8 extra numbers write 78 numbers, yet 35 points are expected: the cut group
    // must not add the four pairs it does hold.
    const int numbers = c.groups * 10 + c.extra;
    for (int k = 0; k < numbers; ++k) {
      file += std::to_string(k + 1);
      // With 43 numbers at 40 a line, 1 to 40 share the first line and 41 to 43 the next, which
      // ends in a blank without a line end.
      file += (k + 1) % c.per_line == 0 ? "\n" : " ";
    }
    dir.write("data.dat", file);
    runtime::reset_units();
    std::string out;
    runtime::unit(runtime::kConsoleOut).attach_sink(&out);
    runtime::unit(runtime::kConsoleIn).attach_source("data.dat\n");
    static std::array<float, fitpkg::kMaxPoints> x, y, e;
    // Starts at a count no read can give, so a reader that leaves n unset fails even in the
    // header-only case, where 0 is expected.
    int n = -1;
    fitpkg::Text<50> title;
    krel::gsread(n, x.data(), y.data(), e.data(), title);
    runtime::reset_units();

    // Ten numbers make five pairs of y and error. At most 320 groups count, so 330 groups give
    // 1600 points, not 1650.
    const int expected = 5 * std::min(c.groups, 320);
    ASSERT_EQ(n, expected);
    char count[8];
    std::snprintf(count, sizeof count, "%3d", expected);
    // The count is printed three wide, so 35 shows as " 35", while 1600 does not fit and shows as
    // asterisks.
    const std::string shown = expected >= 1000 ? "***" : count;
    EXPECT_EQ(out, " Give input filename : " + shown + " lines have been read in\n");
    // The title is fixed at 50 characters: 22 are followed by 28 blanks, and 60 are cut to 50.
    EXPECT_EQ(title.view(),
              std::string(std::min<std::size_t>(c.title, 50), 'T') +
                  std::string(50 - std::min<std::size_t>(c.title, 50), ' '));
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      // x comes from the point's position, not from the file: the first point is at -1.9, the 35th
      // at 1.5. The comparison is exact, so the reader's float arithmetic must give the same
      // rounding.
      ASSERT_EQ(x[k], 0.1f * static_cast<float>(i + 1) - 2.0f);
      ASSERT_EQ(y[k], static_cast<float>(2 * i + 1));  // y and error alternate
      ASSERT_EQ(e[k], static_cast<float>(2 * i + 2));
    }
  }
}

// Reads with the file name typed as `typed`; returns the console text and the count.
struct Outcome {
  std::string console;
  int n;
};
Outcome read_typed(const std::string& typed) {
  runtime::reset_units();
  Outcome o{"", -1};
  runtime::unit(runtime::kConsoleOut).attach_sink(&o.console);
  runtime::unit(runtime::kConsoleIn).attach_source(typed + "\n");
  static std::array<float, fitpkg::kMaxPoints> x, y, e;
  fitpkg::Text<50> title;
  krel::gsread(o.n, x.data(), y.data(), e.data(), title);
  // The console unit was given the address of o.console, so it is reset before o is returned.
  runtime::reset_units();
  return o;
}

// Names that cannot be used as typed and files that cannot be read: one line each, no points.
TEST(ExampleReader, RefusedNamesAndUnreadableFiles) {
  testing_support::TempDir dir;
  const std::string name100(100, 'd');
  dir.write(name100, "title\n\n\n1 2 3 4 5 6 7 8 9 10\n");
  std::filesystem::create_directory(dir.path() / "adir");
  dir.write("longtitle.dat", std::string(70000, 'T') + "\n\n\n1 2 3 4 5 6 7 8 9 10\n");
  dir.write("longline.dat",
            "title\n\n\n1 2 3 4 5 6 7 8 9 10\n" + std::string(70000, ' ') + "11 12\n");
  const std::string prompt = " Give input filename : ";
  struct Refusal {
    const char* name;
    std::string typed;
    std::string said;
    int n;
  } const refusals[] = {
      {"a name of 100 characters is used", name100, "", 5},
      {"trailing blanks are not part of the name", name100 + "   ", "", 5},
      {"a longer name is refused, not cut",
       name100 + "xy",
       " FILE NAME LONGER THAN 100 CHARACTERS\n",
       0},
      {"a directory cannot be opened", "adir", " CANNOT OPEN FILE adir\n", 0},
      {"a title line too long to be one",
       "longtitle.dat",
       " CANNOT READ FILE longtitle.dat\n LINE 1 IS LONGER THAN 65536 CHARACTERS\n",
       0},
      {"a data line too long to be one",
       "longline.dat",
       " MALFORMED NUMBER AFTER VALUE    10 OF FILE longline.dat\n"
       " LINE 5 IS LONGER THAN 65536 CHARACTERS\n",
       5},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    const Outcome o = read_typed(c.typed);
    char count[8];
    std::snprintf(count, sizeof count, "%3d", c.n);
    EXPECT_EQ(o.console, prompt + c.said + count + " lines have been read in\n");
    EXPECT_EQ(o.n, c.n);
  }
}

// Values a file leaves out (null values) read as 0, never as what an earlier file held there.
TEST(ExampleReader, NullValuesReadAsZero) {
  testing_support::TempDir dir;
  dir.write("full.dat", "t\n\n\n1 2 3 4 5 6 7 8 9 10\n");
  dir.write("nulls.dat", "t\n\n\n,,,,,,,,,,\n");
  // The second and fourth values are null. Both are errors, so y is 11, 13, 15, 17, 19 and the
  // errors are 0, 0, 16, 18, 20.
  dir.write("some.dat", "t\n\n\n11,,13,,15 16 17 18 19 20\n");
  // Shared by all the reads below on purpose: full.dat comes before each file with nulls, so a
  // value left over from it would show up in place of a 0.
  static std::array<float, fitpkg::kMaxPoints> x, y, e;
  fitpkg::Text<50> title;
  int n = 0;
  struct Read {
    const char* file;
    std::array<float, 5> y, e;
  } const reads[] = {
      {"full.dat", {1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}},
      {"nulls.dat", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
      {"full.dat", {1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}},
      {"some.dat", {11, 13, 15, 17, 19}, {0, 0, 16, 18, 20}},
  };
  for (const Read& c : reads) {
    SCOPED_TRACE(c.file);
    runtime::reset_units();
    std::string out;
    runtime::unit(runtime::kConsoleOut).attach_sink(&out);
    runtime::unit(runtime::kConsoleIn).attach_source(std::string(c.file) + "\n");
    krel::gsread(n, x.data(), y.data(), e.data(), title);
    runtime::reset_units();
    // Null values still count towards a group, so even the file of commas alone gives five points.
    ASSERT_EQ(n, 5);
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(y[k], c.y[k]) << k;
      EXPECT_EQ(e[k], c.e[k]) << k;
    }
  }
}

}  // namespace
