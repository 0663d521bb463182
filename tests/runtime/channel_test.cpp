// Channels and files the programs rely on: bounded lines (a read error in a file, cut on the
// console), what open_file refuses, exclusive new files, the console's open line and line
// reader, files held while written, the locked counter file and the exit status facility.
#include "runtime/channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "runtime/counter_file.h"
#include "runtime/exit_status.h"
#include "runtime/interrupt.h"
#include "runtime/layout.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using runtime::kMaxConsoleRun;
using runtime::kMaxRecord;
using runtime::LineStatus;
using runtime::ReadStatus;
using testing_support::TempDir;

// Ends the test binary instead of letting a read or an open that waits for ever hold up the
// suite (a FIFO with no other end).
class Alarm {
 public:
  explicit Alarm(unsigned seconds) { alarm(seconds); }
  ~Alarm() { alarm(0); }
};

struct Got {
  LineStatus status;
  std::size_t size;
  char first;
};

std::vector<Got> read_all(runtime::Channel& ch, int at_most = 6) {
  std::vector<Got> got;
  std::string line;
  for (int k = 0; k < at_most; ++k) {
    const LineStatus s = ch.read_line(line);
    got.push_back({s, line.size(), line.empty() ? '\0' : line.front()});
    if (s != LineStatus::kOk) break;
  }
  return got;
}

// A file line beyond the limit is a read error of the file, and nothing after it is read; the
// console cuts such a line and skips the rest of it; a console line that never ends is the end of
// input.
TEST(ChannelLines, LongLinesAreBounded) {
  const std::string at_limit(kMaxRecord, 'a');
  const std::string over(kMaxRecord + 1, 'b');
  struct Case {
    const char* name;
    std::string content;
    bool console;
    std::vector<LineStatus> statuses;
    std::vector<std::size_t> sizes;
    std::size_t lines_read;
  };
  const Case cases[] = {
      {"file: a line at the limit",
       "x\n" + at_limit + "\ny\n",
       false,
       {LineStatus::kOk, LineStatus::kOk, LineStatus::kOk, LineStatus::kEnd},
       {1, kMaxRecord, 1, 0},
       3},
      {"file: a line over the limit stops the file",
       "x\n" + over + "\ny\n",
       false,
       {LineStatus::kOk, LineStatus::kError},
       {1, 0},
       2},
      {"file: no line end at all",
       std::string(3 * kMaxRecord, '\0'),
       false,
       {LineStatus::kError},
       {0},
       1},
      {"console: cut, rest skipped",
       "x\n" + over + "\ny\n",
       true,
       {LineStatus::kOk, LineStatus::kOk, LineStatus::kOk, LineStatus::kEnd},
       {1, kMaxRecord, 1, 0},
       3},
      {"console: a line that never ends is the end of input",
       std::string(kMaxConsoleRun + 10, '\0') + "\nE\n",
       true,
       {LineStatus::kOk, LineStatus::kEnd},
       {kMaxRecord, 0},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("f.txt", c.content);
    runtime::Channel ch;
    std::FILE* attached = nullptr;
    if (c.console) {
      attached = std::fopen("f.txt", "r");
      ASSERT_NE(attached, nullptr);
      ch.attach(attached);
    } else {
      ASSERT_TRUE(ch.open_file("f.txt", "r"));
    }
    const std::vector<Got> got = read_all(ch);
    ASSERT_EQ(got.size(), c.statuses.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].status, c.statuses[k]) << k;
      EXPECT_EQ(got[k].size, c.sizes[k]) << k;
    }
    EXPECT_EQ(ch.lines_read(), c.lines_read);
    // The error or the end stays.
    std::string line;
    EXPECT_EQ(ch.read_line(line), c.statuses.back());
    ch.close();
    if (attached != nullptr) std::fclose(attached);
  }
}

// Sources (console input in tests) cut like the console.
TEST(ChannelLines, SourceLinesAreCutLikeTheConsole) {
  runtime::Channel ch;
  ch.attach_source(std::string(kMaxRecord + 5, 'z') + "\nnext\n");
  std::string line;
  ASSERT_EQ(ch.read_line(line), LineStatus::kOk);
  EXPECT_EQ(line.size(), kMaxRecord);
  ASSERT_EQ(ch.read_line(line), LineStatus::kOk);
  EXPECT_EQ(line, "next");
}

