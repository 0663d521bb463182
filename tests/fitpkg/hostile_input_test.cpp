// krel run as a child under a time and memory limit, against the inputs of a hostile or unlucky
// user: endless input, files in its own directory that are devices, FIFOs or links, a full disk,
// failing print commands, a closed console, and many runs started together in one directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RunLimits;
using testing_support::RunResult;

constexpr const char* kEnd =
    " krel> DO YOU WISH TO SAVE THE CURRENT PARAMETER VALUES (Y/N)[N] : \n";

// A time limit and a memory cap that a program reading without bound would break.
RunLimits bounded() {
  RunLimits limits;
  limits.timeout_seconds = 60;
  limits.memory_mib = testing_support::sanitizer_build() ? 600 : 300;
  return limits;
}

class HostileInput : public ::testing::Test {
 protected:
  // The screen unit on the null device, the hardcopy unit on its default (PostScript).
  std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env{{"TZ", "UTC"}, {"PGPLOT_ZOR_DEV_1", "/NULL"}};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
  RunResult krel(const std::string& input,
                 const RunLimits& limits = bounded(),
                 const std::map<std::string, std::string>& env = {}) const {
    return testing_support::run_program(KREL_BIN, {}, input, environment(env), dir.path(), limits);
  }
  // krel with a writer feeding the FIFO `fifo` from a shell command in the background (bounded
  // in time too, should krel never open it).
  RunResult krel_with_feeder(const std::string& feeder,
                             const std::string& fifo,
                             const std::string& input) const {
    const std::string script =
        "(timeout 30 sh -c '" + feeder + " > " + fifo + "' >/dev/null 2>&1 &); exec \"$0\"";
    return testing_support::run_program(
        "/bin/sh", {"-c", script, KREL_BIN}, input, environment(), dir.path(), bounded());
  }
  bool contains(const RunResult& r, const std::string& text) const {
    return r.out.find(text) != std::string::npos;
  }
  testing_support::TempDir dir;
};

// Endless input on the console or in a data file ends in the usual way, in small memory.
TEST_F(HostileInput, EndlessInputIsBounded) {
  RunLimits from_zero = bounded();
  from_zero.stdin_file = "/dev/zero";
  RunResult r = krel("", from_zero);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.memory_exceeded);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r, " krel> COMMAND NOT KNOWN - TYPE H<RETURN> FOR HELP\n")) << r.out;
  EXPECT_TRUE(contains(r, kEnd)) << r.out;

  r = krel("R\n/dev/zero\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.memory_exceeded);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r,
                       " CANNOT READ FILE /dev/zero\n LINE 1 IS LONGER THAN 65536 CHARACTERS\n"
                       "  0 lines have been read in\n"))
      << r.out;

  // Data piped in through a FIFO: endless zeros are a read error, numbers are read.
  ASSERT_EQ(mkfifo((dir.path() / "zeros").c_str(), 0600), 0);
  r = krel_with_feeder("cat /dev/zero", "zeros", "R\nzeros\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.memory_exceeded);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r, " CANNOT READ FILE zeros\n LINE 1 IS LONGER THAN 65536 CHARACTERS\n"))
      << r.out;

  ASSERT_EQ(mkfifo((dir.path() / "numbers").c_str(), 0600), 0);
  dir.write("data.dat", "title\n\n\n1 2 3 4 5 6 7 8 9 10\n");
  r = krel_with_feeder("cat data.dat", "numbers", "R\nnumbers\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r, "  5 lines have been read in\n")) << r.out;
}

// A first run with no display stops at start-up, as before; when the screen unit was left at its
// default window device, one more line on the error stream says how to run without a display. A
// device the user chose gets no such advice.
TEST_F(HostileInput, FirstRunWithoutADisplayTellsHowToRunWithoutOne) {
  const std::string stop = "STOP FAILED TO OPEN PLOTTING ON ZOR_DEV_1 statement executed\n";
  const std::string advice =
      "No display: set PGPLOT_ZOR_DEV_1=/NULL to run without screen plots, or a file device such "
      "as PGPLOT_ZOR_DEV_1=/PDF (plots in pgplot.pdf)\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool advised;
  } const cases[] = {
      {"default device, DISPLAY unset", {}, true},
      {"default device, DISPLAY blank", {{"DISPLAY", " "}}, true},
      {"blank device variable", {{"PGPLOT_ZOR_DEV_1", " "}}, true},
      {"the user's window device", {{"PGPLOT_ZOR_DEV_1", "/XW"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir fresh;
    fs::create_directory(fresh.path() / "run");
    fs::permissions(fresh.path() / "run", fs::perms::owner_all);
    std::map<std::string, std::string> env = environment(c.env);
    if (c.env.count("PGPLOT_ZOR_DEV_1") == 0) env.erase("PGPLOT_ZOR_DEV_1");
    env["XDG_RUNTIME_DIR"] = (fresh.path() / "run").string();
    const RunResult r =
        testing_support::run_program(KREL_BIN, {}, "E\n", env, fresh.path(), bounded());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    const std::string tail = stop + (c.advised ? advice : "");
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  }
}

// The save file and the counter file are used only when they are plain files: as a device, a
// FIFO or a link to one they are treated as unreadable, and the run goes as in an empty
// directory (a save then puts a plain file in the save file's place).
TEST_F(HostileInput, OwnFilesThatAreNotPlainFiles) {
  struct Case {
    const char* file;
    const char* kind;
  } const cases[] = {
      {"krel.ffn", "/dev/zero"},
      {"krel.ffn", "/dev/full"},
      {"krel.ffn", "fifo"},
      {"sequ.seq", "/dev/zero"},
      {"sequ.seq", "/dev/full"},
      {"sequ.seq", "fifo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.kind);
    testing_support::TempDir fresh;
    const fs::path place = fresh.path() / c.file;
    if (std::string(c.kind) == "fifo") {
      ASSERT_EQ(mkfifo(place.c_str(), 0600), 0);
    } else {
      fs::create_symlink(c.kind, place);
    }
    const RunResult r =
        testing_support::run_program(KREL_BIN, {}, "S\n", environment(), fresh.path(), bounded());
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.memory_exceeded);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.rfind(" krel               version  2.0\n", 0) == 0) << r.out;
    EXPECT_TRUE(contains(r, std::string(kEnd) + " %PGPLOT,  Closing file krel001.ps\n")) << r.out;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fresh.path() / "krel.ffn")));
    EXPECT_EQ(fresh.read("krel.ffn").rfind("krel V 2.0 using VELMOR V 6.6", 0), 0u);
  }
}

