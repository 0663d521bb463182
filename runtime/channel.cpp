// Numbered input/output channels over stdio streams or in-memory text.
#include "runtime/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "runtime/interrupt.h"

namespace runtime {

namespace {

// Waits until the FIFO open for reading on fd has data or a writer that came and went, as cat
// does. An interrupt request (Ctrl-C at a terminal) ends the wait, and is taken: false. The signal
// is held back between looking at the request and starting the wait, so that one arriving in
// between still ends it.
bool wait_for_writer(int fd) {
  sigset_t interrupt;
  sigset_t before;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, &before);
  bool ready = false;
  for (;;) {
    if (interrupt_pending()) {
      clear_interrupt();  // the wait has honoured it
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::ppoll(&p, 1, nullptr, &before);
    if (rc > 0) {
      ready = true;
      break;
    }
    if (rc < 0 && errno != EINTR) break;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ready;
}

}  // namespace

void Channel::put(std::string_view bytes) {
  if (sink_ != nullptr) {
    sink_->append(bytes);
    return;
  }
  if (file_ == nullptr || bytes.empty()) return;
  wrote_ = true;
  // A buffered stream may take the bytes and fail only when it writes its buffer out (a line
  // buffer at the line end): that failure shows only in the stream's error indicator.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() ||
      std::ferror(file_) != 0) {
    failed_ = true;
  }
  if (track_open_line_) {
    const std::size_t end = bytes.rfind('\n');
    if (end != std::string_view::npos) {
      open_line_.assign(bytes.substr(end + 1));
    } else {
      open_line_.append(bytes);
    }
    if (open_line_.size() > kMaxOpenLine) open_line_.erase(0, open_line_.size() - kMaxOpenLine);
  }
}

void Channel::set_line_buffered() {
  if (file_ != nullptr) std::setvbuf(file_, nullptr, _IOLBF, 0);
}

void Channel::flush() {
  // Flushing is for output; an input stream has nothing to force out.
  if (file_ == nullptr || file_ == stdin) return;
  if (std::fflush(file_) != 0 || (wrote_ && std::ferror(file_) != 0)) failed_ = true;
}

LineStatus Channel::read_line(std::string& line) {
  line.clear();
  if (input_state_ != LineStatus::kOk) return input_state_;
  bool cut = false;
  if (reader_ != nullptr) {
    const LineStatus status = reader_(line);
    if (status != LineStatus::kOk) {
      // Like a stream's end of file: every later read ends too.
      input_state_ = status;
      line.clear();
      return status;
    }
    cut = line.size() > kMaxRecord;
    if (cut) line.resize(kMaxRecord);
  } else if (source_active_) {
    if (source_pos_ >= source_.size()) return LineStatus::kEnd;
    std::size_t end = source_.find('\n', source_pos_);
    if (end == std::string::npos) end = source_.size();
    cut = end - source_pos_ > kMaxRecord;
    line.assign(source_, source_pos_, std::min(end - source_pos_, kMaxRecord));
    source_pos_ = end + 1;
  } else {
    if (file_ == nullptr) return LineStatus::kEnd;
    int ch = std::getc(file_);
    if (ch == EOF && std::ferror(file_) == 0) return LineStatus::kEnd;
    std::size_t length = 0;  // characters of the line, taken or skipped
    bool too_long = false;   // a file line beyond kMaxRecord
    while (ch != EOF && ch != '\n') {
      if (length == kMaxRecord && !cut_long_lines_) {
        too_long = true;
        break;
      }
      if (length == kMaxConsoleRun) {
        input_state_ = LineStatus::kEnd;
        break;
      }
      if (length < kMaxRecord) line.push_back(static_cast<char>(ch));
      ++length;
      ch = std::getc(file_);
    }
    cut = length > kMaxRecord;
    if (too_long || (ch == EOF && std::ferror(file_) != 0)) {
      // Nothing of the line is handed on, and nothing after it is read.
      input_state_ = LineStatus::kError;
      line_too_long_ = too_long;
      line.clear();
      ++lines_read_;
      return LineStatus::kError;
    }
  }
  if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
  ++lines_read_;
  return LineStatus::kOk;
}

bool Channel::at_terminal() const { return file_ != nullptr && ::isatty(::fileno(file_)) == 1; }

void Channel::attach(std::FILE* f) {
  close();
  file_ = f;
  owns_ = false;
  cut_long_lines_ = true;
  track_open_line_ = true;
}

bool Channel::adopt(int fd, const char* mode) {
  std::FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  file_ = f;
  owns_ = true;
  cut_long_lines_ = false;
  return true;
}

bool Channel::open_file(const std::string& path, const char* mode, bool regular_only) {
  close();
  // A name with a NUL byte in it would open the file named by its first part only.
  if (path.find('\0') != std::string::npos) return false;
  const std::string_view m(mode);
  const bool plus = m.find('+') != std::string_view::npos;
  int flags = O_CLOEXEC;
  bool truncate = false;
  switch (m.empty() ? 'r' : m.front()) {
    case 'w':
      // Truncated only once it is known what was opened.
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT;
      truncate = true;
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      flags |= plus ? O_RDWR : O_RDONLY;
      break;
  }
  // A FIFO read as data is waited for after it is opened (wait_for_writer), where Ctrl-C can
  // break the wait; opening it plainly would wait inside open, which the signal only restarts.
  const bool read_only = !plus && (m.empty() || m.front() == 'r');
  if (read_only && !regular_only) flags |= O_NONBLOCK;
  // Opening a FIFO would wait for its other end before the check could refuse it. A link is
  // never followed: in a directory shared with others it may have been planted to make the
  // program write (or create) the file it points at.
  if (regular_only) flags |= O_NONBLOCK | O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (regular_only && !S_ISREG(st.st_mode))) {
    ::close(fd);
    return false;
  }
  if (read_only && !regular_only && S_ISFIFO(st.st_mode) && !wait_for_writer(fd)) {
    ::close(fd);
    return false;
  }
  if ((flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return false;
  }
  return adopt(fd, mode);
}

bool Channel::create_unique(const std::string& prefix, std::string& path) {
  close();
  if (prefix.find('\0') != std::string::npos) return false;
  std::string name = prefix + ".XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp gives the owner alone access; a saved file is readable as a plain create makes it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (!adopt(fd, "w")) {
    std::remove(name.c_str());
    return false;
  }
  path = name;
  return true;
}

