// Numbered input/output channels over stdio streams or in-memory text.
#include "runtime/channel.h"

#include <unistd.h>

#include <array>
#include <memory>

namespace runtime {

void Channel::put(std::string_view bytes) {
  if (sink_ != nullptr) {
    sink_->append(bytes);
    return;
  }
  if (file_ == nullptr || bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
}

void Channel::flush() {
  // Flushing is for output; an input stream has nothing to force out.
  if (file_ != nullptr && file_ != stdin && std::fflush(file_) != 0) failed_ = true;
}

bool Channel::get_line(std::string& line) {
  line.clear();
  if (source_active_) {
    if (source_pos_ >= source_.size()) return false;
    std::size_t end = source_.find('\n', source_pos_);
    if (end == std::string::npos) end = source_.size();
    line.assign(source_, source_pos_, end - source_pos_);
    source_pos_ = end + 1;
  } else {
    if (file_ == nullptr) return false;
    int ch = std::fgetc(file_);
    if (ch == EOF) return false;
    while (ch != EOF && ch != '\n') {
      line.push_back(static_cast<char>(ch));
      ch = std::fgetc(file_);
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool Channel::at_terminal() const { return file_ != nullptr && ::isatty(::fileno(file_)) == 1; }

void Channel::attach(std::FILE* f) {
  close();
  file_ = f;
  owns_ = false;
}

bool Channel::open_file(const std::string& path, const char* mode) {
  close();
  // A name with a NUL byte in it would open the file named by its first part only.
  if (path.find('\0') != std::string::npos) return false;
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (f == nullptr) return false;
  file_ = f;
  owns_ = true;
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
}

bool Channel::close() {
  bool ok = !failed_;
  if (file_ != nullptr) {
    if (owns_) {
      if (std::fclose(file_) != 0) ok = false;
    } else if (file_ != stdin) {
      std::fflush(file_);
    }
  }
  file_ = nullptr;
  owns_ = false;
  sink_ = nullptr;
  source_active_ = false;
  source_.clear();
  source_pos_ = 0;
  failed_ = false;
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

bool open_unit(int n, const std::string& path, OpenMode mode) {
  Channel& ch = unit(n);
  switch (mode) {
    case OpenMode::kRead:
      return ch.open_file(path, "r");
    case OpenMode::kReadCreate:
      // "a+" creates an absent file without touching an existing one; reads start at the top.
      if (!ch.open_file(path, "a+")) return ch.open_file(path, "r");
      return true;
    case OpenMode::kWrite:
      return ch.open_file(path, "w");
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
