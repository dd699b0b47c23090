/*
 * Tests ReadFile and WriteFileAtomic with relative paths, which dir.Read and the directory listing
 * show resolve inside the TempDir. Errors read as operation, path and a lowercase reason, and
 * success returns an Error that tests false. A replaced file keeps its mode, and a write leaves no
 * extra file beside it.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace {

// Returns permission bits only; a failed stat leaves the struct zeroed, so a missing file reports
// 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ReadFile, MissingFileNamesOperationAndPath) {
  testing_support::TempDir dir;
  auto r = base::ReadFile("config.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open config.yaml: no such file or directory");
}

TEST(WriteFileAtomic, NewFileGetsModeAndOldFileKeepsIts) {
  testing_support::TempDir dir;
  ASSERT_FALSE(base::WriteFileAtomic("new.txt", "one", 0600));
  EXPECT_EQ(ModeOf("new.txt"), 0600u);
  EXPECT_EQ(dir.Read("new.txt"), "one");

  ::chmod("new.txt", 0640);
  ASSERT_FALSE(base::WriteFileAtomic("new.txt", "two", 0600));
  // The requested 0600 applies only to new files, so the existing 0640 survives the replace.
  EXPECT_EQ(ModeOf("new.txt"), 0640u);
  EXPECT_EQ(dir.Read("new.txt"), "two");
  // Nothing is left behind beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(WriteFileAtomic, MissingFolderIsAnError) {
  testing_support::TempDir dir;
  EXPECT_EQ(base::WriteFileAtomic("no/such/f.txt", "x", 0600).text(),
            "open no/such/f.txt: no such file or directory");
}

TEST(WriteFileAtomic, ReadOnlyFileKeepsItsContents) {
  testing_support::TempDir dir;
  dir.Write("f.txt", "old");
  ::chmod("f.txt", 0400);
  // Skips where the process can write a 0400 file anyway, since then no error can occur.
  if (::access("f.txt", W_OK) == 0) GTEST_SKIP() << "running with rights that ignore modes";
  const base::Error err = base::WriteFileAtomic("f.txt", "new", 0600);
  EXPECT_EQ(err.text(), "open f.txt: permission denied");
  EXPECT_EQ(dir.Read("f.txt"), "old");
}

TEST(WriteFileAtomic, ReplacesTheTargetOfALink) {
  testing_support::TempDir dir;
  dir.Write("real.txt", "old");
  std::filesystem::create_symlink("real.txt", "link.txt");
  ASSERT_FALSE(base::WriteFileAtomic("link.txt", "new", 0600));
  EXPECT_TRUE(std::filesystem::is_symlink("link.txt"));
  EXPECT_EQ(dir.Read("real.txt"), "new");
}

}  // namespace
