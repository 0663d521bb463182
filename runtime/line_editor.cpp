// The line editor at a terminal (libedit, history file, Ctrl-C waking a read) and the handlers of
// the signals that end a program.
#include "runtime/line_editor.h"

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
#include <cwchar>
#include <iterator>

#include "runtime/channel.h"
#include "runtime/text.h"

namespace runtime {

namespace {

// State the signal handlers share with the editor: only what a handler may touch.
int g_wake[2] = {-1, -1};                  // Ctrl-C writes a byte here to end a waiting read
volatile std::sig_atomic_t g_editing = 0;  // the editor holds the terminal in its own mode
termios g_terminal{};                      // the terminal's mode before the editor changed it
void (*g_raise)() = nullptr;               // Ctrl-C's request, set before the handler is
constexpr int kCaught[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction g_previous[std::size(kCaught)];  // the handlers of kCaught before ours

// --- signal handlers ----------------------------------------------------------------------------

// Ctrl-C at a terminal: the program's interrupt request, and a wake-up for a read waiting for a
// key.
void on_interrupt(int) {
  const int saved = errno;
  if (g_raise != nullptr) g_raise();
  if (g_wake[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
  }
  errno = saved;
}

// A signal that ends the program: the terminal gets its mode back, files still being written
// go, then the handler that was there before ours runs or the signal ends the program as it
// would have without a handler.
void on_ending(int sig) {
  if (g_editing != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal);
  remove_held_files();
  for (std::size_t k = 0; k < std::size(kCaught); ++k) {
    const struct sigaction& old = g_previous[k];
    if (kCaught[k] != sig || (old.sa_flags & SA_SIGINFO) != 0) continue;
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
      old.sa_handler(sig);
      return;
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // delivered when this handler returns
}

// --- history file -------------------------------------------------------------------------------

enum class FileRead { kAbsent, kRead, kFailed };

// The last kHistoryLines non-blank lines of the history file.
FileRead read_history_file(const std::string& path, std::deque<std::string>& lines) {
  lines.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? FileRead::kAbsent : FileRead::kFailed;
  }
  Channel file;
  if (!file.open_file(path, "r", true)) return FileRead::kFailed;
  std::string line;
  LineStatus status;
  while ((status = file.read_line(line)) == LineStatus::kOk) {
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    lines.push_back(line);
    if (lines.size() > LineEditor::kHistoryLines) lines.pop_front();
  }
  return status == LineStatus::kError ? FileRead::kFailed : FileRead::kRead;
}

void drain_wake() {
  char buf[64];
  while (::read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

// Keys beyond the editor's defaults: Ctrl-R searches the history backwards, Ctrl-W deletes the
// word before the cursor, and the Home, End, Delete and Ctrl-arrow keys as the common terminals
// send them.
void bind_keys(EditLine* el) {
  struct Binding {
    const char* key;
    const char* command;
  };
  static constexpr Binding kBindings[] = {
      {"^R", "em-inc-search-prev"},
      {"^W", "ed-delete-prev-word"},
      {"\\e[H", "ed-move-to-beg"},
      {"\\eOH", "ed-move-to-beg"},
      {"\\e[1~", "ed-move-to-beg"},
      {"\\e[7~", "ed-move-to-beg"},
      {"\\e[F", "ed-move-to-end"},
      {"\\eOF", "ed-move-to-end"},
      {"\\e[4~", "ed-move-to-end"},
      {"\\e[8~", "ed-move-to-end"},
      {"\\e[3~", "ed-delete-next-char"},
      {"\\e[1;5D", "ed-prev-word"},
      {"\\e[1;5C", "em-next-word"},
  };
  for (const Binding& b : kBindings) ::el_set(el, EL_BIND, b.key, b.command, nullptr);
}

}  // namespace

std::string history_file(std::string_view program) {
  const char* home = std::getenv("HOME");
  std::string name(trim_right(program));
  if (home == nullptr || *home == '\0' || name.empty()) return {};
  for (char& c : name) {
    if (c == '/' || c == ' ') c = '_';
  }
  std::string path = std::string(home) + "/." + name + "_history";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  return path;
}

void catch_signals(const InterruptRequest* at_terminal) {
  g_raise = at_terminal != nullptr ? at_terminal->raise : nullptr;
  for (std::size_t k = 0; k < std::size(kCaught); ++k) {
    const int sig = kCaught[k];
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    // Ignored from the start (nohup, a job started in the background): it stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    // Called again, ours are there already: what came before them stays the handler to run.
    if (old.sa_handler != on_ending && old.sa_handler != on_interrupt) g_previous[k] = old;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // Other waits (a print command, the plot window) carry on after a Ctrl-C; the editor waits
    // in poll, which a signal always ends.
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = sig == SIGINT && at_terminal != nullptr ? on_interrupt : on_ending;
    ::sigaction(sig, &sa, nullptr);
  }
}

// --- the editor ---------------------------------------------------------------------------------

namespace {

// The editor that started `el`.
LineEditor* editor_of(EditLine* el) {
  void* data = nullptr;
  ::el_get(el, EL_CLIENTDATA, &data);
  return static_cast<LineEditor*>(data);
}

}  // namespace

char* LineEditor::prompt_of(EditLine* el) { return editor_of(el)->prompt_.data(); }

// One character for the editor: waits for a key or a Ctrl-C, whichever comes first. A Ctrl-C
// ends the read as an interrupted one (-1, EINTR); 0 is the end of input, -1 a failed read.
int LineEditor::read_key(EditLine* el, wchar_t* ch) {
  const LineEditor* ed = editor_of(el);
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
      if (ed->interrupt_.pending()) {
        errno = EINTR;
        return -1;
      }
      continue;  // a wake-up left over from a Ctrl-C already taken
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

bool LineEditor::start(std::string_view program,
                       std::string history_path,
                       const InterruptRequest& interrupt,
                       Warning warn) {
  stop();
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  ::tcgetattr(STDIN_FILENO, &g_terminal);
  // Characters beyond ASCII are read and shown in the user's own encoding.
  std::setlocale(LC_CTYPE, "");
  el_ = ::el_init(std::string(trim_right(program)).c_str(), stdin, stdout, stderr);
  hist_ = ::history_init();
  if (el_ == nullptr || hist_ == nullptr) {
    stop();
    return false;
  }
  interrupt_ = interrupt;
  warn_ = std::move(warn);
  HistEvent ev;
  ::history(hist_, &ev, H_SETSIZE, static_cast<int>(kHistoryLines));
  ::el_set(el_, EL_CLIENTDATA, this);
  ::el_set(el_, EL_EDITOR, "emacs");
  ::el_set(el_, EL_HIST, ::history, hist_);
  ::el_set(el_, EL_PROMPT, prompt_of);
  ::el_set(el_, EL_GETCFN, read_key);
  bind_keys(el_);
  ::el_source(el_, nullptr);  // the user's own ~/.editrc, as every editor of this kind reads

  history_path_ = std::move(history_path);
  if (!history_path_.empty()) {
    std::deque<std::string> lines;
    if (read_history_file(history_path_, lines) == FileRead::kFailed) {
      warn_once(HistoryTrouble::kCannotRead);
    }
    for (const std::string& line : lines) enter(line);
  }
  return true;
}

EditRead LineEditor::read(const std::string& prompt, std::string& line) {
  line.clear();
  prompt_ = prompt;
  // A Ctrl-C that came while nothing waited for it is spent: the read starts afresh.
  drain_wake();
  interrupt_.clear();
  int count = 0;
  g_editing = 1;
  const char* got = ::el_gets(el_, &count);
  g_editing = 0;
  if (interrupt_.pending()) {
    interrupt_.clear();
    return EditRead::kInterrupted;
  }
  if (got == nullptr) return count < 0 ? EditRead::kFailed : EditRead::kEnd;
  line.assign(got);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  remember(line);
  return EditRead::kLine;
}

void LineEditor::remember(const std::string& line) {
  if (line.find_first_not_of(' ') == std::string::npos) return;
  if (!history_path_.empty() && (added_.empty() || added_.back() != line)) {
    added_.push_back(line);
    if (added_.size() > kHistoryLines) added_.pop_front();
  }
  enter(line);
}

// Into the editor's history only: a blank line, or the newest one again, stays out.
void LineEditor::enter(const std::string& line) {
  if (line.find_first_not_of(' ') == std::string::npos || line == newest_) return;
  HistEvent ev;
  ::history(hist_, &ev, H_ENTER, line.c_str());
  newest_ = line;
}

void LineEditor::warn_once(HistoryTrouble trouble) {
  if (warned_) return;
  warned_ = true;
  if (warn_) warn_(trouble);
}

void LineEditor::save_history() {
  if (history_path_.empty() || added_.empty()) return;
  std::deque<std::string> lines;
  if (read_history_file(history_path_, lines) == FileRead::kFailed) {
    warn_once(HistoryTrouble::kCannotRead);
    return;
  }
  for (const std::string& line : added_) {
    if (!lines.empty() && lines.back() == line) continue;
    lines.push_back(line);
    if (lines.size() > kHistoryLines) lines.pop_front();
  }
  Channel file;
  std::string temp;
  bool ok = file.create_unique(history_path_, temp);
  if (ok) {
    // Held while written, so that a signal ending the program leaves no temporary behind.
    const int held = hold_file(temp);
    ::chmod(temp.c_str(), 0600);  // what was typed is the user's own business
    for (const std::string& line : lines) {
      file.put(line);
      file.put("\n");
    }
    ok = file.close() && std::rename(temp.c_str(), history_path_.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    release_file(held);
  }
  if (!ok) warn_once(HistoryTrouble::kCannotWrite);
}

void LineEditor::stop() {
  if (el_ != nullptr) ::el_end(el_);
  if (hist_ != nullptr) ::history_end(hist_);
  el_ = nullptr;
  hist_ = nullptr;
}

}  // namespace runtime
