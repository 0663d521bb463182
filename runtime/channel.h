// Numbered input/output channels: the console (5 in, 6 out), the error stream (0) and files.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace runtime {

// One channel: a stdio stream, or, for tests, an in-memory sink or source.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  // Output. Bytes are written as given; a failed write is remembered in failed().
  void put(std::string_view bytes);
  void flush();
  bool failed() const { return failed_; }

  // Input: one line without its line end (a CR before the LF is dropped). False at end of input.
  bool get_line(std::string& line);
  // True when the channel reads from an interactive terminal.
  bool at_terminal() const;

  bool is_open() const { return file_ != nullptr || sink_ != nullptr || source_active_; }

  // Binds the channel to a stream it does not own (the standard streams).
  void attach(std::FILE* f);
  // Opens a file; false (and the channel stays closed) when it cannot be opened.
  // mode is an fopen mode ("r", "w", "a+", ...).
  bool open_file(const std::string& path, const char* mode);
  // Writes to a string instead of a stream (tests).
  void attach_sink(std::string* sink);
  // Reads lines from a text instead of a stream (tests).
  void attach_source(std::string text);
  // Closes the channel; false when a write or the close itself failed since it was opened.
  bool close();

 private:
  std::FILE* file_ = nullptr;
  bool owns_ = false;
  bool failed_ = false;
  std::string* sink_ = nullptr;
  bool source_active_ = false;
  std::string source_;
  std::size_t source_pos_ = 0;
};

// Channel numbers used by the programs.
inline constexpr int kErrorUnit = 0;
inline constexpr int kConsoleIn = 5;
inline constexpr int kConsoleOut = 6;
inline constexpr int kMaxUnit = 99;

// The channel table. Units 0, 5 and 6 start bound to stderr, stdin and stdout.
Channel& unit(int n);

// Opens file `path` on unit n (closing what was open there). Modes: read an existing file,
// read with creation (an absent file is created empty first), write (replace content).
enum class OpenMode { kRead, kReadCreate, kWrite };
bool open_unit(int n, const std::string& path, OpenMode mode);
bool close_unit(int n);  // false when writing to the unit failed

// Rebinds units 0, 5 and 6 to the standard streams and closes every other unit (tests).
void reset_units();

// Flushes every output channel; used before a stop so that nothing written is lost.
void flush_all();

}  // namespace runtime
