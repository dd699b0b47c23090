// The update guard's step before each start, on a working folder: small shell scripts stand in
// for the builds, so that "the previous build serves again" is checked by running "manless".
#include "maintenance/update_trial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/digest.h"
#include "base/file.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

constexpr char kRunningBuild[] = "#!/bin/sh\necho 1.29.0-uat-qov\n";
constexpr char kTrialBuild[] = "#!/bin/sh\necho 1.30.0\n";

void WriteBuild(const std::string& name, const std::string& text, mode_t mode = 0755) {
  std::filesystem::remove(name);
  FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  ::chmod(name.c_str(), mode);
}

std::string Runs(const std::string& path) {
  base::SpawnRunner runner;
  const auto r = runner.Run(path, {});
  return r.err ? "cannot run: " + r.err.text() : r.output;
}

std::string Md5(const std::string& path) {
  return base::FileDigestHex(path, base::Digest::kMD5).value_or("");
}

// An ELF header of another kind of machine than this process's.
std::string ForeignElf() {
  const std::string self = base::ReadFile("/proc/self/exe").value_or("").substr(0, 64);
  std::string elf = self.size() == 64 ? self : std::string(64, '\0');
  const bool arm = static_cast<unsigned char>(elf[18]) == 183;  // EM_AARCH64
  elf[18] = static_cast<char>(arm ? 62 : 183);                  // EM_X86_64 or EM_AARCH64
  elf[19] = 0;
  return elf;
}

const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3);

// The working folder after a swap to `build` (the running build kept as its backup), with the
// record the swap leaves.
void Swapped(const std::string& build, mode_t mode = 0755) {
  WriteBuild("manless_1.29.0-uat-qov", kRunningBuild);
  WriteBuild("manless", build, mode);
  ASSERT_FALSE(
      maintenance::WritePendingUpdate({"manless_1.29.0-uat-qov", "1.30.0", Md5("manless"), 0}));
}

TEST(UpdateGuard, CountsTheStartsOfABuildOnTrialAndPutsThePreviousBackWhenItDoesNotCommit) {
  TempDir dir;
  EXPECT_EQ(maintenance::GuardStart(3, kNow), "") << "no update on trial";
  Swapped(kTrialBuild);
  const std::string newMd5 = Md5("manless");
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    EXPECT_EQ(maintenance::GuardStart(3, kNow),
              "update guard: start " + std::to_string(start) + " of 3 of build 1.30.0 on trial");
    EXPECT_EQ(Runs("./manless"), "1.30.0\n");
    EXPECT_EQ(maintenance::ReadPendingUpdate().value()->starts, start);
  }
  EXPECT_EQ(maintenance::GuardStart(3, kNow),
            "update guard: build 1.30.0 rolled back to manless_1.29.0-uat-qov: it started 3 times "
            "without serving long enough to commit itself");
  EXPECT_EQ(Runs("./manless"), "1.29.0-uat-qov\n");
  EXPECT_FALSE(maintenance::ReadPendingUpdate().value());
  const auto back = maintenance::ReadRolledBackUpdate().value();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, "1.30.0");
  EXPECT_EQ(back->md5, newMd5);
  EXPECT_EQ(back->why, "it started 3 times without serving long enough to commit itself");
  EXPECT_EQ(back->at.size(), 19u) << back->at;
  EXPECT_FALSE(back->reported);
  EXPECT_EQ(maintenance::GuardStart(3, kNow), "") << "nothing left to do";
}

// A build that cannot even be executed is taken out at its first start, with the reason.
TEST(UpdateGuard, ABuildThatCannotBeExecutedIsTakenOutAtOnce) {
  const struct {
    const char* name;
    std::string build;
    mode_t mode;
    std::string why;
  } rows[] = {
      {"text", "garbage\n", 0755,
       "it cannot be executed: manless is neither a program nor a script"},
      {"empty", "", 0755, "it cannot be executed: manless is neither a program nor a script"},
      {"not executable", kTrialBuild, 0644, "it cannot be executed: manless is not executable: "},
      {"missing interpreter", "#!/nonexistent/sh\nexit 0\n", 0755,
       "it cannot be executed: manless names an interpreter that is not there: "
       "\"/nonexistent/sh\""},
      {"another machine's program", ForeignElf(), 0755,
       "it cannot be executed: manless is a program for another kind of machine"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    Swapped(r.build, r.mode);
    const std::string did = maintenance::GuardStart(3, kNow);
    EXPECT_EQ(did.rfind("update guard: build 1.30.0 rolled back to manless_1.29.0-uat-qov: ", 0),
              0u)
        << did;
    EXPECT_EQ(Runs("./manless"), "1.29.0-uat-qov\n");
    const auto back = maintenance::ReadRolledBackUpdate().value();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->why.rfind(r.why, 0), 0u) << back->why;
  }
}

