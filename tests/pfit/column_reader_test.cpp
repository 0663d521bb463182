// The column reader on its own: columns, separators, comments, -c, non-finite values, broken
// and refused files, FIFOs and pipes, binning.
#include "apps/pfit/column_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using pfit::ColumnData;
using pfit::Columns;
using pfit::kMaxLineBytes;

struct ReadCase {
  const char* name;
  std::string text;
  Columns columns;
  std::vector<double> x, y, e;
  int nonfinite;
  int short_lines;
  int bad_lines;
};

TEST(ColumnReader, ReadsTheColumnsAskedFor) {
  const Columns plain{};
  const Columns yx{2, 1, 0, true};
  const Columns with_e{1, 3, 2, true};
  // The longest line taken: a point padded with blanks to the bound.
  std::string longest = "5 6";
  longest.resize(kMaxLineBytes, ' ');
  const std::vector<ReadCase> cases = {
      {"blanks, tabs and commas",
       "1 2 0.5\n2\t3\t0.25\n3,4,0.125\n4 , 5 ,0.1\n1.5,2.25,0.1\n1, 2, 3\n",
       plain,
       {1, 2, 3, 4, 1.5, 1},
       {2, 3, 4, 5, 2.25, 2},
       {0.5, 0.25, 0.125, 0.1, 0.1, 3},
       0,
       0,
       0},
      {"two columns: no errors", "1 2\n2 3\n", plain, {1, 2}, {2, 3}, {0, 0}, 0, 0, 0},
      {"headers and comments skipped",
       "# x y\n! note\n; note\ntitle line\nx y e\n1 2 3 # trailing\n\n250 Observations\n2 3 4\r\n",
       plain,
       {1, 2},
       {2, 3},
       {3, 4},
       0,
       0,
       0},
      {"-c 2,1 ignores further columns",
       "10 1 99\n20 2 99\n",
       yx,
       {1, 2},
       {10, 20},
       {0, 0},
       0,
       0,
       0},
      {"-c 1,3,2", "1 0.5 10\n2 0.25 20\n", with_e, {1, 2}, {10, 20}, {0.5, 0.25}, 0, 0, 0},
      {"lines without the columns", "1 2 3\n4\n5 6 7\n", with_e, {1, 5}, {3, 7}, {2, 6}, 0, 1, 0},
      {"values that are not finite",
       "1 2\n2 nan\ninf 3\n3 1e999\n4 5\n-inf 1\n",
       plain,
       {1, 4},
       {2, 5},
       {0, 0},
       4,
       0,
       0},
      {"a non-finite value in a column not used skips the line",
       "1 2 0 nan\n3 4 0 5\n2 1 1e999\n",
       yx,
       {4},
       {3},
       {0},
       2,
       0,
       0},
      {"signs and exponents", "+1 -2.5e1 +.5\n", plain, {1}, {-25}, {0.5}, 0, 0, 0},
      {"too small for a double reads as 0",
       "1 1e-400\n2 -1e-400 1e-310\n",
       plain,
       {1, 2},
       {0, 0},
       {0, 1e-310},
       0,
       0,
       0},
      {"a byte-order mark before the first line",
       "\xEF\xBB\xBF"
       "1 2\n3 4\n",
       plain,
       {1, 3},
       {2, 4},
       {0, 0},
       0,
       0,
       0},
      {"empty fields are broken lines, never shifted",
       "1,,3\n1,2,\n,1,2\n1, ,2\n1,2,,\na,,b\n2,3\n",
       plain,
       {2},
       {3},
       {0},
       0,
       0,
       5},
      {"a last line without its end, CR LF ends",
       "1 2\r\n3 4",
       plain,
       {1, 3},
       {2, 4},
       {0, 0},
       0,
       0,
       0},
      {"the longest line taken", longest + "\n7 8\n", plain, {5, 7}, {6, 8}, {0, 0}, 0, 0, 0},
  };
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "d.txt").string();
  for (const ReadCase& c : cases) {
    dir.write("d.txt", c.text);
    ColumnData d;
    std::string error;
    ASSERT_TRUE(pfit::read_columns(path, c.columns, d, error)) << c.name << ": " << error;
    EXPECT_EQ(d.x, c.x) << c.name;
    EXPECT_EQ(d.y, c.y) << c.name;
    EXPECT_EQ(d.e, c.e) << c.name;
    EXPECT_EQ(d.nonfinite, c.nonfinite) << c.name;
    EXPECT_EQ(d.short_lines, c.short_lines) << c.name;
    EXPECT_EQ(d.bad_lines, c.bad_lines) << c.name;
    EXPECT_EQ(d.have_errors, std::any_of(c.e.begin(), c.e.end(), [](double v) { return v != 0; }))
        << c.name;
  }
}