// The reads of the layout module report a line the channel could not read as an error, not as
// the end of the file.
TEST(ChannelLines, ReadsReportAnOverLongLineAsAnError) {
  TempDir dir;
  dir.write("long.txt", "title\n" + std::string(kMaxRecord + 1, '1') + "\n");
  runtime::Channel ch;
  ASSERT_TRUE(ch.open_file("long.txt", "r"));
  float a = 0;
  const runtime::Target t[] = {&a};
  std::size_t consumed = 9;
  EXPECT_EQ(runtime::read_layout(ch, "(1X)", {}), ReadStatus::kOk);
  EXPECT_EQ(runtime::read_list(ch, t, consumed), ReadStatus::kError);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(runtime::read_layout(ch, "(F5.0)", t), ReadStatus::kError);
}

TEST(ChannelOpen, DirectoriesAndNonPlainFilesAreRefused) {
  Alarm guard(20);
  TempDir dir;
  dir.write("plain", "1\n");
  fs::create_directory(dir.path() / "adir");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "plain", dir.path() / "link");
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  struct Case {
    const char* name;
    const char* mode;
    bool regular_only;
    bool opens;
  };
  const Case cases[] = {
      {"plain", "r", true, true},
      // A file kept for the program itself is never opened through a link, even to a plain
      // file, nor is a dangling link's target created; data files may be links.
      {"link", "r", true, false},
      {"link", "a+", true, false},
      {"link", "w", true, false},
      {"dangling", "a+", true, false},
      {"dangling", "w", true, false},
      {"link", "r", false, true},
      {"adir", "r", false, false},
      {"adir", "r", true, false},
      {"zero", "r", true, false},
      {"zero", "w", true, false},
      {"fifo", "r", true, false},
      {"fifo", "w", true, false},
      {"fifo", "a+", true, false},
      {"zero", "r", false, true},
  };
  for (const Case& c : cases) {
    runtime::Channel ch;
    EXPECT_EQ(ch.open_file(c.name, c.mode, c.regular_only), c.opens)
        << c.name << " " << c.mode << " " << c.regular_only;
  }
  EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo"));
  EXPECT_EQ(dir.read("plain"), "1\n") << "a refused open changes nothing";
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// A FIFO read as data waits for its writer, as cat does, and reads what it writes; an interrupt
// request ends the wait instead, and is taken.
TEST(ChannelOpen, FifoWaitsForItsWriterUnlessInterrupted) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    FILE* f = std::fopen("fifo", "w");  // waits for the reader
    if (f == nullptr) _exit(1);
    std::fputs("1 2 3\n", f);
    _exit(std::fclose(f) == 0 ? 0 : 1);
  }
  runtime::Channel ch;
  ASSERT_TRUE(ch.open_file("fifo", "r"));
  std::string line;
  EXPECT_EQ(ch.read_line(line), runtime::LineStatus::kOk);
  EXPECT_EQ(line, "1 2 3");
  EXPECT_EQ(ch.read_line(line), runtime::LineStatus::kEnd);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(status, 0);

  runtime::request_interrupt();
  EXPECT_FALSE(ch.open_file("fifo", "r")) << "no one writes it";
  EXPECT_FALSE(runtime::interrupt_pending());
}

TEST(ChannelOpen, UniqueFilesAreNewAndNeverFollowALink) {
  TempDir dir;
  dir.write("victim", "keep\n");
  const mode_t mask = umask(022);
  std::set<std::string> names;
  for (int k = 0; k < 3; ++k) {
    runtime::Channel ch;
    std::string name;
    ASSERT_TRUE(ch.create_unique("krel.ffn", name));
    EXPECT_EQ(name.rfind("krel.ffn.", 0), 0u) << name;
    ch.put("new\n");
    EXPECT_TRUE(ch.close());
    EXPECT_EQ(dir.read(name), "new\n");
    struct stat st {};
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    names.insert(name);
  }
  umask(mask);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(dir.read("victim"), "keep\n");
  runtime::Channel ch;
  std::string name;
  EXPECT_FALSE(ch.create_unique("no/such/dir/krel.ffn", name));
}

std::int32_t plus_one(bool read, std::int32_t old) { return read ? old + 1 : -1; }

