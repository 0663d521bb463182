// pfit's fits on the fit core as a user meets them: one fit with its report and exit status,
// what it writes and refuses, and the batch with its workers, file names and failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testing_support::RunResult;
using testing_support::TempDir;
namespace fs = std::filesystem;

// The sanitizer build's options reach the child; nothing else of the environment does.
std::map<std::string, std::string> child_env() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

RunResult pfit(const std::vector<std::string>& args, const TempDir& d) {
  return testing_support::run_program(PFIT_BIN, args, "", child_env(), d.path());
}

constexpr const char* kPeak = "gauss(x,h,c,s) + a + b*x";

// 300 points on x in [-2, 2): a Gaussian on a + b x with a deterministic wobble of +-0.2 and
// errors of 0.2.
std::string peak_points(double h, double c, double s, double a, double b) {
  std::ostringstream out;
  out.precision(17);
  out << "# x y error\n";
  for (int i = 0; i < 300; ++i) {
    const double x = -2.0 + 4.0 * i / 300.0;
    const double g = (x - c) / s;
    out << x << ' ' << h * std::exp(-0.5 * g * g) + a + b * x + (i % 2 == 0 ? 0.2 : -0.2)
        << " 0.2\n";
  }
  return out.str();
}

// A Lorentzian line of half width w at c on a flat background, n points over [x0, x1], errors
// sqrt(y) as counting data have them, with a deterministic wobble of one error.
std::string line_points(double h, double c, double w, double a, double x0, double x1, int n) {
  std::ostringstream out;
  out.precision(17);
  for (int i = 0; i < n; ++i) {
    const double x = x0 + (x1 - x0) * i / (n - 1);
    const double t = (x - c) / w;
    const double y = h / (1 + t * t) + a;
    const double e = std::sqrt(y);
    out << x << ' ' << y + ((i * 7) % 3 - 1) * e << ' ' << e << '\n';
  }
  return out.str();
}

// The record of a one-shot fit printed with --results -.
nlohmann::json record_of(const RunResult& r) {
  const std::size_t at = r.out.rfind("\n{");
  return nlohmann::json::parse(r.out.substr(at == std::string::npos ? 0 : at + 1));
}

double value_of(const nlohmann::json& rec, const std::string& name, const char* field = "value") {
  for (const auto& p : rec["parameters"]) {
    if (p["name"] == name) return p[field];
  }
  ADD_FAILURE() << "no parameter " << name;
  return std::nan("");
}

// Narrow lines far from x = 0, from rough starts: a Raman line at 520 of half width 2 and a
// powder line at 43 of half width 0.15 are found as generated, within a few standard errors.
TEST(PfitFit, NarrowLinesAtLargeXFromRoughStarts) {
  struct Case {
    const char* name;
    double h, c, w, a, x0, x1;
    const char* start;
  };
  const Case cases[] = {
      {"raman", 900, 520.3, 2, 40, 490, 550, "h=900,c=520,w=2.5,a=40"},
      {"powder", 5000, 43.02, 0.15, 200, 41.5, 44.5, "h=4000,c=43,w=0.2,a=150"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    d.write("line.dat", line_points(k.h, k.c, k.w, k.a, k.x0, k.x1, 301));
    const RunResult r =
        pfit({"-m", "lorentz(x,h,c,w) + a", "-p", k.start, "--results", "-", "line.dat"}, d);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" FIT CONVERGED AFTER "), std::string::npos) << r.out;
    const nlohmann::json rec = record_of(r);
    EXPECT_EQ(rec["end"], "converged");
    const double want[] = {k.h, k.c, k.w, k.a};
    const char* names[] = {"h", "c", "w", "a"};
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(value_of(rec, names[i]), want[i], 4 * value_of(rec, names[i], "error"))
          << names[i];
    }
  }
}

