// Whole sessions of the programs compared with golden transcripts.
//
// Each folder under tests/golden/ is one session:
//   input          standard input
//   stdout         expected standard output (dates written as DD-MMM-YYYY hh:mm:ss)
//   stderr         expected error stream (optional; default empty)
//   status         expected exit status (optional; default 0)
//   program        program to run and its arguments, one per line (optional; default krel)
//   env            extra environment, KEY=VALUE lines (optional; both plot units default to /NULL)
//   setup/         files copied into the empty working directory first (optional)
//   files/         files the session must leave, compared byte for byte (optional)
//   absent         names of files that must not exist afterwards (optional)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string mask_dates(const std::string& s) {
  static const std::regex date("[ 0-9][0-9]-[A-Z][a-z][a-z]-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(s, date, "DD-MMM-YYYY hh:mm:ss");
}

std::string program_path(const std::string& name) {
  if (name == "krel") return KREL_BIN;
  if (name == "declaration_probe") return PROBE_BIN;
  return name;
}

class Session : public ::testing::TestWithParam<std::string> {};

TEST_P(Session, MatchesGoldenTranscript) {
  const fs::path golden = fs::path(GOLDEN_DIR) / GetParam();
  testing_support::TempDir dir;
  if (fs::exists(golden / "setup")) {
    for (const auto& e : fs::directory_iterator(golden / "setup")) {
      fs::copy(e.path(), dir.path() / e.path().filename(), fs::copy_options::recursive);
    }
  }
  std::map<std::string, std::string> env{
      {"TZ", "UTC"}, {"PGPLOT_ZOR_DEV_1", "/NULL"}, {"PGPLOT_ZOR_DEV_2", "/NULL"}};
  // The sanitizer build's options (leak suppressions among them) reach the program too.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  for (const auto& line : lines_of(read_file(golden / "env"))) {
    const auto eq = line.find('=');
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::vector<std::string> args = lines_of(read_file(golden / "program"));
  const std::string program = program_path(args.empty() ? "krel" : args.front());
  if (!args.empty()) args.erase(args.begin());

  const auto r =
      testing_support::run_program(program, args, read_file(golden / "input"), env, dir.path());
  EXPECT_EQ(mask_dates(r.out), read_file(golden / "stdout"));
  EXPECT_EQ(r.err, read_file(golden / "stderr"));
  const std::string status = read_file(golden / "status");
  EXPECT_EQ(r.status, status.empty() ? 0 : std::stoi(status));
  if (fs::exists(golden / "files")) {
    for (const auto& e : fs::directory_iterator(golden / "files")) {
      const std::string name = e.path().filename().string();
      ASSERT_TRUE(dir.exists(name)) << name;
      EXPECT_EQ(mask_dates(dir.read(name)), read_file(e.path())) << name;
    }
  }
  for (const auto& name : lines_of(read_file(golden / "absent"))) {
    EXPECT_FALSE(dir.exists(name)) << name;
  }
}

std::vector<std::string> sessions() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(GOLDEN_DIR)) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Golden,
                         Session,
                         ::testing::ValuesIn(sessions()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
