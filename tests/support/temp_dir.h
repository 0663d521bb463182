// A fresh temporary directory that a test works in; the previous working directory comes back
// and the directory is removed when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file inside the directory.
  void write(const std::string& name, const std::string& content) const;
  // The content of a file inside the directory ("" when absent).
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// The whole content of a file ("" when absent).
std::string read_file(const std::filesystem::path& p);

}  // namespace testing_support
