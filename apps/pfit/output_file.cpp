// Files written whole under a temporary name and renamed; writes that report every failure.
#include "apps/pfit/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pfit {

namespace {

// The temporary files of this process not yet renamed, for a signal that ends it to remove.
// Written outside the handler only; the handler reads them with async-signal-safe calls.
constexpr int kSlots = 8;
constexpr std::size_t kNameBytes = 4096;
char g_temp_names[kSlots][kNameBytes];
volatile std::sig_atomic_t g_temp_used[kSlots];

int register_temp(const std::string& name) {
  if (name.size() >= kNameBytes) return -1;
  for (int k = 0; k < kSlots; ++k) {
    if (g_temp_used[k] == 0) {
      std::memcpy(g_temp_names[k], name.c_str(), name.size() + 1);
      g_temp_used[k] = 1;
      return k;
    }
  }
  return -1;
}

void unregister_temp(int slot) {
  if (slot >= 0) g_temp_used[slot] = 0;
}

extern "C" void remove_temps_and_end(int sig) {
  for (int k = 0; k < kSlots; ++k) {
    if (g_temp_used[k] != 0) ::unlink(g_temp_names[k]);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void remove_temporaries_on_signals() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = remove_temps_and_end;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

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
  unregister_temp(slot_);
  slot_ = -1;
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
  slot_ = register_temp(temp_);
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
  unregister_temp(slot_);
  slot_ = -1;
  return true;
}

}  // namespace pfit