// A file whose writes fail midway (a full disk, a file-size limit) says so, however the
// stream buffers it: short lines that each fit the buffer fail only when the buffer is written
// out, which the stream reports through its error indicator alone.
TEST(ChannelWrite, AWriteThatFailsInTheStreamIsReported) {
  struct Case {
    const char* name;
    bool line_buffered;
    bool flush_each_line;
    std::size_t lines;
  };
  const Case cases[] = {
      {"line buffered, short lines", true, false, 400},
      {"fully buffered, flushed after each line", false, true, 400},
      {"fully buffered, only closed", false, false, 400},
      {"fully buffered, more than a buffer", false, false, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    runtime::Channel ch;
    bool closed = true;
    bool failed_before_close = false;
    {
      testing_support::FileSizeLimit limit(8192);
      ASSERT_TRUE(ch.open_file((dir.path() / "out.lis").string(), "w"));
      if (c.line_buffered) ch.set_line_buffered();
      for (std::size_t k = 0; k < c.lines; ++k) {
        ch.put(" a listing line of about forty bytes, k=" + std::to_string(k) + "\n");
        if (c.flush_each_line) ch.flush();
      }
      ch.flush();
      failed_before_close = ch.failed();
      closed = ch.close();
    }
    EXPECT_TRUE(failed_before_close);
    EXPECT_FALSE(closed);
  }
  // Nothing failing: nothing reported.
  TempDir dir;
  runtime::Channel ch;
  ASSERT_TRUE(ch.open_file((dir.path() / "out.lis").string(), "w"));
  ch.set_line_buffered();
  for (int k = 0; k < 400; ++k) ch.put(" a listing line\n");
  ch.flush();
  EXPECT_FALSE(ch.failed());
  EXPECT_TRUE(ch.close());
}

TEST(CounterFile, ReadAddWriteBack) {
  struct Case {
    const char* name;
    bool exists;
    std::string content;
    std::int32_t number;
  };
  const Case cases[] = {
      {"no file", false, "", -1},
      {"a number", true, "    41\n", 42},
      {"a negative number goes to the rule", true, "    -5\n", -4},
      {"only the first record", true, "     7\n    99\n", 8},
      {"empty", true, "", -1},
      {"not a number", true, "hello\n", -1},
      {"a record too long to be one", true, std::string(kMaxRecord + 9, '1'), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.exists) dir.write("sequ.seq", c.content);
    std::int32_t number = 0;
    EXPECT_TRUE(runtime::take_running_number("sequ.seq", plus_one, number));
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(dir.read("sequ.seq"), runtime::format_layout_args("(1X,I5)", c.number));
  }
}

TEST(CounterFile, NonPlainFilesAreNeitherReadNorWritten) {
  Alarm guard(20);
  TempDir dir;
  fs::create_directory(dir.path() / "adir");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink("/dev/full", dir.path() / "full");
  for (const char* name : {"adir", "fifo", "zero", "full"}) {
    std::int32_t number = 0;
    EXPECT_FALSE(runtime::take_running_number(name, plus_one, number)) << name;
    EXPECT_EQ(number, -1) << name;
  }
  EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "adir"));
}

std::int32_t wrap_at_1000(bool read, std::int32_t old) { return read ? (old + 1) % 1000 : 1; }

// Processes taking numbers at the same time never get the same one, and none is lost.
TEST(CounterFile, ProcessesTakingNumbersTogetherGetDistinctNumbers) {
  TempDir dir;
  constexpr int kProcesses = 8;
  constexpr int kEach = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::FILE* out = std::fopen(("taken" + std::to_string(p)).c_str(), "w");
      for (int k = 0; k < kEach; ++k) {
        std::int32_t number = 0;
        if (!runtime::take_running_number("sequ.seq", wrap_at_1000, number)) _exit(2);
        std::fprintf(out, "%d\n", number);
      }
      std::fclose(out);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::multiset<int> taken;
  for (int p = 0; p < kProcesses; ++p) {
    std::FILE* in = std::fopen(("taken" + std::to_string(p)).c_str(), "r");
    ASSERT_NE(in, nullptr);
    int n = 0;
    while (std::fscanf(in, "%d", &n) == 1) taken.insert(n);
    std::fclose(in);
  }
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_EQ(std::set<int>(taken.begin(), taken.end()).size(), taken.size()) << "a number twice";
  EXPECT_EQ(*taken.begin(), 1);
  EXPECT_EQ(*taken.rbegin(), kProcesses * kEach);
  EXPECT_EQ(dir.read("sequ.seq"), "   320\n");
}

