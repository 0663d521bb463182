// The column reader on its own: columns, separators, comments, -c, non-finite values, binning.
#include "apps/pfit/column_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace {

using pfit::ColumnData;
using pfit::Columns;

// One file read in full: text is written out as it stands, and x, y and e are the points that must
// come back, in file order. e holds a 0 for each point without an error, so the three vectors keep
// the same length.
struct ReadCase {
  const char* name;
  std::string text;
  Columns columns;
  std::vector<float> x, y, e;
  int nonfinite;
  int short_lines;
};

TEST(ColumnReader, ReadsTheColumnsAskedFor) {
  const Columns plain{};
  // The numbers pick the columns of x, y and the error in that order, counted from 1, with 0 for
  // no error column: yx turns "10 1 99" into x = 1, y = 10, e = 0, and with_e turns "1 0.5 10"
  // into x = 1, y = 10, e = 0.5.
  const Columns yx{2, 1, 0, true};
  const Columns with_e{1, 3, 2, true};
  const std::vector<ReadCase> cases = {
      {"blanks, tabs and commas",
       "1 2 0.5\n2\t3\t0.25\n3,4,0.125\n4 , 5 ,0.1\n",
       plain,
       {1, 2, 3, 4},
       {2, 3, 4, 5},
       {0.5f, 0.25f, 0.125f, 0.1f},
       0,
       0},
      {"two columns: no errors", "1 2\n2 3\n", plain, {1, 2}, {2, 3}, {0, 0}, 0, 0},
      {"headers and comments skipped",
       "# x y\n! note\n; note\ntitle line\nx y e\n1 2 3 # trailing\n\n250 Observations\n2 3 4\r\n",
       plain,
       {1, 2},
       {2, 3},
       {3, 4},
       0,
       0},
      {"-c 2,1 ignores further columns", "10 1 99\n20 2 99\n", yx, {1, 2}, {10, 20}, {0, 0}, 0, 0},
      {"-c 1,3,2", "1 0.5 10\n2 0.25 20\n", with_e, {1, 2}, {10, 20}, {0.5f, 0.25f}, 0, 0},
      {"lines without the columns", "1 2 3\n4\n5 6 7\n", with_e, {1, 5}, {3, 7}, {2, 6}, 0, 1},
      {"values that are not finite",
       "1 2\n2 nan\ninf 3\n3 1e999\n4 5\n-inf 1\n",
       plain,
       {1, 4},
       {2, 5},
       {0, 0},
       4,
       0},
      {"a non-finite value in a column not used", "1 2 0 nan\n", yx, {2}, {1}, {0}, 0, 0},
      {"signs and exponents", "+1 -2.5e1 +.5\n", plain, {1}, {-25}, {0.5f}, 0, 0},
  };
  testing_support::TempDir dir;
  for (const ReadCase& c : cases) {
    dir.write("d.txt", c.text);
    ColumnData d;
    ASSERT_TRUE(pfit::read_columns((dir.path() / "d.txt").string(), c.columns, d)) << c.name;
    EXPECT_EQ(d.x, c.x) << c.name;
    EXPECT_EQ(d.y, c.y) << c.name;
    EXPECT_EQ(d.e, c.e) << c.name;
    // Only columns in use can make a line non-finite, and 1e999 does so by overflowing. "250
    // Observations" is in neither count, while "4" read with -c 1,3,2 is a short line.
    EXPECT_EQ(d.nonfinite, c.nonfinite) << c.name;
    EXPECT_EQ(d.short_lines, c.short_lines) << c.name;
  }
  ColumnData d;
  EXPECT_FALSE(pfit::read_columns((dir.path() / "absent.txt").string(), plain, d));
}

// A reference data file read with -c 2,1 gives exactly its observations: 250 of them, the first
// and the last as printed.
TEST(ColumnReader, ReferenceDataFileGivesItsObservations) {
  ColumnData d;
  ASSERT_TRUE(pfit::read_columns(KREL_TEST_DATA "/nist/Gauss2.dat", Columns{2, 1, 0, true}, d));
  ASSERT_EQ(d.x.size(), 250u);
  EXPECT_EQ(d.x.front(), 1.0f);
  EXPECT_EQ(d.y.front(), 97.58776f);
  EXPECT_EQ(d.x.back(), 250.0f);
  EXPECT_EQ(d.y.back(), 4.875312f);
  // The text above the data must be skipped without being counted as short lines.
  EXPECT_EQ(d.nonfinite + d.short_lines, 0);
  EXPECT_FALSE(d.have_errors);
}

// Seven points in groups of three make 1 to 3, 4 to 6 and 7 alone; the incomplete last group is
// kept and divided by its own size.
TEST(ColumnReader, BinningAveragesNeighbours) {
  ColumnData d;
  d.x = {1, 2, 3, 4, 5, 6, 7};
  d.y = {10, 20, 30, 40, 50, 60, 70};
  d.e = {3, 4, 1, 1, 1, 1, 2};
  pfit::bin_points(d, 3);
  EXPECT_EQ(d.x, (std::vector<float>{2, 5, 7}));
  EXPECT_EQ(d.y, (std::vector<float>{20, 50, 70}));
  // sqrt(9 + 16 + 1)/3, sqrt(3)/3, and the last group of one point keeps its error.
  ASSERT_EQ(d.e.size(), 3u);
  EXPECT_FLOAT_EQ(d.e[0], std::sqrt(26.0f) / 3.0f);
  EXPECT_FLOAT_EQ(d.e[1], std::sqrt(3.0f) / 3.0f);
  EXPECT_FLOAT_EQ(d.e[2], 2.0f);
}

}  // namespace
