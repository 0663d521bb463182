// Runs a program as a child process with given standard input, environment and working directory,
// and collects its standard output, error stream and exit status.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;  // standard output
  std::string err;  // error stream
};

// env holds the whole environment of the child (PATH is added when missing).
RunResult run_program(const std::string& program,
                      const std::vector<std::string>& args,
                      const std::string& input,
                      const std::map<std::string, std::string>& env,
                      const std::filesystem::path& workdir,
                      int timeout_seconds = 60);

}  // namespace testing_support