// A fit whose restarts run out on falls of the sum of squares at its rounding level has
// converged as far as double precision tells: ENSO from its second published start.
TEST(PfitFit, RestartsAtRoundingLevelConfirmTheEnd) {
  TempDir d;
  const RunResult r =
      pfit({"-m",
            "b1 + b2*cos(2*pi*x/12) + b3*sin(2*pi*x/12) + b5*cos(2*pi*x/b4) + b6*sin(2*pi*x/b4) + "
            "b8*cos(2*pi*x/b7) + b9*sin(2*pi*x/b7)",
            "-p",
            "b1=10.0,b2=3.0,b3=0.5,b4=44.0,b5=-1.5,b6=0.5,b7=26.0,b8=-0.1,b9=1.5",
            "-c",
            "2,1",
            "--results",
            "-",
            VELMOR_TEST_DATA "/nist/ENSO.dat"},
           d);
  EXPECT_EQ(r.status, 0) << r.out;
  const nlohmann::json rec = record_of(r);
  EXPECT_EQ(rec["end"], "converged");
  EXPECT_NEAR(rec["sum_of_squares"].get<double>(), 788.53978668, 1e-6);
}

// The report: every parameter with enough digits that two digits of its error show, the
// figures of the fit, the error convention and the verdict.
TEST(PfitFit, ReportShowsTheFigures) {
  TempDir d;
  d.write("peak.dat", peak_points(50, 0.3, 0.5, 5, 1));
  const RunResult r = pfit({"-m", kPeak, "-p", "h=45,c=0.2,s=0.6,a=4,b=0.8", "peak.dat"}, d);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* want : {" DATA peak.dat: 300 POINTS READ, 300 IN USE",
                           " WEIGHTED BY THE ERRORS OF THE POINTS",
                           " PARAMETERS: h c s a b",
                           " POINTS IN USE 300, DEGREES OF FREEDOM 295",
                           " CHI-SQUARED ",
                           "SCALED BY THE REDUCED CHI-SQUARED",
                           " FIT CONVERGED AFTER "}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  // The centre's line: at least 7 significant digits of the value.
  std::istringstream in(r.out);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, value;
    words >> name >> value;
    if (name != "c") continue;
    found = true;
    std::string digits;
    for (const char ch : value) {
      if (std::isdigit(static_cast<unsigned char>(ch))) digits += ch;
    }
    while (!digits.empty() && digits.front() == '0') digits.erase(0, 1);
    EXPECT_GE(digits.size(), 7u) << line;
  }
  EXPECT_TRUE(found) << r.out;
}

