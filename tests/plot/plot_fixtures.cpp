// Fixtures of the plot tests: PPM pictures, PostScript rendering, child processes, an X server.
#include "tests/plot/plot_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace plot_testing {

// Gives plot tests their evidence: pixel queries on a picture, and the outside programs that
// produce pictures or run beside a test. Files pass through gs or xwd and convert into a PPM,
// which read_ppm turns into a Picture; the run and marker checks then rest on one darkness
// threshold. Child and XServer each own a forked process and end it in their destructors. Window
// programs are not children of the test, so they are found and awaited through their lock files
// instead of waitpid.
bool Picture::dark(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return false;
  // Three bytes per pixel, row after row: in a picture 10 wide, (2,1) starts at 3 * (1 * 10 + 2) =
  // 36.
  const std::size_t i = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                             static_cast<std::size_t>(x));
  // The channel sum must be below 480, so grey 160 is not dark while pure red, with sum 255, is.
  return rgb[i] + rgb[i + 1] + rgb[i + 2] < 3 * 160;
}

int Picture::count_dark(int x0, int y0, int x1, int y1) const {
  int n = 0;
  for (int y = std::max(y0, 0); y <= std::min(y1, height - 1); ++y) {
    for (int x = std::max(x0, 0); x <= std::min(x1, width - 1); ++x) n += dark(x, y) ? 1 : 0;
  }
  return n;
}

