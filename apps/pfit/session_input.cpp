// The session's line reader: libedit at a terminal, with its history file and Ctrl-C, or plain
// lines from a pipe or a file.
#include "apps/pfit/session_input.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <fstream>

namespace pfit {

namespace {

constexpr std::size_t kHistoryLines = 1000;  // lines kept in the history and its file

// What the signal handlers share with the reader: only what a handler may touch.
volatile std::sig_atomic_t g_interrupt = 0;  // Ctrl-C came since the last clear
volatile std::sig_atomic_t g_editing = 0;    // the editor holds the terminal in its own mode
int g_wake[2] = {-1, -1};                    // Ctrl-C writes a byte here to end a waiting read
termios g_terminal{};                        // the terminal's mode before the editor changed it
struct sigaction g_previous[2];              // SIGTERM's and SIGHUP's handlers before ours

// The line editor, its history and the lines of this run for the history file.
struct Editor {
  EditLine* el = nullptr;
  History* hist = nullptr;
  std::string prompt;
  std::string history_path;  // empty: no history file
  std::deque<std::string> added;
  std::string newest;  // the newest history line, never entered twice in a row
};

Editor g_editor;

void on_interrupt(int) {
  const int saved = errno;
  g_interrupt = 1;
  if (g_wake[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
  }
  errno = saved;
}

// A signal that ends the program: the terminal gets its mode back, then the handler that was
// there before ours (which removes unfinished output files) or the signal's default.
void on_ending(int sig) {
  if (g_editing != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal);
  const struct sigaction& old = g_previous[sig == SIGTERM ? 0 : 1];
  if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void catch_signals() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the reader waits in poll, which a signal always ends
  sa.sa_handler = on_interrupt;
  ::sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_ending;
  ::sigaction(SIGTERM, &sa, &g_previous[0]);
  ::sigaction(SIGHUP, &sa, &g_previous[1]);
}

// ~/.pfit_history, following a link to where it points (the new file replaces what the link
// names, not the link); empty without a home directory.
std::string history_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  std::string path = std::string(home) + "/.pfit_history";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  return path;
}

// The last kHistoryLines non-blank lines of the history file; false when it exists and cannot
// be read.
bool read_history_file(const std::string& path, std::deque<std::string>& lines) {
  lines.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    lines.push_back(line);
    if (lines.size() > kHistoryLines) lines.pop_front();
  }
  return !in.bad();
}

void enter_history(Editor& ed, const std::string& line) {
  if (line.find_first_not_of(" \t") == std::string::npos || line == ed.newest) return;
  HistEvent ev;
  ::history(ed.hist, &ev, H_ENTER, line.c_str());
  ed.newest = line;
}

// The lines of this run joined to the file as it is now (another session may have written it
// meanwhile), the last kHistoryLines written to a new file that then replaces it. A failure is
// one warning: the session's work is not at stake.
void save_history(const Editor& ed) {
  if (ed.history_path.empty() || ed.added.empty()) return;
  std::deque<std::string> lines;
  if (!read_history_file(ed.history_path, lines)) {
    std::fprintf(stderr, "pfit: cannot read the history file %s\n", ed.history_path.c_str());
    return;
  }
  for (const std::string& line : ed.added) {
    if (!lines.empty() && lines.back() == line) continue;
    lines.push_back(line);
    if (lines.size() > kHistoryLines) lines.pop_front();
  }
  std::string temp = ed.history_path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  bool ok = fd >= 0;
  if (ok) {
    ::fchmod(fd, 0600);  // what was typed is the user's own business
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    std::size_t done = 0;
    while (ok && done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok && std::rename(temp.c_str(), ed.history_path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
  }
  if (!ok) {
    std::fprintf(stderr, "pfit: cannot write the history file %s\n", ed.history_path.c_str());
  }
}

char* editor_prompt(EditLine*) { return g_editor.prompt.data(); }

void drain_wake() {
  char buf[64];
  while (::read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

// One character for the editor: a key or a Ctrl-C, whichever comes first. A Ctrl-C ends the
// read as an interrupted one (-1, EINTR); 0 is the end of input.
int read_key(EditLine*, wchar_t* ch) {
  char bytes[MB_LEN_MAX];
  std::size_t have = 0;
  *ch = L'\0';
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents != 0) {
      drain_wake();
      if (g_interrupt != 0) {
        errno = EINTR;
        return -1;
      }
      continue;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, &bytes[have], 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (n == 0) return 0;
    ++have;
    std::mbstate_t state{};
    const std::size_t used = std::mbrtowc(ch, bytes, have, &state);
    if (used == static_cast<std::size_t>(-2) && have < sizeof bytes) continue;  // more to come
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
      have = 0;  // not a character in this locale: dropped
      continue;
    }
    return 1;
  }
}

bool start_editor() {
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  ::tcgetattr(STDIN_FILENO, &g_terminal);
  std::setlocale(LC_CTYPE, "");
  Editor& ed = g_editor;
  ed.el = ::el_init("pfit", stdin, stdout, stderr);
  ed.hist = ::history_init();
  if (ed.el == nullptr || ed.hist == nullptr) {
    if (ed.el != nullptr) ::el_end(ed.el);
    if (ed.hist != nullptr) ::history_end(ed.hist);
    ed.el = nullptr;
    ed.hist = nullptr;
    return false;
  }
  HistEvent ev;
  ::history(ed.hist, &ev, H_SETSIZE, static_cast<int>(kHistoryLines));
  ::el_set(ed.el, EL_EDITOR, "emacs");
  ::el_set(ed.el, EL_HIST, ::history, ed.hist);
  ::el_set(ed.el, EL_PROMPT, editor_prompt);
  ::el_set(ed.el, EL_GETCFN, read_key);
  ::el_set(ed.el, EL_BIND, "^R", "em-inc-search-prev", nullptr);
  ::el_set(ed.el, EL_BIND, "^W", "ed-delete-prev-word", nullptr);
  ::el_source(ed.el, nullptr);  // the user's own ~/.editrc
  ed.history_path = history_path();
  if (!ed.history_path.empty()) {
    std::deque<std::string> lines;
    if (!read_history_file(ed.history_path, lines)) {
      std::fprintf(stderr, "pfit: cannot read the history file %s\n", ed.history_path.c_str());
    }
    for (const std::string& line : lines) enter_history(ed, line);
  }
  return true;
}

}  // namespace

SessionInput::SessionInput() {
  terminal_ = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1 && start_editor();
  if (terminal_) catch_signals();
}

SessionInput::~SessionInput() {
  if (!terminal_) return;
  save_history(g_editor);
  ::el_end(g_editor.el);
  ::history_end(g_editor.hist);
  g_editor.el = nullptr;
  g_editor.hist = nullptr;
}

bool SessionInput::interrupted() { return g_interrupt != 0; }

void SessionInput::clear_interrupt() { g_interrupt = 0; }

LineRead SessionInput::read(const std::string& prompt, std::string& line) {
  line.clear();
  if (!terminal_) {
    char* buf = nullptr;
    std::size_t size = 0;
    const ssize_t n = ::getline(&buf, &size, stdin);
    const bool failed = n < 0 && std::ferror(stdin);
    if (n >= 0) line.assign(buf, static_cast<std::size_t>(n));
    std::free(buf);
    if (n < 0) return failed ? LineRead::kError : LineRead::kEnd;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return LineRead::kLine;
  }
  Editor& ed = g_editor;
  ed.prompt = prompt;
  std::fflush(stdout);
  // A Ctrl-C that came while nothing ran is spent: the read starts afresh.
  drain_wake();
  g_interrupt = 0;
  int count = 0;
  g_editing = 1;
  const char* got = ::el_gets(ed.el, &count);
  g_editing = 0;
  if (g_interrupt != 0) {
    // Ctrl-C: the line typed so far is dropped.
    g_interrupt = 0;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return LineRead::kLine;
  }
  if (got == nullptr) return count < 0 ? LineRead::kError : LineRead::kEnd;
  line.assign(got);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!ed.history_path.empty() && line.find_first_not_of(" \t") != std::string::npos &&
      (ed.added.empty() || ed.added.back() != line)) {
    ed.added.push_back(line);
    if (ed.added.size() > kHistoryLines) ed.added.pop_front();
  }
  enter_history(ed, line);
  return LineRead::kLine;
}

}  // namespace pfit
