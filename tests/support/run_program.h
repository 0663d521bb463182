// Runs a program as a child process with given standard input, environment and working directory,
// and collects its standard output, error stream and exit status.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int status = -1;               // exit status; 128 + signal number when killed by a signal
  std::string out;               // standard output
  std::string err;               // error stream
  bool timed_out = false;        // killed at the time limit
  bool memory_exceeded = false;  // killed for going over the resident-memory cap
};

// What a child may use, so that a program that hangs or grows fails its test instead of holding
// up the suite.
struct RunLimits {
  int timeout_seconds = 60;
  // Memory cap in MiB (0: none). The normal build limits the address space (ulimit -v); the
  // sanitizer build reserves far more address space than it uses, so there the resident memory
  // is watched instead and the child is killed when it goes over.
  std::size_t memory_mib = 0;
  // Largest file the child may write, in bytes (ulimit -f; -1: none). The child starts with the
  // signal of that limit at its default disposition: a program that does not ignore it is ended
  // by it (status 153) instead of seeing the write fail as on a full disk.
  long long file_size_bytes = -1;
  std::string stdin_file;   // standard input read from this file instead of `input`
  std::string stdout_file;  // standard output written to this file instead of being collected
};

// env holds the whole environment of the child (PATH is added when missing).
RunResult run_program(const std::string& program,
                      const std::vector<std::string>& args,
                      const std::string& input,
                      const std::map<std::string, std::string>& env,
                      const std::filesystem::path& workdir,
                      const RunLimits& limits);

RunResult run_program(const std::string& program,
                      const std::vector<std::string>& args,
                      const std::string& input,
                      const std::map<std::string, std::string>& env,
                      const std::filesystem::path& workdir,
                      int timeout_seconds = 60);

// The argument and environment vectors of a child about to be started with execve: the program
// name then args, and env as KEY=VALUE (PATH is added when missing). Built before fork, since
// the child may only call async-signal-safe functions.
class ExecArgs {
 public:
  ExecArgs(const std::string& program,
           const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env);
  char** argv() { return argv_.data(); }
  char** envp() { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_, env_text_;
  std::vector<char*> argv_, envp_;
};

// True in the sanitizer build, where memory caps watch the resident memory.
bool sanitizer_build();

}  // namespace testing_support
