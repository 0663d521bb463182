// Child processes for session tests: pipes for the three standard streams, a time limit.
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
#define VELMOR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMOR_TEST_ASAN 1
#endif
#endif

namespace testing_support {

bool sanitizer_build() {
#ifdef VELMOR_TEST_ASAN
  return true;
#else
  return false;
#endif
}

namespace {

// Resident memory of a process in MiB (0 when it cannot be read).
std::size_t resident_mib(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

// In the child, before exec: the limits that the kernel keeps for it.
void apply_child_limits(const RunLimits& limits) {
  if (limits.memory_mib > 0 && !sanitizer_build()) {
    const rlim_t bytes = static_cast<rlim_t>(limits.memory_mib) * 1024 * 1024;
    const rlimit r{bytes, bytes};
    setrlimit(RLIMIT_AS, &r);
  }
  if (limits.file_size_bytes >= 0) {
    const rlimit r{static_cast<rlim_t>(limits.file_size_bytes),
                   static_cast<rlim_t>(limits.file_size_bytes)};
    setrlimit(RLIMIT_FSIZE, &r);
  }
  // The programs ignore the signal of the file-size limit themselves; the child starts with the
  // default disposition whatever the test runner has set, so that a program that does not would
  // be ended by it.
  signal(SIGXFSZ, SIG_DFL);
  if (!limits.stdin_file.empty()) {
    const int fd = open(limits.stdin_file.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) _exit(125);
    close(fd);
  }
  if (!limits.stdout_file.empty()) {
    const int fd = open(limits.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
    close(fd);
  }
}

}  // namespace

ExecArgs::ExecArgs(const std::string& program,
                   const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) env_text_.push_back(k + "=" + v);
  if (env.find("PATH") == env.end()) env_text_.push_back("PATH=/usr/bin:/bin");
  argv_text_.push_back(program);
  argv_text_.insert(argv_text_.end(), args.begin(), args.end());
  for (auto& e : env_text_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
  for (auto& a : argv_text_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
}

RunResult run_program(const std::string& program,
                      const std::vector<std::string>& args,
                      const std::string& input,
                      const std::map<std::string, std::string>& env,
                      const std::filesystem::path& workdir,
                      int timeout_seconds) {
  RunLimits limits;
  limits.timeout_seconds = timeout_seconds;
  return run_program(program, args, input, env, workdir, limits);
}

RunResult run_program(const std::string& program,
                      const std::vector<std::string>& args,
                      const std::string& input,
                      const std::map<std::string, std::string>& env,
                      const std::filesystem::path& workdir,
                      const RunLimits& limits) {
  // Close-on-exec, so that children started at the same time from other threads never hold
  // another child's pipes open (dup2 onto 0, 1 and 2 clears the flag for the child's own).
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  ExecArgs exec_args(program, args, env);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    if (chdir(workdir.c_str()) != 0) _exit(126);
    apply_child_limits(limits);
    execve(program.c_str(), exec_args.argv(), exec_args.envp());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  signal(SIGPIPE, SIG_IGN);

  RunResult r;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty() || !limits.stdin_file.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
  const time_t deadline = time(nullptr) + limits.timeout_seconds;
  // The resident memory is looked at between polls: more often when it is capped.
  const bool watch_memory = limits.memory_mib > 0 && sanitizer_build();
  const int poll_ms = watch_memory ? 20 : 200;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int nfds = 0;
    if (out_open) fds[nfds++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[nfds++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[nfds++] = {in_fd, POLLOUT, 0};
    poll(fds, static_cast<nfds_t>(nfds), poll_ms);
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    if (watch_memory && resident_mib(pid) > limits.memory_mib) {
      kill(pid, SIGKILL);
      r.memory_exceeded = true;
      break;
    }
    for (int i = 0; i < nfds; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        if (fds[i].fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace testing_support
