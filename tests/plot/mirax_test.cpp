// The data plotter run as a program: arguments, reading the data file, refusals and degenerate
// data, on the null device (no window needed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/plot/plot_fixtures.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kUsage = "  plot data : usage mirax filename ymin ymax xmin xmax\n";
constexpr const char* kStop66 = "STOP 66 statement executed\n";

class Mirax : public ::testing::Test {
 protected:
  testing_support::RunResult run(const std::vector<std::string>& args,
                                 const std::string& device = "/NULL",
                                 const testing_support::RunLimits& limits = {},
                                 const std::map<std::string, std::string>& extra_env = {}) {
    std::map<std::string, std::string> env{{"PGPLOT_ZOR_DEV_1", device}};
    env.insert(extra_env.begin(), extra_env.end());
    // Sanitizer settings of the suite reach the program too.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    return testing_support::run_program(MIRAX_BIN, args, "", env, dir.path(), limits);
  }
  testing_support::TempDir dir;
};

TEST_F(Mirax, UsageErrors) {
  for (const auto& args :
       {std::vector<std::string>{}, std::vector<std::string>{"a", "1", "2", "3", "4", "5", "6"}}) {
    SCOPED_TRACE(args.size());
    const auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Mirax, PlotsAFileWithTheExtraArgumentsIgnored) {
  dir.write("three.dat", "1 2 0.5\n2 4 0.5\n3 3 1\n");
  for (const auto& args : {std::vector<std::string>{"three.dat"},
                           std::vector<std::string>{"three.dat", "0", "10", "-5", "5"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  3 lines have been read in\n %PGPLOT,  Closing file pgplot\n");
    EXPECT_EQ(r.err, "");
  }
  const auto r = run({"three.dat"}, "three.ps/CPS");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("three.ps").rfind("%!PS", 0), 0u);
}

// The plot takes the first hundred complete points; a file holding more says so once on the error
// stream, with the count of the points it holds (read on up to a line that does not hold numbers,
// and only up to a bound).
TEST_F(Mirax, CountsCompletePointsUpToAHundred) {
  auto points = [](int n) {
    std::string lines;
    for (int i = 1; i <= n; ++i) lines += std::to_string(i) + " " + std::to_string(i % 7) + " 1\n";
    return lines;
  };
  dir.write("long.dat", points(150));
  dir.write("hundred.dat", points(100) + "\n\n");
  dir.write("junk_after.dat", points(101) + "not a number\n" + points(20));
  dir.write("huge.dat", points(100005));
  dir.write("short.dat", "1 2 3\n4 5 6\n7 8\n");
  // A point may run over several lines; values after the third on a line are skipped.
  dir.write("spread.dat", "1 2\n\n3\n4, 5, 6, 99 junk\n7 8 9\n");
  struct {
    const char* file;
    const char* count;
    const char* warning;
  } const cases[] = {
      {"long.dat",
       "100 lines have been read in",
       " mirax: the file holds 150 points; only the first 100 are plotted\n"},
      {"hundred.dat", "100 lines have been read in", ""},
      {"junk_after.dat",
       "100 lines have been read in",
       " mirax: the file holds 101 points; only the first 100 are plotted\n"},
      {"huge.dat",
       "100 lines have been read in",
       " mirax: the file holds at least 100000 points; only the first 100 are plotted\n"},
      {"short.dat", "  2 lines have been read in", ""},
      {"spread.dat", "  3 lines have been read in", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto r = run({c.file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.count);
    EXPECT_EQ(r.err, c.warning);
  }
}

TEST_F(Mirax, UnreadableFilesEndWithAMessageAndNoFile) {
  std::filesystem::create_directory(dir.path() / "adir");
  for (const char* name : {"missing.dat", "adir"}) {
    SCOPED_TRACE(name);
    const auto r = run({name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(dir.exists("missing.dat"));
}

// A name longer than the 100-character field is refused whole, also when its first 100
// characters name a file that exists.
TEST_F(Mirax, LongNamesAreRefusedNotCut) {
  const std::string name100(100, 'p');
  dir.write(name100, "1 2 0.5\n2 4 0.5\n3 3 1\n");
  EXPECT_EQ(run({name100}).status, 0) << "a name of 100 characters is used";
  for (const std::string& name : {name100 + "xy", std::string(300, 'q')}) {
    SCOPED_TRACE(name.size());
    const auto r = run({name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, " mirax: data file name longer than 100 characters\n");
  }
}

// Work the user asked for that is lost on the way makes the status 1: a hardcopy file cut short
// by a full disk, a print command that fails, console output that cannot be written.
TEST_F(Mirax, LostWorkEndsWithStatusOne) {
  dir.write("three.dat", "1 2 0.5\n2 4 0.5\n3 3 1\n");
  testing_support::RunLimits full_disk;
  full_disk.file_size_bytes = 2000;
  auto r = run({"three.dat"}, "three.ps/CPS", full_disk);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(" %PGPLOT,  Hardcopy file three.ps is empty or incomplete\n"),
            std::string::npos)
      << r.out;

  r = run({"three.dat"}, "three.ps/CPS", {}, {{"PGPLOT_ZOR_PRINT_CMD", "false"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(" %PGPLOT,  Printing three.ps\n %PGPLOT,  Print command failed, status 1\n"),
            std::string::npos)
      << r.out;

  r = run({"three.dat"}, "three.ps/CPS", {}, {{"PGPLOT_ZOR_PRINT_CMD", "true"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  testing_support::RunLimits no_console;
  no_console.stdout_file = "/dev/full";
  r = run({"three.dat"}, "/NULL", no_console);
  EXPECT_EQ(r.status, 1) << r.err;
}

// Files that never end a line, read as a file or through a FIFO, end with the usual message
// instead of growing without bound; a FIFO with data in it is read like a file.
TEST_F(Mirax, EndlessInputIsBounded) {
  testing_support::RunLimits limits;
  limits.timeout_seconds = 30;
  limits.memory_mib = testing_support::sanitizer_build() ? 600 : 300;
  auto r = run({"/dev/zero"}, "/NULL", limits);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.memory_exceeded);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, " mirax: line 1 of /dev/zero does not hold numbers\n");

  dir.write("three.dat", "1 2 0.5\n2 4 0.5\n3 3 1\n");
  struct Feed {
    const char* name;
    const char* writer;  // shell command whose output goes into the FIFO
    int status;
    const char* out;
  } const feeds[] = {
      {"zeros without end", "cat /dev/zero", 1, ""},
      {"three points",
       "cat three.dat",
       0,
       "  3 lines have been read in\n %PGPLOT,  Closing file pgplot\n"},
  };
  for (const Feed& f : feeds) {
    SCOPED_TRACE(f.name);
    // A FIFO of its own for each writer; the writer is bounded in time too, should mirax never
    // open the FIFO.
    const std::string fifo = std::string("pipe") + std::to_string(&f - feeds);
    ASSERT_EQ(mkfifo((dir.path() / fifo).c_str(), 0600), 0);
    const std::string script = std::string("(timeout 20 sh -c '") + f.writer + " > " + fifo +
                               "' >/dev/null 2>&1 &); exec \"$0\" " + fifo;
    std::map<std::string, std::string> env{{"PGPLOT_ZOR_DEV_1", "/NULL"}};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    r = testing_support::run_program(
        "/bin/sh", {"-c", script, MIRAX_BIN}, "", env, dir.path(), limits);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.memory_exceeded);
    EXPECT_EQ(r.status, f.status) << r.err;
    EXPECT_EQ(r.out, f.out);
  }
}

TEST_F(Mirax, ALineWithoutNumbersIsNamed) {
  dir.write("bad.dat", "1 2 0.5\n2 4 0.5\n\n3 three 1\n4 5 6\n");
  const auto r = run({"bad.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 4 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bad.dat"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Mirax, DegenerateDataStopWithTheDiagnostic) {
  struct {
    const char* name;
    const char* content;
    const char* record;
  } const cases[] = {
      {"empty",
       "",
       "          SMI =  0.10000E+21     SMA = -0.10000E+21          DIMENSION =  0.80000E+03"},
      {"one point",
       "1 2 3\n",
       "          SMI =  0.10000E+01     SMA =  0.10000E+01          DIMENSION =  0.80000E+03"},
      {"all x equal",
       "2 1 1\n2 5 1\n",
       "          SMI =  0.20000E+01     SMA =  0.20000E+01          DIMENSION =  0.80000E+03"},
      {"all y equal",
       "1 4 1\n2 4 1\n",
       "          SMI =  0.40000E+01     SMA =  0.40000E+01          DIMENSION =  0.50000E+03"},
      {"all NaN",
       "nan nan 1\nnan nan 1\n",
       "          SMI =  0.10000E+21     SMA = -0.10000E+21          DIMENSION =  0.80000E+03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("d.dat", c.content);
    const auto r = run({"d.dat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("\n\n\n\n") + c.record + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, kStop66);
  }
}

TEST_F(Mirax, OddValuesNeitherCrashNorHang) {
  struct {
    const char* name;
    const char* content;
  } const cases[] = {
      {"some NaN", "1 2 1\nnan 3 1\n2 nan 1\n3 4 nan\n4 5 1\n"},
      {"huge", "-3e38 -3e38 1e38\n3e38 3e38 1e38\n0 0 3e38\n"},
      {"tiny", "1e-38 1e-38 1e-39\n2e-38 3e-38 1e-45\n1e-45 0 0\n"},
      {"close together", "1 1 1\n1.0000001 1.0000001 1\n"},
      {"negative errors", "1 2 -1\n2 3 -0.5\n3 1 -2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("odd.dat", c.content);
    for (const char* device : {"/NULL", "odd.ps/CPS"}) {
      const auto r = run({"odd.dat"}, device);
      EXPECT_EQ(r.status, 0) << device << "\n" << r.out << r.err;
    }
    EXPECT_EQ(dir.read("odd.ps").rfind("%!PS", 0), 0u);
  }
}

TEST_F(Mirax, InfiniteValuesAreImpossibleLimits) {
  struct {
    const char* name;
    const char* content;
  } const cases[] = {
      {"infinite x", "1 2 1\ninf 3 1\n2 4 1\n"},
      {"minus infinite y", "1 2 1\n2 -inf 1\n3 4 1\n"},
      {"a value beyond the float range", "1 2 1\n2 1e39 1\n3 4 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("inf.dat", c.content);
    const auto r = run({"inf.dat"}, "/NULL");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("SMI ="), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "STOP 66 statement executed\n");
  }
}

TEST_F(Mirax, NoScreenDeviceStops) {
  dir.write("three.dat", "1 2 0.5\n2 4 0.5\n3 3 1\n");
  const auto r = run({"three.dat"}, "/JPEG");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "  3 lines have been read in\n %PGPLOT, invalid PGPLOT_ZOR_DEV_1  /JPEG\n");
  EXPECT_EQ(r.err, "STOP no screen device PGPLOT_ZOR_DEV_1 statement executed\n");
}

TEST_F(Mirax, DefaultScreenWithoutADisplayStopsAtOnce) {
  // The window program cannot open its window: the library says why on the error stream, after
  // the launcher's note that PGPLOT_DIR is not set, and the unit is refused. The stop is followed
  // by the way to run without a display.
  dir.write("three.dat", "1 2 0.5\n2 4 0.5\n3 3 1\n");
  std::filesystem::create_directory(dir.path() / "run");
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", (dir.path() / "run").string()}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  const auto r = testing_support::run_program(MIRAX_BIN, {"three.dat"}, "", env, dir.path(), 60);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "  3 lines have been read in\n %PGPLOT, invalid PGPLOT_ZOR_DEV_1  /GW\n");
  EXPECT_EQ(r.err.rfind("PGPLOT_DIR not set in Environment %giza - ERROR - ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Connection to the X server could not be made\n"), std::string::npos)
      << r.err;
  const std::string stop =
      "STOP no screen device PGPLOT_ZOR_DEV_1 statement executed\n"
      "No display: set PGPLOT_ZOR_DEV_1=/NULL to run without screen plots, or a file device such "
      "as PGPLOT_ZOR_DEV_1=/PDF (plots in pgplot.pdf)\n";
  EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), stop.size())), stop);
}

}  // namespace