// Exit statuses: 0 only for a converged fit; 1 for a file not read, no fit, or a fit that did not
// converge; 2 for usage errors, found before any file is read.
TEST(PfitFit, ExitStatuses) {
  TempDir d;
  d.write("peak.dat", peak_points(50, 0.3, 0.5, 5, 1));
  d.write("text.dat", "no numbers here\n");
  d.write("two.dat", "1 2\n2 3\n");
  const std::string p = "h=45,c=0.2,s=0.6,a=4,b=0.8";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // part of the error stream
  };
  const Case cases[] = {
      {{"-m", kPeak, "-p", p, "peak.dat"}, 0, ""},
      {{"-m", kPeak, "-p", p, "missing.dat"}, 1, "missing.dat"},
      {{"-m", kPeak, "-p", p, "text.dat"}, 1, "no points in text.dat"},
      {{"-m", kPeak, "-p", p, "two.dat"}, 1, "2 points in use for 5 free parameters"},
      {{"-m", kPeak, "-p", p, "--evals", "8", "peak.dat"}, 1, ""},
      {{"-m", kPeak, "-p", "q=1", "peak.dat"}, 2, "'q'"},
      {{"-p", p, "peak.dat"}, 2, "no formula"},
      {{"-m", kPeak, "peak.dat", "text.dat"}, 2, "one data file"},
      {{"-m", kPeak, "--frobnicate", "peak.dat"}, 2, "unknown option"},
      // An argument is quoted on one line, its control characters written out.
      {{"-m", kPeak, "--fro\nbni\x1b[2Jcate", "peak.dat"}, 2, "'--fro\\nbni\\x1b[2Jcate'\n"},
      {{"-m", kPeak, "--range", "3", "peak.dat"}, 2, "--range"},
      {{"-m", kPeak, "-j", "2", "peak.dat"}, 2, "--batch"},
      {{"-m", kPeak, "--plot", "fit.txt", "peak.dat"}, 2, "--plot"},
      {{"-m", "gauss(x,h,c)", "peak.dat"}, 2, "formula error"},
      {{"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = pfit(c.args, d);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_NE(pfit({"--help"}, d).out.find("usage: pfit -m FORMULA"), std::string::npos);
}

// A window of a longer file: 4001 points read, the range fitted; nothing is written but what
// the command line names, into a path of any length.
TEST(PfitFit, RangesOfALongFileAndNothingWrittenUnasked) {
  TempDir d;
  std::ostringstream data;
  data.precision(17);
  for (int i = 0; i < 4001; ++i) {
    const double x = 10 + 0.01 * i;
    const double t = (x - 35.6) / 0.12;
    data << x << ' ' << 800 * std::exp(-0.5 * t * t) + 50 + (i % 2 ? 1.5 : -1.5) << '\n';
  }
  d.write("pattern.xy", data.str());
  const RunResult r = pfit({"-m",
                            "gauss(x,h,c,s) + a",
                            "-p",
                            "h=700,c=35.55,s=0.1,a=40",
                            "--range",
                            "35:36.2",
                            "--range",
                            ":10.5",
                            "--results",
                            "-",
                            "pattern.xy"},
                           d);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const nlohmann::json rec = record_of(r);
  EXPECT_EQ(rec["points_read"], 4001);
  EXPECT_EQ(rec["points_in_use"], 121 + 51);
  EXPECT_NEAR(value_of(rec, "c"), 35.6, 1e-3);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, std::set<std::string>{"pattern.xy"});

  // A path of more than 400 characters, for the data file and for the record.
  std::string deep = "d";
  for (int i = 0; i < 40; ++i) deep += "/directory" + std::to_string(i);
  fs::create_directories(d.path() / deep);
  fs::copy_file(d.path() / "pattern.xy", d.path() / deep / "pattern.xy");
  const std::string data_path = deep + "/pattern.xy";
  const std::string record_path = deep + "/fit.jsonl";
  ASSERT_GT(data_path.size(), 400u);
  const RunResult deep_run = pfit({"-m",
                                   "gauss(x,h,c,s) + a",
                                   "-p",
                                   "h=700,c=35.55,s=0.1,a=40",
                                   "--range",
                                   "35:36.2",
                                   "--results",
                                   record_path,
                                   data_path},
                                  d);
  EXPECT_EQ(deep_run.status, 0) << deep_run.err;
  EXPECT_EQ(nlohmann::json::parse(d.read(record_path))["file"], data_path);
  left.clear();
  for (const auto& e : fs::directory_iterator(d.path() / deep)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"pattern.xy", "fit.jsonl"}));
}

