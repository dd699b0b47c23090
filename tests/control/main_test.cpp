// The program as a process: started in an empty working folder, as the service manager does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

TEST(Main, CreatesLogFoldersAndWritesTheOpeningLines) {
  TempDir dir;
  dir.Write("config.yaml",
            "base_url: http://127.0.0.1:9\nuser_name: u\npassword: p\ntimeout: 1\n"
            "renew_rate: 0\nlocation: 3\ngate: GATE-7\n");
  base::SpawnRunner runner;
  const auto run = runner.Run(MANLESS_BINARY, {});
  for (const char* folder : {"log_files", "log_STI"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder, &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(
        st.st_mode & 0777, 0755u & ~[] {
          mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());
  }
  const auto lines = testing_support::LogFile("GATE-7").Lines();
  ASSERT_GE(lines.size(), 3u);
  const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");
  const char* expected[] = {
      "[INFO ] [MAIN   ]: manless ver1.29.0-uat-qov",
      "[INFO ] [MAIN   ]: change log: Add error code handler for QOV Transaction",
      "[INFO ] [MAIN   ]: ------------------------------------------------------",
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(lines[i].substr(m.length()), expected[i]);
  }
  EXPECT_NE(run.output.find("\x1b[m["), std::string::npos) << "MAIN prints unstyled";
  // Nothing answers at the configured backend: the login and the gate's parameters fail and the
  // process ends with status 1, for the service manager to start it again.
  EXPECT_EQ(run.err.text(), "exit status 1");
  const testing_support::LogFile log("GATE-7");
  EXPECT_TRUE(log.Contains("[ERROR] [CLIENT ]: Login failed"));
  EXPECT_TRUE(
      log.Contains("[ERROR] [CLIENT ]: Get parameter failed: Get "
                   "\"http://127.0.0.1:9/api/v2/gate/list?location_id=3\": "));
}

TEST(Main, MissingConfigIsLoggedAndStartUpGoesOnUntilTheBackendIsNeeded) {
  TempDir dir;
  base::SpawnRunner runner;
  const auto run = runner.Run(MANLESS_BINARY, {});
  EXPECT_NE(run.output.find("[ERROR] [CONFIG ]: Reading file config.yaml error: open config.yaml: "
                            "no such file or directory"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Parsing file"), std::string::npos);
  // Without a backend address the login and the gate's parameters fail, and the process ends
  // with status 1 for the service manager to try again. The empty gate id still names a file.
  EXPECT_EQ(run.err.text(), "exit status 1");
  EXPECT_TRUE(testing_support::LogFile("").Contains("[ERROR] [CLIENT ]: Login failed"));
  EXPECT_TRUE(testing_support::LogFile("").Contains("[ERROR] [CLIENT ]: Get parameter failed: "));
}

}  // namespace
