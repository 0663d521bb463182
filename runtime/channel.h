// Numbered input/output channels: the console (5 in, 6 out), the error stream (0) and files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace runtime {

// The longest line a read takes. In a file a longer line is a read error of that file, so that a
// file without line ends (a device, a runaway writer) cannot make a read hold all of it; on the
// console a longer line is cut here and the rest of it skipped.
inline constexpr std::size_t kMaxRecord = 64 * 1024;
// A console line that has still not ended this far in is taken as the end of input: no one types
// it, and skipping an endless one would never return.
inline constexpr std::size_t kMaxConsoleRun = 16 * kMaxRecord;
// The longest open line (Channel::open_line) an attached stream keeps.
inline constexpr std::size_t kMaxOpenLine = 1024;

// Outcome of reading one line: a line, the end of the input, or a read error (a line longer than
// kMaxRecord in a file, or the system reporting a failed read). A read error, and the end taken
// for a runaway console line, stay: every later read of the channel gives the same answer.
enum class LineStatus { kOk, kEnd, kError };

// Reads one line in place of a console stream's own reading (the line editor at a terminal).
using LineReader = LineStatus (*)(std::string& line);

// One channel: a stdio stream, or, for tests, an in-memory sink or source.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  // Output. Bytes are written as given; a failed write is remembered in failed(), also one that
  // the stream reports only later through its error indicator (a buffer written out on flush).
  void put(std::string_view bytes);
  void flush();
  bool failed() const { return failed_; }
  // On an attached stream (the console): the text written since the last line end, which a
  // layout ending in '$' leaves open for the answer typed behind it (at most kMaxOpenLine
  // characters, the last ones). line_ended() says that the screen's line has ended without a
  // write on this channel (an answer typed behind the open text ends it).
  const std::string& open_line() const { return open_line_; }
  void line_ended() { open_line_.clear(); }
  // Writes every line to the stream as soon as it ends, so that the file holds whole lines
  // whenever the program is stopped. Called right after the file is opened.
  void set_line_buffered();

  // Input: one line without its line end (a CR before the LF is dropped). Files opened by the
  // channel get a read error for a line longer than kMaxRecord; attached streams (the console)
  // and sources cut such a line and skip its rest (see kMaxConsoleRun).
  LineStatus read_line(std::string& line);
  // The same as a yes/no: false at the end of input and on a read error.
  bool get_line(std::string& line) { return read_line(line) == LineStatus::kOk; }
  // Lines taken since the channel was opened, the one a read error stopped at included.
  std::size_t lines_read() const { return lines_read_; }
  // True when the read error of a file was a line longer than kMaxRecord (line lines_read()),
  // so that a reader can say why it stopped.
  bool line_too_long() const { return line_too_long_; }
  // True when the channel reads from (or writes to) an interactive terminal.
  bool at_terminal() const;
  // Lines of an attached stream are taken from `reader` instead while it is set (nullptr: the
  // stream's own reading). Its end of input and read errors stay like the stream's. Attaching or
  // closing the channel drops the reader.
  void set_line_reader(LineReader reader) { reader_ = reader; }

  bool is_open() const { return file_ != nullptr || sink_ != nullptr || source_active_; }

  // Binds the channel to a stream it does not own (the standard streams).
  void attach(std::FILE* f);
  // Opens a file; false (and the channel stays closed) when it cannot be opened. mode is "r",
  // "w", "a+" or "r+" as for fopen; the descriptor is not inherited by child processes. A
  // directory is never opened. With regular_only anything but a regular file (a FIFO, a device,
  // a symbolic link, even one to a plain file or to nowhere) is refused too, without waiting for
  // a FIFO's other end and without creating a link's target: the files the programs keep for
  // themselves are used only when they are plain files under their own names. Without it, a
  // FIFO opened for reading is waited for until someone writes it, as cat waits; an interrupt
  // request (Ctrl-C at a terminal) ends that wait, and the open fails.
  bool open_file(const std::string& path, const char* mode, bool regular_only = false);
  // Creates a new file for writing under a unique name made from `prefix` (prefix + ".XXXXXX",
  // in the prefix's directory) and sets `path` to it. The file is created exclusively, so a link
  // or a file already at that name is never followed or reused; its permissions are those a
  // plain create would give. False when no file could be created.
  bool create_unique(const std::string& prefix, std::string& path);
  // Writes to a string instead of a stream (tests).
  void attach_sink(std::string* sink);
  // Reads lines from a text instead of a stream (tests).
  void attach_source(std::string text);
  // Closes the channel; false when a write or the close itself failed since it was opened.
  bool close();

 private:
  bool adopt(int fd, const char* mode);

  std::FILE* file_ = nullptr;
  bool owns_ = false;
  bool failed_ = false;
  bool wrote_ = false;           // something was put since the channel was opened
  bool line_too_long_ = false;   // the read error was an over-long line
  bool cut_long_lines_ = false;  // console behaviour for over-long lines (else a read error)
  LineStatus input_state_ = LineStatus::kOk;  // kEnd or kError once input has stopped for good
  std::size_t lines_read_ = 0;
  std::string* sink_ = nullptr;
  bool source_active_ = false;
  std::string source_;
  std::size_t source_pos_ = 0;
  bool track_open_line_ = false;  // attached output streams keep open_line_
  std::string open_line_;
  LineReader reader_ = nullptr;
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
// regular_only as for Channel::open_file.
enum class OpenMode { kRead, kReadCreate, kWrite };
bool open_unit(int n, const std::string& path, OpenMode mode, bool regular_only = false);
bool close_unit(int n);  // false when writing to the unit failed

// Rebinds units 0, 5 and 6 to the standard streams and closes every other unit (tests).
void reset_units();

// Flushes every output channel; used before a stop so that nothing written is lost.
void flush_all();

}  // namespace runtime