// Outputs never destroy data or follow planted links: --results naming the data file is
// refused before anything is written; a link planted where a temporary file might go is left.
TEST(PfitFit, OutputsThatWouldDestroyDataAreRefused) {
  TempDir d;
  const std::string peak = peak_points(50, 0.3, 0.5, 5, 1);
  d.write("peak.dat", peak);
  fs::create_symlink(d.path() / "peak.dat", d.path() / "alias.jsonl");
  for (const char* out : {"peak.dat", "alias.jsonl", "./peak.dat"}) {
    SCOPED_TRACE(out);
    const RunResult r = pfit({"-m", kPeak, "--results", out, "peak.dat"}, d);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(d.read("peak.dat"), peak);
  }
  // A results file that exists is replaced whole; the link beside it is not followed.
  d.write("victim", "keep");
  fs::create_symlink(d.path() / "victim", d.path() / "out.jsonl");
  const RunResult r = pfit(
      {"-m", kPeak, "-p", "h=45,c=0.2,s=0.6,a=4,b=0.8", "--results", "out.jsonl", "peak.dat"}, d);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(d.read("victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(d.path() / "out.jsonl"));
  EXPECT_EQ(nlohmann::json::parse(d.read("out.jsonl"))["end"], "converged");
}

// An output that cannot be written costs a line and status 1, never a signal death.
TEST(PfitFit, UnwritableOutputsFailWithStatusOne) {
  TempDir d;
  d.write("peak.dat", peak_points(50, 0.3, 0.5, 5, 1));
  const std::vector<std::string> fit = {"-m", kPeak, "-p", "h=45,c=0.2,s=0.6,a=4,b=0.8"};
  {
    std::vector<std::string> a = fit;
    a.insert(a.end(), {"--results", "no/such/dir/out.jsonl", "peak.dat"});
    const RunResult r = pfit(a, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no/such/dir/out.jsonl"), std::string::npos) << r.err;
  }
  {
    // A file-size limit cuts the record: no partial file is left, the old one stays.
    d.write("kept.jsonl", "old\n");
    testing_support::RunLimits limits;
    limits.file_size_bytes = 200;
    std::vector<std::string> a = fit;
    a.insert(a.end(), {"--results", "kept.jsonl", "peak.dat"});
    const RunResult r =
        testing_support::run_program(PFIT_BIN, a, "", child_env(), d.path(), limits);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("kept.jsonl"), std::string::npos) << r.err;
    EXPECT_EQ(d.read("kept.jsonl"), "old\n");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path())) ++files;
    EXPECT_EQ(files, 2u);  // peak.dat and kept.jsonl
  }
  {
    testing_support::RunLimits limits;
    limits.stdout_file = "/dev/full";
    std::vector<std::string> a = fit;
    a.push_back("peak.dat");
    const RunResult r =
        testing_support::run_program(PFIT_BIN, a, "", child_env(), d.path(), limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A batch over awkward names: a name holding a newline and dialogue commands, one with a byte
// that is not UTF-8, one starting with a dash (after --), a FIFO without a writer, a missing
// file. Each is fitted or refused as the file it names, in order, with -j 1 and -j 2 alike.
TEST(PfitBatch, NamesAreNamesAndRecordsComeInOrder) {
  TempDir d;
  const std::string evil = "p1.dat\nV 1 -5 0\nS\nW evil";
  const std::string latin = "caf\xE9.dat";
  d.write(evil, peak_points(50, 0.3, 0.5, 5, 1));
  d.write(latin, peak_points(60, -0.3, 0.6, 4, 0));
  d.write("-dash.dat", peak_points(40, 0.1, 0.4, 6, 0.5));
  ASSERT_EQ(::mkfifo((d.path() / "fifo.dat").c_str(), 0600), 0);
  const std::vector<std::string> files = {evil, "fifo.dat", latin, "missing.dat", "-dash.dat"};
  std::vector<std::string> runs[2];
  for (const int jobs : {1, 2}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> a = {"-m",
                                  kPeak,
                                  "-p",
                                  "h=55,c=0.05,s=0.55,a=5,b=0.7",
                                  "-j",
                                  std::to_string(jobs),
                                  "--batch",
                                  "--"};
    a.insert(a.end(), files.begin(), files.end());
    const RunResult r = pfit(a, d);
    EXPECT_EQ(r.status, 1) << r.err;
    runs[jobs - 1] = lines_of(r.out);
    ASSERT_EQ(runs[jobs - 1].size(), files.size()) << r.out;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto j = nlohmann::json::parse(runs[jobs - 1][i]);
      const bool bad = files[i] == "fifo.dat" || files[i] == "missing.dat";
      EXPECT_EQ(j.contains("error"), bad) << runs[jobs - 1][i];
      if (!bad) {
        EXPECT_EQ(j["end"], "converged") << runs[jobs - 1][i];
      }
      if (files[i] == latin) {
        EXPECT_EQ(j["file_bytes"], "caf\\xE9.dat");
      } else {
        EXPECT_EQ(j["file"], files[i]);
      }
    }
  }
  EXPECT_EQ(runs[0], runs[1]);
  // The commands in the name ran nowhere: no save file, no plot-data file.
  for (const char* absent : {"pfit.ffn", "evil.fpl", "sequ.seq"}) EXPECT_FALSE(d.exists(absent));
}

// A worker killed in the middle of a batch fails its files and the run; the other worker's
// records are complete and every line comes in the order of the files.
TEST(PfitBatch, KilledWorkerFailsItsFilesAndTheRun) {
  TempDir d;
  d.write("a.dat", peak_points(50, 0.3, 0.5, 5, 1));
  d.write("b.dat", peak_points(60, -0.3, 0.6, 4, 0));
  const fs::path fifo = d.path() / "held.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that never writes: the worker reading it waits until it is killed.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const fs::path out = d.path() / "out.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::chdir(d.path().c_str());
    testing_support::ExecArgs args(PFIT_BIN,
                                   {"-m",
                                    kPeak,
                                    "-p",
                                    "h=55,c=0.05,s=0.55,a=5,b=0.7",
                                    "-j",
                                    "2",
                                    "--batch",
                                    "a.dat",
                                    "held.dat",
                                    "b.dat",
                                    "c.dat"},
                                   child_env());
    ::execve(PFIT_BIN, args.argv(), args.envp());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The worker that holds the FIFO open for reading, found through /proc.
  pid_t holder = 0;
  const bool found = testing_support::wait_until([&] {
    const std::string children = testing_support::read_file(
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::istringstream in(children);
    for (pid_t child; in >> child;) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
        std::error_code ec2;
        if (fs::read_symlink(e.path(), ec2) == fifo) holder = child;
      }
    }
    return holder != 0;
  });
  ASSERT_TRUE(found);
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(writer);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto lines = lines_of(testing_support::read_file(out));
  ASSERT_EQ(lines.size(), 4u);
  const char* names[] = {"a.dat", "held.dat", "b.dat", "c.dat"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j["file"], names[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(j["end"], "converged") << lines[i];
    } else {
      EXPECT_NE(j["error"].get<std::string>().find("killed by signal 9"), std::string::npos)
          << lines[i];
    }
  }
}

// A batch ended by a signal while its results file is being made leaves no temporary file and
// no results file: only the data.
TEST(PfitBatch, SignalLeavesNoTemporaryFile) {
  TempDir d;
  d.write("a.dat", peak_points(50, 0.3, 0.5, 5, 1));
  const fs::path fifo = d.path() / "held.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  testing_support::ExecArgs args(
      PFIT_BIN,
      {"-m", kPeak, "--batch", "a.dat", "held.dat", "--results", "out.jsonl"},
      child_env());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::chdir(d.path().c_str());
    ::execve(PFIT_BIN, args.argv(), args.envp());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  auto temporaries = [&] {
    int count = 0;
    for (const auto& e : fs::directory_iterator(d.path())) {
      if (e.path().filename().string().rfind("out.jsonl.tmp-", 0) == 0) ++count;
    }
    return count;
  };
  ASSERT_TRUE(testing_support::wait_until([&] { return temporaries() == 1; }));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(writer);  // the worker reads the end of the FIFO and ends
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(temporaries(), 0);
  EXPECT_FALSE(d.exists("out.jsonl"));
}

