// Programs on a pseudo-terminal for the tests of work at a terminal.
#include "tests/support/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/run_program.h"

namespace testing_support {

namespace {

// Counted on the monotonic clock, so a change of the system time during a test neither shortens
// nor stretches a deadline.
long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Turns a raw waitpid status into one number, as a shell does: exit(3) gives 3, an end by SIGKILL
// (9) gives 137.
int exit_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

PtySession::PtySession(const std::string& program,
                       const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env,
                       const std::filesystem::path& workdir,
                       bool stdin_from_pipe) {
  // Built before the fork, so that the child only passes ready pointers to execve and allocates
  // nothing.
  ExecArgs exec_args(program, args, env);

  int in_pipe[2] = {-1, -1};
  // Close-on-exec keeps the write end out of the program; a copy left there would stop
  // close_input() from giving it an end of file. The dup2 copy on descriptor 0 doesn't inherit the
  // flag.
  if (stdin_from_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) return;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  const pid_t pid = forkpty(&master_, nullptr, nullptr, &size);
  if (pid < 0) {
    master_ = -1;
    return;
  }
  if (pid == 0) {
    // forkpty has already put the terminal on 0, 1 and 2; this replaces standard input alone.
    if (stdin_from_pipe) dup2(in_pipe[0], 0);
    if (chdir(workdir.c_str()) != 0) _exit(126);
    // The test runner may have left signals ignored; the program starts as from a shell.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execve(program.c_str(), exec_args.argv(), exec_args.envp());
    _exit(127);
  }
  pid_ = pid;
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  if (stdin_from_pipe) {
    close(in_pipe[0]);
    input_ = in_pipe[1];
  }
}

PtySession::~PtySession() {
  close_input();
  // A negative status_ means that the child has not been reaped. Once wait_exit() has reaped it,
  // its pid may belong to another process and must not be signalled.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
  if (master_ >= 0) close(master_);
}

void PtySession::type(std::string_view keys) {
  const int fd = input_ >= 0 ? input_ : master_;
  while (!keys.empty()) {
    const ssize_t n = write(fd, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PtySession::close_input() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

// True also after a timeout with nothing read, so callers must keep their own deadline.
bool PtySession::pump(int timeout_ms) {
  if (master_ < 0) return false;
  pollfd p{master_, POLLIN, 0};
  const int ready = poll(&p, 1, timeout_ms);
  if (ready <= 0) return true;
  char buf[4096];
  const ssize_t n = read(master_, buf, sizeof buf);
  // EIO: every process holding the terminal has ended.
  if (n <= 0) return n < 0 && errno == EINTR;
  transcript_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Each match moves mark_ past itself: with "ab>ab>" on the screen, two waits for "ab>" leave it at
// 3 and then 6. A timeout leaves mark_ where it was.
bool PtySession::wait_for(std::string_view text, int timeout_ms) {
  const long long end = now_ms() + timeout_ms;
  for (;;) {
    const std::size_t at = transcript_.find(text, mark_);
    if (at != std::string::npos) {
      mark_ = at + text.size();
      return true;
    }
    const long long left = end - now_ms();
    if (left <= 0) return false;
    if (!pump(static_cast<int>(left > 100 ? 100 : left))) {
      // Closed: nothing more will come.
      const std::size_t last = transcript_.find(text, mark_);
      if (last == std::string::npos) return false;
      mark_ = last + text.size();
      return true;
    }
  }
}

bool PtySession::terminal_mode(termios& mode) const {
  // The master side reports the mode of the program's side.
  return master_ >= 0 && tcgetattr(master_, &mode) == 0;
}

int PtySession::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  // A child can be reaped just once, so later calls answer from the stored status.
  if (status_ >= 0) return status_;
  const long long end = now_ms() + timeout_ms;
  for (;;) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // What the program wrote before it ended is still in the terminal.
      for (;;) {
        // Polled here first because pump() returns true on an empty terminal too, which would keep
        // this loop running while another process holds the terminal open.
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !pump(0)) break;
      }
      status_ = exit_status(raw);
      return status_;
    }
    if (now_ms() >= end) return -1;
    // On a closed terminal pump() returns without waiting; the sleep prevents a busy loop until
    // the program ends.
    if (!pump(50)) usleep(20000);
  }
}

// Drops a CR only directly before LF: "a\r\r\n" becomes "a\r\n", and a lone CR stays.
std::string without_carriage_returns(std::string_view screen) {
  std::string out;
  for (std::size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    out += screen[i];
  }
  return out;
}

}  // namespace testing_support