// An attached output stream keeps the text since its last line end, which the line editor
// shows as its prompt; a file channel keeps none.
TEST(ConsoleStream, OpenLineIsTheTextSinceTheLastLineEnd) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  runtime::Channel out;
  out.attach(f);
  struct {
    const char* put;
    const char* open;
  } const steps[] = {
      {" TYPE HELP\n krel>", " krel>"},
      {" more", " krel> more"},
      {"\n", ""},
      {"a\nb\nc", "c"},
  };
  for (const auto& s : steps) {
    out.put(s.put);
    EXPECT_EQ(out.open_line(), s.open) << s.put;
  }
  out.line_ended();
  EXPECT_EQ(out.open_line(), "");
  out.put(std::string(runtime::kMaxOpenLine + 10, 'x') + "yz");
  EXPECT_EQ(out.open_line().size(), runtime::kMaxOpenLine);
  EXPECT_EQ(out.open_line().substr(runtime::kMaxOpenLine - 2), "yz") << "the last characters";
  out.close();
  std::fclose(f);

  TempDir dir;
  runtime::Channel file;
  ASSERT_TRUE(file.open_file("f.txt", "w"));
  file.put(" open");
  EXPECT_EQ(file.open_line(), "");
}

// A line reader stands in for the stream: its lines are bounded like the console's, its end of
// input stays, and attaching the stream again gives the stream back its own reading.
std::vector<std::string> g_reader_lines;
int g_reader_calls = 0;
LineStatus scripted_reader(std::string& line) {
  ++g_reader_calls;
  if (g_reader_calls > static_cast<int>(g_reader_lines.size())) return LineStatus::kEnd;
  line = g_reader_lines[static_cast<std::size_t>(g_reader_calls - 1)];
  return LineStatus::kOk;
}

TEST(ConsoleStream, LineReaderStandsInForTheStream) {
  TempDir dir;
  dir.write("in.txt", "from the stream\n");
  std::FILE* f = std::fopen("in.txt", "r");
  ASSERT_NE(f, nullptr);
  runtime::Channel in;
  in.attach(f);
  g_reader_lines = {"typed", std::string(kMaxRecord + 5, 'k')};
  g_reader_calls = 0;
  in.set_line_reader(scripted_reader);
  std::string line;
  EXPECT_EQ(in.read_line(line), LineStatus::kOk);
  EXPECT_EQ(line, "typed");
  EXPECT_EQ(in.read_line(line), LineStatus::kOk);
  EXPECT_EQ(line.size(), kMaxRecord);
  EXPECT_EQ(in.read_line(line), LineStatus::kEnd);
  EXPECT_EQ(in.read_line(line), LineStatus::kEnd);
  EXPECT_EQ(g_reader_calls, 3) << "the end stays without asking the reader again";
  EXPECT_EQ(in.lines_read(), 2u);
  in.attach(f);
  EXPECT_EQ(in.read_line(line), LineStatus::kOk);
  EXPECT_EQ(line, "from the stream");
  in.close();
  std::fclose(f);
}

// Files held while they are written are removed by remove_held_files (what a signal ending the
// program does); a released one stays; a full table or an impossible name holds nothing.
TEST(HeldFiles, RemovedUntilReleased) {
  TempDir dir;
  dir.write("temp", "half");
  dir.write("done", "whole");
  const int temp = runtime::hold_file("temp");
  const int done = runtime::hold_file("done");
  ASSERT_GE(temp, 0);
  ASSERT_GE(done, 0);
  runtime::release_file(done);
  runtime::remove_held_files();
  EXPECT_FALSE(dir.exists("temp"));
  EXPECT_TRUE(dir.exists("done"));
  runtime::release_file(temp);

  EXPECT_EQ(runtime::hold_file(""), -1);
  EXPECT_EQ(runtime::hold_file(std::string(5000, 'n')), -1);
  std::vector<int> slots;
  for (int slot = runtime::hold_file("x"); slot >= 0; slot = runtime::hold_file("x")) {
    slots.push_back(slot);
  }
  EXPECT_GE(slots.size(), 4u) << "room for the files one run writes at a time";
  for (const int slot : slots) runtime::release_file(slot);
  runtime::release_file(-1);  // nothing held: nothing happens
  const int again = runtime::hold_file("x");
  EXPECT_GE(again, 0) << "released slots are taken again";
  runtime::release_file(again);
}

TEST(ExitStatus, LostWorkEndsWithOne) {
  runtime::reset_lost_work();
  EXPECT_EQ(runtime::end_status(), 0);
  runtime::note_lost_work();
  EXPECT_TRUE(runtime::lost_work());
  EXPECT_EQ(runtime::end_status(), 1);
  runtime::reset_lost_work();
  EXPECT_EQ(runtime::end_status(), 0);
}

}  // namespace