// Pages of a PDF file as its page objects count them; -1 when it is not a whole PDF file.
int pdf_pages(const std::string& bytes) {
  if (bytes.rfind("%PDF-", 0) != 0 || bytes.find("%%EOF", bytes.size() - 16) == std::string::npos) {
    return -1;
  }
  int pages = 0;
  for (std::size_t at = 0; (at = bytes.find("/Type /Page", at)) != std::string::npos; ++at) {
    if (bytes.compare(at, 12, "/Type /Pages") != 0) ++pages;
  }
  return pages;
}

// The pictures of a batch: one whole page per file and overview.pdf with a panel for each of
// the five free parameters (two pages, none blank), with -j 1 and -j 2 alike. Under a
// file-size limit that no picture fits in, every picture fails: the records say why, the run
// ends with status 1 naming the overview, and the directory holds no file, whole or partial;
// a one-shot --plot fails the same way.
TEST(PfitBatch, PlotsOfEachFileAndTheOverview) {
  TempDir d;
  d.write("a.dat", peak_points(50, 0.3, 0.5, 5, 1));
  d.write("b.dat", peak_points(60, -0.3, 0.6, 4, 0));
  d.write("c.dat", peak_points(40, 0.1, 0.4, 6, 0.5));
  const std::vector<std::string> fit = {"-m", kPeak, "-p", "h=55,c=0.05,s=0.55,a=5,b=0.7"};
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(d.path() / "plots");
    std::vector<std::string> a = fit;
    a.insert(a.end(), {"-j", jobs, "--plots", "plots", "--batch", "a.dat", "b.dat", "c.dat"});
    const RunResult r = pfit(a, d);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (const std::string& line : lines) {
      const auto j = nlohmann::json::parse(line);
      const std::string stem = fs::path(j["file"].get<std::string>()).stem();
      EXPECT_EQ(j["plot"], "plots/" + stem + ".pdf");
      EXPECT_EQ(pdf_pages(d.read("plots/" + stem + ".pdf")), 1);
    }
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(d.path() / "plots"))
      left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"a.pdf", "b.pdf", "c.pdf", "overview.pdf"}));
    EXPECT_EQ(pdf_pages(d.read("plots/overview.pdf")), 2);
  }

  fs::remove_all(d.path() / "plots");
  fs::create_directory(d.path() / "plots");
  testing_support::RunLimits limits;
  limits.file_size_bytes = 4000;  // below every picture's size
  std::vector<std::string> a = fit;
  a.insert(a.end(), {"-j", "2", "--plots", "plots", "--batch", "a.dat", "b.dat", "c.dat"});
  const RunResult batch =
      testing_support::run_program(PFIT_BIN, a, "", child_env(), d.path(), limits);
  EXPECT_EQ(batch.status, 1) << batch.err;
  EXPECT_NE(batch.err.find("cannot write plot plots/overview.pdf: the file came out incomplete"),
            std::string::npos)
      << batch.err;
  const auto lines = lines_of(batch.out);
  ASSERT_EQ(lines.size(), 3u) << batch.out;
  for (const std::string& line : lines) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["end"], "converged");
    EXPECT_FALSE(j.contains("plot"));
    EXPECT_NE(j["plot_error"].get<std::string>().find("incomplete"), std::string::npos) << line;
  }
  EXPECT_TRUE(fs::is_empty(d.path() / "plots"));

  a = fit;
  a.insert(a.end(), {"--plot", "plots/one.pdf", "a.dat"});
  const RunResult one =
      testing_support::run_program(PFIT_BIN, a, "", child_env(), d.path(), limits);
  EXPECT_EQ(one.status, 1) << one.err;
  EXPECT_NE(one.err.find("cannot write plot plots/one.pdf"), std::string::npos) << one.err;
  EXPECT_TRUE(fs::is_empty(d.path() / "plots"));
}