// The record goes when "manless" is no longer the build it names (the package put its own in
// place, or a power cut came before the swap's last rename) or cannot be read; when the previous
// build is gone, nothing is put back and the starts go on being counted.
TEST(UpdateGuard, RecordsThatNoLongerFit) {
  {
    TempDir dir;
    Swapped(kTrialBuild);
    WriteBuild("manless", kRunningBuild);
    EXPECT_EQ(maintenance::GuardStart(3, kNow),
              "update guard: manless is not build 1.30.0 any more, the record of its trial is "
              "dropped");
    EXPECT_FALSE(maintenance::ReadPendingUpdate().value());
    EXPECT_EQ(Runs("./manless"), "1.29.0-uat-qov\n");
  }
  {
    TempDir dir;
    WriteBuild("manless", kTrialBuild);
    WriteBuild("update_pending.json", "{\"previous\":");
    EXPECT_EQ(maintenance::GuardStart(3, kNow).rfind(
                  "update guard: the record of the update on trial cannot be read, dropped: ", 0),
              0u);
    EXPECT_FALSE(std::filesystem::exists("update_pending.json"));
  }
  // Fields of another type (a record of another build, or damaged) make a record unreadable, not
  // the end of the guard or of the gate's start-up.
  for (const char* pending :
       {R"({"previous":null,"version":"1.30.0","md5":"x","starts":1})",
        R"({"previous":"manless_1","version":"1.30.0","md5":"x","starts":"2"})"}) {
    SCOPED_TRACE(pending);
    TempDir dir;
    WriteBuild("manless", kTrialBuild);
    WriteBuild("update_pending.json", pending);
    EXPECT_FALSE(maintenance::ReadPendingUpdate());
    EXPECT_EQ(maintenance::GuardStart(3, kNow).rfind(
                  "update guard: the record of the update on trial cannot be read, dropped: ", 0),
              0u);
    EXPECT_FALSE(std::filesystem::exists("update_pending.json"));
  }
  {
    TempDir dir;
    WriteBuild("update_rolled_back.json",
               R"({"version":"1.30.0","md5":"x","why":"y","at":"z","reported":"no"})");
    EXPECT_FALSE(maintenance::ReadRolledBackUpdate());
  }
  {
    // A version line in another encoding than UTF-8 is recorded, not thrown on.
    TempDir dir;
    WriteBuild("manless_1.29.0-uat-qov", kRunningBuild);
    ASSERT_FALSE(
        maintenance::WritePendingUpdate({"manless_1.29.0-uat-qov", "1.30.0-b\xe9ta", "x", 0}));
    const auto back = maintenance::ReadPendingUpdate();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->previous, "manless_1.29.0-uat-qov");
    ASSERT_FALSE(maintenance::WriteRolledBackUpdate({"1.30.0-b\xe9ta", "x", "why", "at", false}));
    EXPECT_TRUE(maintenance::ReadRolledBackUpdate());
  }
  {
    TempDir dir;
    Swapped("garbage\n");
    std::filesystem::remove("manless_1.29.0-uat-qov");
    EXPECT_EQ(maintenance::GuardStart(3, kNow),
              "update guard: build 1.30.0 is to be rolled back (it cannot be executed: manless is "
              "neither a program nor a script), but manless_1.29.0-uat-qov cannot be put back: no "
              "such file or directory");
    EXPECT_EQ(maintenance::ReadPendingUpdate().value()->starts, 1);
    EXPECT_FALSE(maintenance::ReadRolledBackUpdate().value());
  }
}

}  // namespace
