/*
 * Makes a unique folder under TMPDIR (or /tmp when TMPDIR is unset or empty) and, when asked,
 * makes it the working directory. The destructor restores the previous directory and deletes the
 * folder unless MANLESS_KEEP_TEST_DIRS is non-empty. Write and Read resolve their names against
 * the folder.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {

TempDir::TempDir(bool enter) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/manless-test-XXXXXX";
  // mkdtemp fills in the trailing XXXXXX of tmpl in place, so afterwards tmpl names the created
  // folder; a failure aborts the process.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
  if (enter) {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // previous_ is set only when the folder was entered. The error_code overloads report failures
  // through ec instead of throwing out of the destructor.
  if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
  // MANLESS_KEEP_TEST_DIRS=1 leaves the folders for a look at what the gate wrote.
  const char* keep = std::getenv("MANLESS_KEEP_TEST_DIRS");
  if (!path_.empty() && !(keep && *keep)) std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& relative,
                                     const std::string& contents) const {
  const auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

std::string TempDir::Read(const std::string& relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_support