// The header that names the columns: the last line of words before the first line of numbers,
// with a word for each of its numbers; a line that is not a comment before comment lines. The
// names are those of the x and y columns asked for.
TEST(ColumnReader, HeaderNamesTheColumns) {
  struct Case {
    const char* name;
    std::string text;
    Columns columns;
    std::string x, y;
  } const cases[] = {
      {"comment header", "# simulated\n# channel counts error\n1 2 3\n", {}, "channel", "counts"},
      {"commas", "channel,counts,error\n0,15,3.8\n", {}, "channel", "counts"},
      {"-c 2,1", "t, v\n1, 2\n", {2, 1, 0, true}, "v", "t"},
      {"a text line before a comment", "x y\n# mm counts\n1 2\n", {}, "x", "y"},
      {"fewer words than numbers", "channel counts\n1 2 3\n", {}, "", ""},
      {"a number among the words", "# run 300 K\n1 2 3\n", {}, "", ""},
      {"words after the first numbers", "1 2\nx y\n3 4\n", {}, "", ""},
      {"no header", "1 2\n3 4\n", {}, "", ""},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path p = dir.path() / "data";
    std::ofstream(p, std::ios::binary) << c.text;
    ColumnData d;
    std::string error;
    ASSERT_TRUE(pfit::read_columns(p.string(), c.columns, d, error)) << error;
    EXPECT_EQ(d.x_name, c.x);
    EXPECT_EQ(d.y_name, c.y);
  }
}

struct RefusedCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;  // creates the file at the path
  std::string error;                                       // with PATH for the path
};

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ColumnReader, RefusesFilesItCannotUse) {
  const std::string too_long(kMaxLineBytes + 1, '1');
  const std::string bound = std::to_string(kMaxLineBytes);
  const std::vector<RefusedCase> cases = {
      {"absent", [](const auto&) {}, "cannot open PATH: No such file or directory"},
      {"a directory",
       [](const auto& p) { std::filesystem::create_directory(p); },
       "PATH is a directory"},
      {"decimal commas between blanks",
       [](const auto& p) { write(p, "x y e\n1 2 # 1,5 2,25\n1,5 2,25\t0,1 # note\n"); },
       "PATH uses decimal commas (line 3: '1,5 2,25\t0,1'): write decimal points, or convert the file"},
      {"decimal commas between semicolons",
       [](const auto& p) { write(p, "1,5;2,25\n"); },
       "PATH uses decimal commas (line 1: '1,5;2,25'): write decimal points, or convert the file"},
      {"a line longer than the bound",
       [&](const auto& p) { write(p, "1 2\n" + too_long + "\n3 4\n"); },
       "PATH: line 2 is longer than " + bound + " bytes"},
      {"a last line that never ends",
       [&](const auto& p) { write(p, "1 2\n3 4\n" + too_long); },
       "PATH: line 3 is longer than " + bound + " bytes"},
  };
  testing_support::TempDir dir;
  for (const RefusedCase& c : cases) {
    const std::filesystem::path p = dir.path() / c.name;
    c.make(p);
    ColumnData d;
    std::string error;
    EXPECT_FALSE(pfit::read_columns(p.string(), Columns{}, d, error)) << c.name;
    std::string want = c.error;
    want.replace(want.find("PATH"), 4, p.string());
    EXPECT_EQ(error, want) << c.name;
  }
  // A device that never ends its line is refused at the bound, not read into memory.
  ColumnData d;
  std::string error;
  EXPECT_FALSE(pfit::read_columns("/dev/zero", Columns{}, d, error));
  EXPECT_EQ(error, "/dev/zero: line 1 is longer than " + bound + " bytes");
}