// 100 points on x in [0, 10): a Gaussian of height 50, centre 4, sigma 0.8 on 10 + 0.5 x, with
// a deterministic wobble and errors of 1; spike: one point raised by 60 beside the peak.
std::string small_peak(bool spike) {
  std::ostringstream out;
  out.precision(17);
  for (int i = 0; i < 100; ++i) {
    const double x = 0.1 * i;
    const double g = (x - 4.0) / 0.8;
    double y = 50 * std::exp(-0.5 * g * g) + 10 + 0.5 * x + ((i * 7) % 5 - 2) * 0.5;
    if (spike && i == 47) y += 60;
    out << x << ' ' << y << " 1\n";
  }
  return out.str();
}

// Bounds keep a parameter in its interval; one that ends at its bound says so and has no error;
// an inactive bound changes nothing; a start outside its bounds or an unknown name is a usage
// error. Both methods honour them.
TEST(PfitFit, BoundsAndMethods) {
  TempDir d;
  d.write("peak.dat", small_peak(false));
  const std::string p = "h=45,c=4.2,s=1,a=8,b=0.4";
  auto fit = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"-m", kPeak, "-p", p, "--results", "-"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("peak.dat");
    return pfit(a, d);
  };
  const RunResult free_fit = fit({});
  ASSERT_EQ(free_fit.status, 0) << free_fit.out << free_fit.err;
  const nlohmann::json free_rec = record_of(free_fit);
  EXPECT_EQ(free_rec["method"], "lm");
  for (const char* method : {"lm", "va05"}) {
    SCOPED_TRACE(method);
    const RunResult inactive = fit({"--method", method, "--bounds", "s=0:,c=3:5"});
    ASSERT_EQ(inactive.status, 0) << inactive.err;
    const nlohmann::json in_rec = record_of(inactive);
    EXPECT_EQ(in_rec["method"], method);
    EXPECT_NEAR(
        value_of(in_rec, "c"), value_of(free_rec, "c"), 1e-3 * value_of(free_rec, "c", "error"));
    const RunResult active = fit({"--method", method, "--bounds", "s=1:"});
    const nlohmann::json rec = record_of(active);
    EXPECT_GE(value_of(rec, "s"), 1.0);
    EXPECT_NEAR(value_of(rec, "s"), 1.0, 1e-6);
    bool warned = false;
    for (const auto& w : rec["warnings"]) warned = warned || w["code"] == "AT_BOUND";
    EXPECT_TRUE(warned) << active.out;
    for (const auto& q : rec["parameters"]) {
      if (q["name"] == "s") {
        EXPECT_EQ(q["at_bound"], "lower");
        EXPECT_TRUE(q["error"].is_null());
      }
    }
  }
  EXPECT_EQ(fit({"--bounds", "s=2:3"}).status, 2);  // the start s=1 lies outside
  EXPECT_EQ(fit({"--bounds", "q=0:1"}).status, 2);  // not a parameter
  EXPECT_EQ(fit({"--bounds", "s=3:2"}).status, 2);  // empty interval
  EXPECT_EQ(fit({"--method", "simplex"}).status, 2);
}

