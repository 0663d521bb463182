// The console reader at a terminal (line editor, history file, Ctrl-C) and the handlers of the
// signals that end the program.
#include "fitpkg/dialogue/console_reader.h"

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
#include <deque>
#include <string>

#include "runtime/channel.h"
#include "runtime/exit_status.h"
#include "runtime/interrupt.h"
#include "runtime/layout.h"
#include "runtime/text.h"

namespace fitpkg {

namespace {

constexpr std::size_t kHistoryLines = 1000;  // lines kept in the history and its file

// State the signal handlers share with the reader: only what a handler may touch.
int g_wake[2] = {-1, -1};                  // Ctrl-C writes a byte here to end a waiting read
volatile std::sig_atomic_t g_editing = 0;  // the editor holds the terminal in its own mode
termios g_terminal{};                      // the terminal's mode before the editor changed it

// The line editor and its history.
struct Editor {
  EditLine* el = nullptr;
  History* hist = nullptr;
  std::string prompt;             // the open line shown in front of the text typed
  std::string history_path;       // ~/.<program>_history; empty: no history file
  std::deque<std::string> added;  // lines entered in this run, for the file
  std::string newest;             // the newest history line, never entered twice in a row
  bool warned = false;            // the one warning about the history file has been given
  // The warning lines, formatted when the file is named: the save runs at exit, when the layout
  // writer's own state may be gone already.
  std::string cannot_read;
  std::string cannot_write;
};

Editor& editor() {
  static Editor e;
  return e;
}

// --- signal handlers ----------------------------------------------------------------------------

// Ctrl-C at a terminal: the request a fit honours at its next evaluation, and a wake-up for a
// read waiting for a key.
void on_interrupt(int) {
  const int saved = errno;
  runtime::request_interrupt();
  if (g_wake[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
  }
  errno = saved;
}

// A signal that ends the program: files still being written go, the terminal gets its mode
// back, and the signal then ends the program as it would have without a handler.
void on_ending(int sig) {
  runtime::remove_held_files();
  if (g_editing != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // delivered when this handler returns
}

void catch_signals(bool terminal) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    // Ignored from the start (nohup, a job started in the background): it stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // Other waits (a print command, the plot window) carry on after a Ctrl-C; the reader waits
    // in poll, which a signal always ends.
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = sig == SIGINT && terminal ? on_interrupt : on_ending;
    ::sigaction(sig, &sa, nullptr);
  }
}

// --- history file -----------------------------------------------------------------------------

void warn_once(const std::string& line) {
  Editor& ed = editor();
  if (ed.warned) return;
  ed.warned = true;
  runtime::Channel& err = runtime::unit(runtime::kErrorUnit);
  err.put(line);
  err.flush();
}

enum class FileRead { kAbsent, kRead, kFailed };

// The last kHistoryLines non-blank lines of the history file.
FileRead read_history_file(const std::string& path, std::deque<std::string>& lines) {
  lines.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? FileRead::kAbsent : FileRead::kFailed;
  }
  runtime::Channel file;
  if (!file.open_file(path, "r", true)) return FileRead::kFailed;
  std::string line;
  runtime::LineStatus status;
  while ((status = file.read_line(line)) == runtime::LineStatus::kOk) {
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    lines.push_back(line);
    if (lines.size() > kHistoryLines) lines.pop_front();
  }
  return status == runtime::LineStatus::kError ? FileRead::kFailed : FileRead::kRead;
}

// ~/.<program>_history, following a link to where it points; empty without a home directory
// or a program name.
std::string history_path(std::string_view program) {
  const char* home = std::getenv("HOME");
  std::string name(runtime::trim_right(program));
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

void enter_history(Editor& ed, const std::string& line) {
  if (line.find_first_not_of(' ') == std::string::npos || line == ed.newest) return;
  HistEvent ev;
  ::history(ed.hist, &ev, H_ENTER, line.c_str());
  ed.newest = line;
}

// At exit: the lines of this run joined to the file as it is now (another run may have written
// it meanwhile), the last kHistoryLines of them written to a new file that then replaces it.
// A file that exists but cannot be read is left alone.
void save_history() {
  Editor& ed = editor();
  if (!ed.history_path.empty() && !ed.added.empty()) {
    std::deque<std::string> lines;
    if (read_history_file(ed.history_path, lines) == FileRead::kFailed) {
      warn_once(ed.cannot_read);
    } else {
      for (const std::string& line : ed.added) {
        if (!lines.empty() && lines.back() == line) continue;
        lines.push_back(line);
        if (lines.size() > kHistoryLines) lines.pop_front();
      }
      runtime::Channel file;
      std::string temp;
      bool ok = file.create_unique(ed.history_path, temp);
      if (ok) {
        const int held = runtime::hold_file(temp);
        ::chmod(temp.c_str(), 0600);  // what was typed is the user's own business
        for (const std::string& line : lines) {
          file.put(line);
          file.put("\n");
        }
        ok = file.close() && std::rename(temp.c_str(), ed.history_path.c_str()) == 0;
        if (!ok) ::unlink(temp.c_str());
        runtime::release_file(held);
      }
      if (!ok) warn_once(ed.cannot_write);
    }
  }
  if (ed.el != nullptr) ::el_end(ed.el);
  if (ed.hist != nullptr) ::history_end(ed.hist);
  ed.el = nullptr;
  ed.hist = nullptr;
}

// --- the editor -------------------------------------------------------------------------------

char* editor_prompt(EditLine*) { return editor().prompt.data(); }

void drain_wake() {
  char buf[64];
  while (::read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

// One character for the editor: waits for a key or a Ctrl-C, whichever comes first. A Ctrl-C
// ends the read as an interrupted one (-1, EINTR); 0 is the end of input, -1 a failed read.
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
      if (runtime::interrupt_pending()) {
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

// The console's line reader at a terminal.
runtime::LineStatus read_edited(std::string& line) {
  Editor& ed = editor();
  runtime::Channel& out = runtime::unit(runtime::kConsoleOut);
  ed.prompt = out.open_line();
  out.flush();
  // A Ctrl-C that came while no fit ran is spent: the read starts afresh.
  drain_wake();
  runtime::clear_interrupt();
  // The prompt is on the screen already; the editor draws it again over itself, from the start
  // of the line, so that it knows where the text typed begins.
  if (!ed.prompt.empty()) {
    std::fputc('\r', stdout);
    std::fflush(stdout);
  }
  int count = 0;
  g_editing = 1;
  const char* got = ::el_gets(ed.el, &count);
  g_editing = 0;
  if (runtime::interrupt_pending()) {
    // Ctrl-C: the line typed so far is dropped and the reader gets an empty one.
    runtime::clear_interrupt();
    out.put("\n");
    out.flush();
    line.clear();
    return runtime::LineStatus::kOk;
  }
  if (got == nullptr) return count < 0 ? runtime::LineStatus::kError : runtime::LineStatus::kEnd;
  line.assign(got);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  out.line_ended();  // the Enter ended the line on the screen
  if (!ed.history_path.empty() && line.find_first_not_of(' ') != std::string::npos &&
      (ed.added.empty() || ed.added.back() != line)) {
    ed.added.push_back(line);
    if (ed.added.size() > kHistoryLines) ed.added.pop_front();
  }
  enter_history(ed, line);
  return runtime::LineStatus::kOk;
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

bool start_editor(std::string_view program) {
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  ::tcgetattr(STDIN_FILENO, &g_terminal);
  // Characters beyond ASCII are read and shown in the user's own encoding.
  std::setlocale(LC_CTYPE, "");
  Editor& ed = editor();
  ed.el = ::el_init(std::string(runtime::trim_right(program)).c_str(), stdin, stdout, stderr);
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
  bind_keys(ed.el);
  ::el_source(ed.el, nullptr);  // the user's own ~/.editrc, as every editor of this kind reads

  ed.history_path = history_path(program);
  if (!ed.history_path.empty()) {
    ed.cannot_read =
        runtime::format_layout_args("(' CANNOT READ HISTORY FILE ',A)", ed.history_path);
    ed.cannot_write =
        runtime::format_layout_args("(' CANNOT WRITE HISTORY FILE ',A)", ed.history_path);
    std::deque<std::string> lines;
    if (read_history_file(ed.history_path, lines) == FileRead::kFailed) {
      warn_once(ed.cannot_read);
    }
    for (const std::string& line : lines) enter_history(ed, line);
  }
  std::atexit(save_history);
  return true;
}

}  // namespace

void open_console(std::string_view program) {
  static bool opened = false;
  if (opened) return;
  opened = true;
  runtime::Channel& in = runtime::unit(runtime::kConsoleIn);
  const bool terminal = in.at_terminal() && runtime::unit(runtime::kConsoleOut).at_terminal() &&
                        start_editor(program);
  if (terminal) in.set_line_reader(read_edited);
  catch_signals(terminal);
  runtime::ignore_file_size_signal();
}

}  // namespace fitpkg
