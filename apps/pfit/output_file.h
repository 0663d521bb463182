// Files pfit writes: made under a temporary name of their own and renamed over their name when
// complete, and standard output written with every failure seen.
#pragma once

#include <string>
#include <string_view>

namespace pfit {

// A file written under a fresh temporary name in the directory of its path (created exclusively,
// so no planted link is followed and no other run shares the name) and renamed over the path by
// commit(). Dropped without commit (or on a failure), the temporary file is removed.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // False with one line in error when the temporary file cannot be made.
  bool open(const std::string& path, std::string& error);
  // Appends text; a failure is remembered and reported by commit().
  void write(std::string_view text);
  // Flushes, closes and renames; false with one line in error when any step failed (the
  // temporary file is then removed and path is left as it was).
  bool commit(std::string& error);

 private:
  void drop();
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  int errno_ = 0;  // the first write failure
  int slot_ = -1;  // where a signal's handler finds the temporary name
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of unfinished OutputFiles before
// the process ends as the signal would end it.
void remove_temporaries_on_signals();

// Writes all of text to a file descriptor; false on any failure (EPIPE included).
bool write_all(int fd, std::string_view text);

// True when a and b name the same existing file.
bool same_file(const std::string& a, const std::string& b);

}  // namespace pfit