// A spike beside the peak drags the least-squares centre by more than three standard errors;
// the Cauchy and soft-l1 losses keep it where the clean data put it.
TEST(PfitFit, RobustLossIgnoresASpike) {
  TempDir d;
  d.write("clean.dat", small_peak(false));
  d.write("spike.dat", small_peak(true));
  auto centre = [&](const std::string& file, std::vector<std::string> extra) {
    std::vector<std::string> a = {"-m", kPeak, "-p", "h=45,c=4.2,s=1,a=8,b=0.4", "--results", "-"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(file);
    const RunResult r = pfit(a, d);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json rec = record_of(r);
    return std::make_pair(value_of(rec, "c"), value_of(rec, "c", "error"));
  };
  const auto [clean, clean_error] = centre("clean.dat", {});
  const auto [dragged, dragged_error] = centre("spike.dat", {});
  EXPECT_GT(std::fabs(dragged - clean), 3 * clean_error);
  for (const char* loss : {"cauchy", "soft_l1"}) {
    SCOPED_TRACE(loss);
    const auto [robust, robust_error] = centre("spike.dat", {"--loss", loss, "--loss-scale", "3"});
    EXPECT_LT(std::fabs(robust - clean), clean_error) << robust;
  }
}

// Starts: a fit needs no -p; and from five starting sets, some of which end in a local minimum
// from one start, --starts 10 reaches the optimum every time and names a first start that did
// not reach it.
TEST(PfitFit, GuessedStartsAndManyStartsReachTheOptimum) {
  TempDir d;
  d.write("peak.dat", small_peak(false));
  const RunResult guessed = pfit({"-m", kPeak, "--results", "-", "peak.dat"}, d);
  ASSERT_EQ(guessed.status, 0) << guessed.out << guessed.err;
  const nlohmann::json g = record_of(guessed);
  const double optimum = g["sum_of_squares"];
  for (const auto& q : g["parameters"]) EXPECT_EQ(q["start_from"], "guessed") << q;
  EXPECT_NEAR(value_of(g, "c"), 4.0, 0.05);
  const char* sets[] = {"h=45,c=4.2,s=1,a=8,b=0.4",    // good
                        "h=45,c=8.5,s=1,a=8,b=0.4",    // far centre
                        "h=45,c=4.2,s=20,a=8,b=0.4",   // wide sigma
                        "h=45,c=0.2,s=0.3,a=8,b=0.4",  // at the edge
                        "h=45,c=4.2,s=1,a=0,b=0"};     // no background
  for (const char* set : sets) {
    SCOPED_TRACE(set);
    const nlohmann::json one =
        record_of(pfit({"-m", kPeak, "-p", set, "--results", "-", "peak.dat"}, d));
    const RunResult many_run =
        pfit({"-m", kPeak, "-p", set, "--starts", "10", "--results", "-", "peak.dat"}, d);
    EXPECT_EQ(many_run.status, 0) << many_run.out;
    const nlohmann::json many = record_of(many_run);
    // The further starts are seeded: every run draws the same ones and ends the same.
    EXPECT_EQ(pfit({"-m", kPeak, "-p", set, "--starts", "10", "--results", "-", "peak.dat"}, d).out,
              many_run.out);
    EXPECT_NEAR(many["sum_of_squares"].get<double>(), optimum, 1e-6 * optimum);
    EXPECT_EQ(many["starts"]["count"], 10);
    EXPECT_GE(many["starts"]["reached_best"].get<int>(), 1);
    bool local = false;
    for (const auto& w : many["warnings"]) local = local || w["code"] == "LOCAL_MINIMUM";
    // The chi-squared's own scatter, sqrt(2 dof) at a reduced chi-squared of 1.
    const double dof = g["degrees_of_freedom"].get<double>();
    const double noise = std::sqrt(2 * dof) * optimum / dof;
    const bool one_missed = !one.contains("sum_of_squares") ||
                            one["sum_of_squares"].get<double>() > optimum + 3 * noise;
    EXPECT_EQ(local, one_missed) << one.dump();
  }
}

// A single start that runs off the data ends with the marks of a false minimum, and the verdict
// says so and suggests more starts; more starts find the peak, and the marks are gone.
TEST(PfitFit, FalseMinimumIsNamedAndMoreStartsMendIt) {
  TempDir d;
  d.write("peak.dat", small_peak(false));
  auto codes = [](const nlohmann::json& rec) {
    std::set<std::string> c;
    for (const auto& w : rec["warnings"]) c.insert(w["code"].get<std::string>());
    return c;
  };
  const std::vector<std::string> off = {
      "-m", kPeak, "-p", "h=45,c=15,s=0.3,a=8,b=0.4", "--results", "-"};
  std::vector<std::string> one = off, many = off;
  one.push_back("peak.dat");
  many.insert(many.end(), {"--starts", "10", "peak.dat"});
  const RunResult r1 = pfit(one, d);
  const nlohmann::json rec1 = record_of(r1);
  EXPECT_EQ(codes(rec1).count("FALSE_MINIMUM"), 1u) << r1.out;
  EXPECT_NE(r1.out.find("--starts 10"), std::string::npos) << r1.out;
  const nlohmann::json rec10 = record_of(pfit(many, d));
  EXPECT_EQ(codes(rec10).count("FALSE_MINIMUM"), 0u);
  EXPECT_EQ(codes(rec10).count("LOCAL_MINIMUM"), 1u);
  EXPECT_NEAR(value_of(rec10, "c"), 4.0, 0.05);
}

// The peak checks of every fit: a width that ends negative is named (the fit itself is as good
// as at its magnitude), a positive one is not, and the other checks are unchanged.
TEST(PfitFit, PeakChecksNameANegativeWidth) {
  TempDir d;
  d.write("peak.dat", small_peak(false));
  struct Case {
    const char* starts;
    bool negative;
  };
  const Case cases[] = {
      {"h=45,c=4.2,s=-0.6,a=9,b=0.4", true},
      {"h=45,c=4.2,s=0.6,a=9,b=0.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    const RunResult r = pfit({"-m", kPeak, "-p", c.starts, "--results", "-", "peak.dat"}, d);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json rec = record_of(r);
    bool named = false;
    for (const auto& w : rec["warnings"]) named = named || w["code"] == "WIDTH_NEGATIVE";
    EXPECT_EQ(named, c.negative) << r.out;
    EXPECT_EQ(value_of(rec, "s") < 0.0, c.negative);
    EXPECT_NEAR(std::fabs(value_of(rec, "s")), 0.8, 0.05);
    EXPECT_EQ(r.out.find(" IS NEGATIVE: ") != std::string::npos, c.negative) << r.out;
  }
}

}  // namespace
