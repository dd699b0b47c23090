// A fresh, empty working folder for one test. The program works on paths relative to its working
// directory (config.yaml, log_files/, log_STI/, records), so a test that builds a controller
// runs inside one of these.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  // Creates the folder; with `enter` the process works inside it until destruction.
  explicit TempDir(bool enter = true);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Writes `contents` to a file under the folder and returns its path.
  std::filesystem::path Write(const std::string& relative, const std::string& contents) const;
  // The whole contents of a file under the folder (empty when missing).
  std::string Read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

}  // namespace testing_support
