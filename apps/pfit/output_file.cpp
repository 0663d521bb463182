// Files written whole under a temporary name and renamed; writes that report every failure.
#include "apps/pfit/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pfit {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

OutputFile::~OutputFile() { drop(); }

void OutputFile::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool OutputFile::open(const std::string& path, std::string& error) {
  drop();
  path_ = path;
  errno_ = 0;
  // mkstemp creates the name exclusively (O_EXCL): an existing file or link of that name is
  // never opened.
  std::vector<char> name(path.begin(), path.end());
  for (const char c : std::string_view(".tmp-XXXXXX")) name.push_back(c);
  name.push_back('\0');
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  temp_ = name.data();
  // The file gets the permissions a newly created file would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
  return true;
}

void OutputFile::write(std::string_view text) {
  if (fd_ < 0 || errno_ != 0) return;
  if (!write_all(fd_, text)) errno_ = errno != 0 ? errno : EIO;
}

bool OutputFile::commit(std::string& error) {
  if (fd_ < 0) {
    error = "cannot write " + path_;
    return false;
  }
  int err = errno_;
  if (err == 0 && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) err = errno;
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
  if (err != 0) {
    error = "cannot write " + path_ + ": " + std::strerror(err);
    drop();
    return false;
  }
  temp_.clear();
  return true;
}

}  // namespace pfit