int Picture::dark_run_in_row(int y, int from, int to) const {
  int best = 0;
  int run = 0;
  for (int x = from; x <= to; ++x) {
    // Pixels outside the picture are not dark, so the range needs no clipping; the part outside
    // just breaks the run.
    run = dark(x, y) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

int Picture::dark_run_in_column(int x, int from, int to) const {
  int best = 0;
  int run = 0;
  for (int y = from; y <= to; ++y) {
    run = dark(x, y) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

bool Picture::plus_near(int x, int y, int arm, int slack) const {
  for (int cy = y - slack; cy <= y + slack; ++cy) {
    for (int cx = x - slack; cx <= x + slack; ++cx) {
      // The window is exactly 2 * arm + 1 pixels, so one light pixel rejects the centre: arm 4
      // needs all 9 dark. A solid block passes both run checks too, hence the diagonal probes
      // after them.
      if (dark_run_in_row(cy, cx - arm, cx + arm) < 2 * arm + 1) continue;
      if (dark_run_in_column(cx, cy - arm, cy + arm) < 2 * arm + 1) continue;
      const int d = arm - 1;
      if (dark(cx + d, cy + d) || dark(cx - d, cy - d) || dark(cx + d, cy - d)) continue;
      return true;
    }
  }
  return false;
}

namespace {

// Next header token of a PPM file, skipping comments.
bool ppm_token(std::istream& in, std::string& token) {
  token.clear();
  int c = in.get();
  while (c != EOF) {
    if (c == '#') {
      while (c != EOF && c != '\n') c = in.get();
    } else if (std::isspace(c) == 0) {
      break;
    }
    c = in.get();
  }
  // The whitespace byte that ends a token is consumed too. After maxval that is the single
  // separator, which leaves the stream at the first pixel byte.
  while (c != EOF && std::isspace(c) == 0) {
    token += static_cast<char>(c);
    c = in.get();
  }
  return !token.empty();
}

}  // namespace

Picture read_ppm(const std::filesystem::path& file) {
  Picture p;
  std::ifstream in(file, std::ios::binary);
  std::string magic, w, h, maxval;
  if (!ppm_token(in, magic) || magic != "P6" || !ppm_token(in, w) || !ppm_token(in, h) ||
      !ppm_token(in, maxval) || maxval != "255") {
    return p;
  }
  const int width = std::atoi(w.c_str());
  const int height = std::atoi(h.c_str());
  std::vector<std::uint8_t> data(3 * static_cast<std::size_t>(width) *
                                 static_cast<std::size_t>(height));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A file shorter than its header promises fails the read. The fields of p are set only after
  // this, so a failure gives width 0 and never a half-filled picture.
  if (!in) return p;
  p.width = width;
  p.height = height;
  p.rgb = std::move(data);
  return p;
}

bool render_postscript(const std::filesystem::path& ps, const std::filesystem::path& ppm) {
  // gs reads PDF as well as PostScript, and the hardcopy tests send their PDF files through here.
  const std::string cmd =
      "gs -q -dSAFER -dBATCH -dNOPAUSE -dFirstPage=1 -dLastPage=1 "
      "-sDEVICE=ppmraw -r100 -sOutputFile='" +
      ppm.string() + "' '" + ps.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(ppm);
}

bool have_program(const std::string& name) {
  const std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Child::Child(const std::string& program,
             const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra_env,
             const std::filesystem::path& workdir,
             const std::filesystem::path& out_file,
             const std::filesystem::path& err_file) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, so they are taken only once it has stopped growing, and it
  // must outlive the execv call.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ != 0) return;
  // This runs in the child after the fork, so the test's own environment stays unchanged. An empty
  // value removes the variable instead of setting it empty.
  for (const auto& [k, v] : extra_env) {
    if (v.empty()) {
      unsetenv(k.c_str());
    } else {
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  // The files are opened before chdir, so relative output paths resolve against the test's
  // directory, whereas a relative program path resolves against workdir.
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (chdir(workdir.c_str()) != 0) _exit(126);
  execv(program.c_str(), argv.data());
  // Reached only when execv fails. 127 marks that case and 126 a failed setup; _exit skips the
  // exit handlers and stdio buffers inherited from the test.
  _exit(127);
}

Child::~Child() {
  if (running()) {
    kill(pid_, SIGKILL);
    wait(5000);
  }
}

bool Child::running() { return wait(0) == -1; }

int Child::wait(int timeout_ms) {
  // A child can be reaped only once, so the stored status answers later calls.
  if (pid_ <= 0 || status_ >= 0) return status_;
  bool gone = false;
  wait_until(
      [&] {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        // A child ended by SIGKILL, signal 9, yields 128 + 9 = 137.
        if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        gone = r != 0;
        return gone;
      },
      timeout_ms,
      20);
  return status_;
}

bool wait_for_text(const std::filesystem::path& file, const std::string& text, int timeout_ms) {
  return wait_until(
      [&] {
        // The file is reopened and read whole on each poll, so it may still be growing or not
        // exist yet.
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str().find(text) != std::string::npos;
      },
      timeout_ms);
}

// The server picks a free display itself and reports its number on a pipe once it accepts
// connections, so tests running at the same time never collide.
XServer::XServer() {
  if (!have_program("Xvfb")) return;
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    // The write end stays open across exec, and Xvfb is told its descriptor number as text.
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb",
           "Xvfb",
           "-displayfd",
           fd.c_str(),
           "-screen",
           "0",
           "1280x1024x24",
           "-nolisten",
           "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its copy of the write end; otherwise read would not see end of file when
  // Xvfb exits early.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  // The number may arrive in pieces, so reading goes on until the newline; "99\n" becomes display
  // ":99".
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    if (poll(&p, 1, 100) > 0) {
      std::array<char, 32> buf{};
      const ssize_t n = read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      number.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  close(fds[0]);
  while (!number.empty() && std::isspace(static_cast<unsigned char>(number.back())) != 0) {
    number.pop_back();
  }
  if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string run_on_display(const std::string& display, const std::string& command) {
  // In a pipeline the assignment reaches only the first command and the redirection only the last.
  const std::string full = "DISPLAY=" + display + " " + command + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(full.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

Picture grab_window(const std::string& display,
                    const std::string& window_id,
                    const std::filesystem::path& workdir) {
  const std::filesystem::path ppm = workdir / "grab.ppm";
  // Removing the previous grab keeps a failed capture from returning an old picture.
  std::filesystem::remove(ppm);
  run_on_display(display,
                 "xwd -silent -id " + window_id + " | convert xwd:- '" + ppm.string() + "'");
  return read_ppm(ppm);
}

pid_t window_program_pid(const std::filesystem::path& lock) {
  const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  pid_t pid = 0;
  // A shared lock is refused while a program holds the file exclusively, and two probes do not
  // block each other. If it is granted, the pid text is stale and ignored.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    std::array<char, 32> text{};
    // One byte is held back so the zero-filled buffer stays terminated for atol.
    const ssize_t n = pread(fd, text.data(), text.size() - 1, 0);
    if (n > 0) pid = static_cast<pid_t>(std::atol(text.data()));
  }
  close(fd);
  return pid;
}

void stop_window_programs(const std::filesystem::path& run_dir) {
  std::error_code ec;
  // With ec, a missing directory gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(run_dir / "velmor", ec)) {
    if (entry.path().extension() != ".lock") continue;
    for (const int sig : {SIGTERM, SIGKILL}) {
      // The holder is looked up again before each signal, so SIGKILL is skipped once SIGTERM has
      // freed the lock.
      const pid_t pid = window_program_pid(entry.path());
      if (pid <= 0) break;
      kill(pid, sig);
      // SIGTERM gets a few seconds; SIGKILL always ends it.
      wait_until([&] { return window_program_pid(entry.path()) == 0; },
                 sig == SIGTERM ? 5000 : kPatienceMs,
                 20);
    }
  }
}

}  // namespace plot_testing
