// Running numbers taken from a shared counter file under an advisory lock.
#include "runtime/counter_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "runtime/channel.h"
#include "runtime/layout.h"

namespace runtime {

namespace {

// Opens the counter file for reading and writing (reading only when it cannot be written), as a
// regular file only; -1 when it cannot be used. A FIFO is not waited for, and a link (planted in
// a shared directory to have its target truncated, or created) is never followed.
int open_counter(const std::string& path) {
  if (path.find('\0') != std::string::npos) return -1;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The number in the first record, if it holds one. The record is read at most kMaxRecord deep,
// like any line of a file.
bool read_first_record(int fd, std::int32_t& value) {
  std::string record;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(record.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    record.append(buf.data(), static_cast<std::size_t>(n));
    if (record.find('\n') != std::string::npos || record.size() > kMaxRecord) break;
  }
  if (record.empty()) return false;  // an empty file holds no record
  const std::size_t end = record.find('\n');
  if (end == std::string::npos && record.size() > kMaxRecord) return false;
  record.resize(end == std::string::npos ? record.size() : end);
  if (!record.empty() && record.back() == '\r') record.pop_back();
  std::int32_t v = 0;
  const Target t[] = {&v};
  if (read_layout_text(record, "(1X,I5)", t) != ReadStatus::kOk) return false;
  value = v;
  return true;
}

}  // namespace

bool take_running_number(const std::string& path, NextNumber next, std::int32_t& number) {
  const int fd = open_counter(path);
  if (fd < 0) {
    number = next(false, 0);
    return false;
  }
  // Waits while another program holds the file; a file system without locks still gets its number.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::int32_t old = 0;
  const bool read = read_first_record(fd, old);
  number = next(read, read ? old : 0);
  const std::string record = format_layout_args("(1X,I5)", number);
  bool written = ::ftruncate(fd, 0) == 0;
  std::size_t done = 0;
  while (written && done < record.size()) {
    const ssize_t n =
        ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing lets go of the lock.
  if (::close(fd) != 0) written = false;
  return written;
}

}  // namespace runtime