// In a directory shared with other users, a link planted under a name a run writes (the counter
// file, the hardcopy file, the save file read at start-up) is never followed: the file it points
// at keeps its content, a dangling link's target is not created, and the link stays a link
// until a save replaces it with a plain file.
TEST_F(HostileInput, PlantedLinksAreNotFollowed) {
  struct Case {
    const char* name;    // the planted link
    const char* target;  // where it points, inside the directory
    bool target_exists;  // a plain file holding "precious\n"; else a dangling link
    const char* says;    // a line of the run's output
  } const cases[] = {
      {"sequ.seq", "victim", true, " %PGPLOT,  Closing file krel001.ps\n"},
      {"sequ.seq", "created", false, " %PGPLOT,  Closing file krel001.ps\n"},
      {"krel001.ps", "victim", true, " %PGPLOT, Filename is krel001.ps/CPS\n"},
      {"krel001.ps", "created", false, " %PGPLOT, Filename is krel001.ps/CPS\n"},
      {"krel.ffn", "created", false, kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.target);
    testing_support::TempDir fresh;
    if (c.target_exists) fresh.write(c.target, "precious\n");
    fs::create_symlink(c.target, fresh.path() / c.name);
    const RunResult r = testing_support::run_program(
        KREL_BIN, {}, "E\nN\n", environment(), fresh.path(), bounded());
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(contains(r, c.says)) << r.out;
    if (c.target_exists) {
      EXPECT_EQ(fresh.read(c.target), "precious\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(fresh.path() / c.target)));
    }
    EXPECT_TRUE(fs::is_symlink(fresh.path() / c.name));
  }
}

// Values that are not finite in single precision never get into the state or the save file: a
// number typed beyond the range is refused with one line and the old value kept, and limits
// from data holding an infinity come from its finite points.
TEST_F(HostileInput, NonFiniteValuesAreRefused) {
  dir.write("data.dat", "title\n\n\n2 1 inf 1 4 1 3 1 5 1\n");  // y and error pairs
  const RunResult r =
      krel("R\ndata.dat\nY 0 0\nV 3 1e39 1\nV 200 1e39\nX 0 1E99\nO 0e99 1\nV\nS\nE\nN\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r, "    YMIN =    2.000        YMAX =    5.000    \n")) << r.out;
  const std::string refused = " krel> NUMBER OUT OF RANGE - COMMAND IGNORED\n";
  std::size_t count = 0;
  for (auto at = r.out.find(refused); at != std::string::npos; at = r.out.find(refused, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 4u) << r.out;
  EXPECT_TRUE(contains(r, "ACCURACY      0.1000E-01")) << r.out;
  const std::string saved = dir.read("krel.ffn");
  EXPECT_NE(saved.find("\n    2.000       5.000     Y PLOTTING LIMITS\n"), std::string::npos)
      << saved;
  for (const char* bad : {"Inf", "NaN", "*"})
    EXPECT_EQ(saved.find(bad), std::string::npos) << saved;
}

// Work asked for and lost on the way ends the run with status 1; the dialogue itself goes on.
TEST_F(HostileInput, LostWorkEndsWithStatusOne) {
  struct Case {
    const char* name;
    const char* input;
    bool blocked_save;  // the save file cannot be replaced: a directory holding a file
    std::map<std::string, std::string> env;
    long long file_size;
    const char* stdout_file;
    const char* says;  // a line the run writes; "" when its output is not collected
    int status;
  };
  const Case cases[] = {
      {"a normal end", "E\nN\n", false, {}, -1, nullptr, " %PGPLOT,  Closing file krel001.ps\n", 0},
      {"a failed S goes on, and an end without saving is normal",
       "S\nE\nN\n",
       true,
       {},
       -1,
       nullptr,
       " CANNOT WRITE PARAMETER FILE krel.ffn\n",
       0},
      {"the save at the end fails",
       "E\nY\n",
       true,
       {},
       -1,
       nullptr,
       " CANNOT WRITE PARAMETER FILE krel.ffn\n",
       1},
      {"the hardcopy file is cut short by a full disk",
       "",
       false,
       {},
       2000,
       nullptr,
       " %PGPLOT,  Hardcopy file krel001.ps is empty or incomplete\n",
       1},
      {"the print command fails",
       "",
       false,
       {{"PGPLOT_ZOR_PRINT_CMD", "false"}},
       -1,
       nullptr,
       " %PGPLOT,  Print command failed, status 1\n",
       1},
      {"the print command is not there",
       "",
       false,
       {{"PGPLOT_ZOR_PRINT_CMD", "no-such-print-command"}},
       -1,
       nullptr,
       " %PGPLOT,  Print command failed, status 127\n",
       1},
      {"the console cannot be written", "E\nN\n", false, {}, -1, "/dev/full", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir fresh;
    if (c.blocked_save) {
      fs::create_directory(fresh.path() / "krel.ffn");
      fresh.write("krel.ffn/keep", "");
    }
    RunLimits limits = bounded();
    limits.file_size_bytes = c.file_size;
    if (c.stdout_file != nullptr) limits.stdout_file = c.stdout_file;
    const RunResult r = testing_support::run_program(
        KREL_BIN, {}, c.input, environment(c.env), fresh.path(), limits);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(contains(r, c.says)) << r.out;
  }
}

// Runs started together in one directory each take a number of their own for their hardcopy
// file, and runs saving at once leave one complete save file.
TEST_F(HostileInput, RunsStartedTogetherShareTheDirectory) {
  constexpr int kRuns = 16;
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int k = 0; k < kRuns; ++k) {
    runs.emplace_back([this, k, &results] { results[static_cast<std::size_t>(k)] = krel("S\n"); });
  }
  for (std::thread& t : runs) t.join();
  std::set<std::string> closed;
  for (const RunResult& r : results) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::size_t at = r.out.find("Closing file krel");
    ASSERT_NE(at, std::string::npos) << r.out;
    closed.insert(r.out.substr(at + 13, 10));
  }
  EXPECT_EQ(closed.size(), static_cast<std::size_t>(kRuns)) << "two runs took one number";
  for (int k = 1; k <= kRuns; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "krel%03d.ps", k);
    EXPECT_TRUE(closed.count(name) == 1) << name;
    EXPECT_EQ(dir.read(name).rfind("%!PS", 0), 0u) << name;
  }
  EXPECT_EQ(dir.read("sequ.seq"), "    16\n");
  const std::string saved = dir.read("krel.ffn");
  EXPECT_EQ(saved.rfind("krel V 2.0 using VELMOR V 6.6", 0), 0u);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 12) << saved;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kRuns + 2)) << "temporaries left behind";
}

}  // namespace