void Channel::attach_sink(std::string* sink) {
  close();
  sink_ = sink;
}

void Channel::attach_source(std::string text) {
  close();
  source_ = std::move(text);
  source_pos_ = 0;
  source_active_ = true;
  cut_long_lines_ = true;
}

bool Channel::close() {
  bool ok = !failed_;
  if (file_ != nullptr) {
    // A write that failed earlier inside the stream (its buffer written out) is remembered by
    // the stream's error indicator alone.
    if (wrote_ && std::ferror(file_) != 0) ok = false;
    if (owns_) {
      if (std::fclose(file_) != 0) ok = false;
    } else if (file_ != stdin) {
      if (std::fflush(file_) != 0) ok = false;
    }
  }
  file_ = nullptr;
  owns_ = false;
  sink_ = nullptr;
  source_active_ = false;
  source_.clear();
  source_pos_ = 0;
  failed_ = false;
  wrote_ = false;
  line_too_long_ = false;
  cut_long_lines_ = false;
  input_state_ = LineStatus::kOk;
  lines_read_ = 0;
  track_open_line_ = false;
  open_line_.clear();
  reader_ = nullptr;
  return ok;
}

namespace {

std::array<std::unique_ptr<Channel>, kMaxUnit + 1>& table() {
  static std::array<std::unique_ptr<Channel>, kMaxUnit + 1> channels = [] {
    std::array<std::unique_ptr<Channel>, kMaxUnit + 1> t;
    for (auto& c : t) c = std::make_unique<Channel>();
    t[kErrorUnit]->attach(stderr);
    t[kConsoleIn]->attach(stdin);
    t[kConsoleOut]->attach(stdout);
    return t;
  }();
  return channels;
}

}  // namespace

Channel& unit(int n) {
  // Out-of-range numbers land on a spare closed channel rather than outside the table.
  static Channel spare;
  if (n < 0 || n > kMaxUnit) return spare;
  return *table()[static_cast<std::size_t>(n)];
}

bool open_unit(int n, const std::string& path, OpenMode mode, bool regular_only) {
  Channel& ch = unit(n);
  switch (mode) {
    case OpenMode::kRead:
      return ch.open_file(path, "r", regular_only);
    case OpenMode::kReadCreate:
      // "a+" creates an absent file without touching an existing one; reads start at the top.
      if (!ch.open_file(path, "a+", regular_only)) return ch.open_file(path, "r", regular_only);
      return true;
    case OpenMode::kWrite:
      return ch.open_file(path, "w", regular_only);
  }
  return false;
}

bool close_unit(int n) { return unit(n).close(); }

void reset_units() {
  for (int n = 0; n <= kMaxUnit; ++n) unit(n).close();
  unit(kErrorUnit).attach(stderr);
  unit(kConsoleIn).attach(stdin);
  unit(kConsoleOut).attach(stdout);
}

void flush_all() {
  for (int n = 0; n <= kMaxUnit; ++n) unit(n).flush();
}

}  // namespace runtime
