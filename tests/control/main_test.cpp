// The program as a process: started in an empty working folder, as the service manager does.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/process.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

extern char** environ;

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

// SIGTERM is how the service manager stops the gate (systemctl stop, restart, shutdown of the
// board): it ends the gate in order and with status 0, also in the middle of start-up, rather
// than killing it where it stands.
TEST(Main, SigtermEndsTheGateInOrderWithStatus0) {
  using namespace std::chrono_literals;
  TempDir dir;
  testing_support::FakeBackend backend;
  // Start-up waits for the gate's parameters when the signal comes.
  backend.On("GET", "/api/v2/gate/list", testing_support::Reply::Json({}).After(3s));
  dir.Write("config.yaml", "base_url: " + backend.url() +
                               "\nuser_name: u\npassword: p\ntimeout: 5\nrenew_rate: 0\n"
                               "location: 3\ngate: GATE-7\n");
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(MANLESS_BINARY), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, MANLESS_BINARY, nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(backend.WaitFor("/api/v2/gate/list"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       ::waitpid(pid, &status, WNOHANG) == 0;) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the gate did not end";
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const testing_support::LogFile log("GATE-7");
  EXPECT_TRUE(log.Contains("[INFO ] [MAIN   ]: Signal 15 received"));
  EXPECT_TRUE(log.Contains("[INFO ] [CONTROL]: Stopping the gate, exit status 0"));
}

}  // namespace