// A FIFO nobody writes to is an empty file at once. Should the open wait for a writer, a
// watchdog opens the FIFO for writing to release it (then the test fails rather than hangs).
TEST(ColumnReader, FifoWithoutWriterIsEmpty) {
  testing_support::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool released = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (done_cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    released = fd >= 0;
    if (fd >= 0) ::close(fd);
  });
  ColumnData d;
  d.x = {1};
  std::string error;
  const bool ok = pfit::read_columns(fifo, Columns{}, d, error);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_one();
  watchdog.join();
  EXPECT_FALSE(released) << "the read waited for a writer";
  EXPECT_TRUE(ok) << error;
  EXPECT_TRUE(d.x.empty());
  EXPECT_EQ(d.nonfinite + d.short_lines + d.bad_lines, 0);
}

// A pipe whose writer is still at work is read to its end: the reader waits for the second
// part, written only once the first has been taken out of the pipe.
TEST(ColumnReader, PipeFromRunningWriterIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "1 2\n3", 5), 5);
  std::atomic<bool> reader_done{false};
  std::thread writer([&] {
    int waiting = 1;
    while (waiting > 0 && !reader_done) {
      if (::ioctl(fds[0], FIONREAD, &waiting) != 0) break;
      std::this_thread::yield();
    }
    if (::write(fds[1], " 4\n5 6\n", 7) != 7) ADD_FAILURE() << "write to the pipe failed";
    ::close(fds[1]);
  });
  ColumnData d;
  std::string error;
  const bool ok = pfit::read_columns("/dev/fd/" + std::to_string(fds[0]), Columns{}, d, error);
  reader_done = true;
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(d.x, (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(d.y, (std::vector<double>{2, 4, 6}));
}

TEST(ColumnReader, ReadsAHundredThousandPoints) {
  constexpr int kPoints = 100'000;
  std::string text = "x y e\n";
  for (int i = 0; i < kPoints; ++i) {
    text +=
        std::to_string(i) + " " + std::to_string(i) + ".25 0." + std::to_string(1 + i % 9) + "\n";
  }
  testing_support::TempDir dir;
  dir.write("big.txt", text);
  ColumnData d;
  std::string error;
  ASSERT_TRUE(pfit::read_columns((dir.path() / "big.txt").string(), Columns{}, d, error)) << error;
  ASSERT_EQ(d.x.size(), static_cast<std::size_t>(kPoints));
  ASSERT_EQ(d.e.size(), static_cast<std::size_t>(kPoints));
  for (const int i : {0, 1, 65'537, kPoints - 1}) {
    const auto k = static_cast<std::size_t>(i);
    EXPECT_EQ(d.x[k], i);
    EXPECT_EQ(d.y[k], i + 0.25);
    EXPECT_EQ(d.e[k], (1 + i % 9) / 10.0);
  }
  EXPECT_TRUE(d.have_errors);
}

// A reference data file read with -c 2,1 gives exactly its observations: 250 of them, the first
// and the last as printed.
TEST(ColumnReader, ReferenceDataFileGivesItsObservations) {
  ColumnData d;
  std::string error;
  ASSERT_TRUE(
      pfit::read_columns(VELMOR_TEST_DATA "/nist/Gauss2.dat", Columns{2, 1, 0, true}, d, error))
      << error;
  ASSERT_EQ(d.x.size(), 250u);
  EXPECT_EQ(d.x.front(), 1.0);
  EXPECT_EQ(d.y.front(), 97.58776);
  EXPECT_EQ(d.x.back(), 250.0);
  EXPECT_EQ(d.y.back(), 4.875312);
  EXPECT_EQ(d.nonfinite + d.short_lines + d.bad_lines, 0);
  EXPECT_FALSE(d.have_errors);
}

TEST(ColumnReader, BinningAveragesNeighbours) {
  ColumnData d;
  d.x = {1, 2, 3, 4, 5, 6, 7};
  d.y = {10, 20, 30, 40, 50, 60, 70};
  d.e = {3, 4, 1, 1, 1, 1, 2};
  pfit::bin_points(d, 3);
  EXPECT_EQ(d.x, (std::vector<double>{2, 5, 7}));
  EXPECT_EQ(d.y, (std::vector<double>{20, 50, 70}));
  // sqrt(9 + 16 + 1)/3, sqrt(3)/3, and the last group of one point keeps its error.
  ASSERT_EQ(d.e.size(), 3u);
  EXPECT_DOUBLE_EQ(d.e[0], std::sqrt(26.0) / 3.0);
  EXPECT_DOUBLE_EQ(d.e[1], std::sqrt(3.0) / 3.0);
  EXPECT_DOUBLE_EQ(d.e[2], 2.0);
}

}  // namespace
