// The companion service's installer: the program from a real HTTP file server, the unit file's
// bytes, every command in order, the retries, and the ping over the companion's socket.
#include "maintenance/companion_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "http/http.h"
#include "support/counting.h"
#include "support/eventually.h"
#include "support/fake_backend.h"
#include "support/fake_companion.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {
using testing_support::Count;
using testing_support::Eventually;

using namespace std::chrono_literals;
using testing_support::ConsoleCapture;
using testing_support::FakeBackend;
using testing_support::FakeCompanion;
using testing_support::FakeRunner;
using testing_support::LogFile;
using testing_support::Reply;
using testing_support::TempDir;

// These are the bytes served as the companion program, and the digest the installer compares a
// download against.
constexpr char kProgram[] = "#!/bin/sh\necho manless2\n";
constexpr char kProgramMD5[] = "1ef225e8aa4f3e1375417b132955f1a2";
// The exact command line the FakeRunner matches. The fixture makes it answer "inactive" with exit
// status 3, so installation goes ahead unless a test overrides that result.
constexpr char kIsActive[] = "systemctl --user is-active manless2.service";
// The unit file's exact expected bytes, including the trailing space after default.target. The
// fresh-install test compares the written file byte for byte against this.
constexpr char kUnit[] =
    "[Unit]\nDescription=Manless Service 2\nAfter=multi-user.target network.target "
    "sound.target\n\n[Service]\nWorkingDirectory=programs/orn-embedded\nExecStart=programs/"
    "orn-embedded/manless2\nRestart=always\nRestartSec=10\n\n[Install]\nWantedBy=default.target ";

// Shortens the retry wait to 20 ms and the settle wait to 1 ms, so retry loops finish within a
// test. Retry log lines then read "0 seconds". companionReply bounds how long a ping waits for its
// answer.
base::Timings ShortTimings() {
  base::Timings t;
  t.installerRetry = 20ms;
  t.installerSettle = 1ms;
  t.companionReply = 1s;
  return t;
}

class CompanionInstallerTest : public ::testing::Test {
 protected:
  // Every test starts from this state: file logging into G1, so LogFile can read CONTROL lines
  // back; the program served at /bin/manless2; and the companion reported as not running.
  CompanionInstallerTest() {
    log.SetWriteFilesEnable("./log_files", "G1");
    fake.Serve("/bin/manless2", kProgram);
    runner->SetCommandResult(kIsActive, {"inactive\n", base::Error("exit status 3")});
  }

  // Builds the installer with the fixture's logger, timings, runner and tasks, and with the same
  // HTTP client in both HTTP slots. The exit callback only records the status, so a fatal path
  // never ends the test process. "out" is the gate type that appears in the ping. The two roots
  // give programs/orn-embedded/manless2 and units/user/manless2.service. The URL, checksum and
  // version are set after construction and before Install reads them.
  maintenance::CompanionInstaller& Make() {
    installer = std::make_unique<maintenance::CompanionInstaller>(
        maintenance::InstallerDeps{log, timings, runner, http, http, tasks,
                                   [this](int status) { exitStatus = status; }},
        socket, "out", "programs/", "units/user");
    installer->BinFileUrl = fake.url() + "/bin/manless2";
    installer->BinChecksum = kProgramMD5;
    installer->BinNewVersion = "2.0.0";
    return *installer;
  }
  std::vector<std::string> Lines() const { return logFile.Messages("CONTROL"); }
  std::string LogText() const {
    std::ifstream in(logFile.path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir;
  ConsoleCapture console;
  FakeBackend fake;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  logger::LoggerSync log{"CONTROL", true};
  LogFile logFile{"G1"};
  base::Timings timings = ShortTimings();
  api::HttpClient http{0ms, 1u << 20, 5s};
  FakeCompanion companion{dir.path() / "uds"};
  // Talks to FakeCompanion over its unix socket path; the ping routine uses it.
  maintenance::ManlessService2 socket{companion.socketPath(), log, timings};
  std::atomic<int> exitStatus{-1};
  std::unique_ptr<maintenance::CompanionInstaller> installer;
  base::TaskGroup tasks;  // last: its tasks end before anything they use goes
};

TEST_F(CompanionInstallerTest, AnActiveCompanionIsNeverReplaced) {
  runner->SetCommandResult(kIsActive, {"active\n", {}});
  // Install returns here without starting any task: the only command is the is-active check, and
  // no HTTP request is made.
  Make().Install();
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(runner->Calls(), std::vector<std::string>{kIsActive});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Service 2 install: execute command systemctl --user is-active "
                         "manless2.service",
                         "Service 2 install: service file units/user/manless2.service is "
                         "already running",
                         "Service 2 install: Manless service 2 is already installed, skip "
                         "installation process",
                     }));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(CompanionInstallerTest, AFreshInstallDownloadsWritesTheUnitStartsAndPings) {
  // Install hands its work to tasks and returns. The test waits for the closing log line, then
  // joins so every task has ended before files and calls are checked.
  Make().Install();
  ASSERT_TRUE(logFile.WaitFor("manless service 2 installation success, routine closed"));
  tasks.join();

  // The program must end up 0755 and the unit 0644. The masks keep only the permission bits.
  struct stat st {};
  ASSERT_EQ(::stat("programs/orn-embedded/manless2", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(dir.Read("programs/orn-embedded/manless2"), kProgram);
  EXPECT_EQ(dir.Read("units/user/manless2.service"), kUnit);
  ASSERT_EQ(::stat("units/user/manless2.service", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // is-active runs twice: once when Install decides whether to install, and once more at the start
  // of the run routine, before daemon-reload, enable and restart.
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{
                                 kIsActive,
                                 kIsActive,
                                 "systemctl --user daemon-reload",
                                 "systemctl --user enable manless2.service",
                                 "systemctl --user restart manless2.service",
                             }));
  EXPECT_NE(LogText().find("writing service file with content: " + std::string(kUnit) + "\n"),
            std::string::npos);
  const auto pings = companion.Requests();
  ASSERT_EQ(pings.size(), 1u);
  // The single ping carries the gate type given to the constructor, with hour and minutes 0 and an
  // empty csv_state.
  EXPECT_EQ(pings[0].raw,
            R"({"command":"ping","data":{"gate_type":"out","hour":0,"minutes":0,"csv_state":""}})");

  const std::string p = "Service 2 install: ";
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          p + "execute command systemctl --user is-active manless2.service",
          p + "service file units/user/manless2.service is not running",
          p + "Manless service 2 is not installed",
          p + "starting manless service 2 installation",
          p + "download service routine started",
          p + "download service in normal mode",
          // (log lines of several lines are read here as their first line)
          p + "binary file programs/orn-embedded/manless2 doesn't exist continue to download",
          p + "download service routine success",
          p + "download service routine checking MD5 checksum",
          p + "download service routine checking MD5 checksum success",
          // made executable only once it matched, then put in place
          p + "binary file set file as executable success",
          p + "download service routine MD5 match",
          p + "download service routine finished",
          p + "create service routine started",
          p + "service file units/user/manless2.service doesn't exist. Continue creating service "
              "file",
          p + "writing service file with content: [Unit]",
          p + "writing service file success",
          p + "create service routine finished",
          p + "run service routine started",
          p + "execute command systemctl --user is-active manless2.service",
          p + "service file units/user/manless2.service is not running",
          p + "execute command systemctl --user daemon-reload",
          p + "execute command systemctl --user enable manless2.service",
          p + "execute command systemctl --user restart manless2.service",
          p + "run service routine finished",
          p + "ping routine started",
          p + "ping routine manless service 2 state is idle, continue",
          p + "ping routine finished",
          p + "ping response {Status:true Message:ok Data:{Version:2.0.0 State:idle CsvState:idle "
              "GateType:}}",
          p + "manless service 2 installation success, routine closed",
      }));
}

TEST_F(CompanionInstallerTest, AnExistingProgramAndUnitAreKept) {
  // Both files exist before Install. The program is only checked for permissions and not
  // downloaded, and the unit keeps its own contents, so the served bytes are never requested.
  dir.Write("programs/orn-embedded/manless2", kProgram);
  dir.Write("units/user/manless2.service", "[Unit]\nDescription=kept\n");
  Make().Install();
  ASSERT_TRUE(logFile.WaitFor("routine closed"));
  tasks.join();
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(dir.Read("units/user/manless2.service"), "[Unit]\nDescription=kept\n");
  const auto lines = Lines();
  EXPECT_EQ(Count(lines,
                  "Service 2 install: binary file programs/orn-embedded/manless2 already "
                  "exists, checking file permission"),
            1u);
  EXPECT_EQ(Count(lines,
                  "Service 2 install: service file units/user/manless2.service already "
                  "exists. Skipping creation."),
            1u);
}

TEST_F(CompanionInstallerTest, AMismatchingDownloadIsDeletedAndFetchedAgain) {
  // Queue answers only the first GET with "truncated"; later GETs get the program served in the
  // fixture. The first download fails the MD5 check, is deleted, and is fetched again after the
  // retry wait, which makes two requests.
  fake.Queue("GET", "/bin/manless2", {Reply::Text("truncated", 200, "application/octet-stream")});
  Make().Install();
  ASSERT_TRUE(logFile.WaitFor("routine closed"));
  tasks.join();
  EXPECT_EQ(fake.Requests("/bin/manless2").size(), 2u);
  EXPECT_EQ(dir.Read("programs/orn-embedded/manless2"), kProgram);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("programs/orn-embedded"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"manless2"}) << "the bad download is gone";
  const std::string p = "Service 2 install: ";
  std::vector<std::string> lines;
  // The bad download is deleted under its temporary name: it never was the program.
  static const std::regex random("manless2\\.download-[A-Za-z0-9]{6}");
  for (const auto& l : Lines())
    lines.push_back(std::regex_replace(l, random, "manless2.download-*"));
  for (const std::string& line : {
           p + "download service routine MD5 missmatch",
           p + "download service 'is downloaded' check success",
           p + "download service file downloaded but corrupted",
           p + "download service delete file success programs/orn-embedded/manless2.download-*",
           // (the test's retry period is 20 ms; on the board this reads 10 seconds)
           p + "download service routine sleeping for 0 seconds before retrying",
       }) {
    EXPECT_EQ(Count(lines, line), 1u) << line;
  }
  // The executable bit is set only after a download matches, so exactly one such line appears even
  // though two downloads happened.
  EXPECT_EQ(Count(lines, p + "binary file set file as executable success"), 1u)
      << "the bad download was never made executable";
  EXPECT_TRUE(logFile.Contains("[ERROR] [CONTROL]: MD5 checksum missmatch!"));
}

TEST_F(CompanionInstallerTest, AnUpperCaseChecksumNeverMatches) {
  auto& i = Make();
  // An upper-case digest never equals the one the installer computes, so every download mismatches
  // and the routine keeps retrying. The test waits for three requests, then stops the tasks: no
  // unit is written, and only the first is-active runs.
  i.BinChecksum = "1EF225E8AA4F3E1375417B132955F1A2";
  i.Install();
  ASSERT_TRUE(fake.WaitFor("/bin/manless2", 3));
  tasks.request_stop();
  tasks.join();
  EXPECT_FALSE(std::filesystem::exists("units/user/manless2.service"));
  EXPECT_EQ(runner->Calls(), std::vector<std::string>{kIsActive}) << "never started";
}

TEST_F(CompanionInstallerTest, TheServiceManagerIsAskedAgainUntilItStartsTheService) {
  // enable fails with exit status 1 until the result is replaced with an empty one. The run
  // routine sleeps and retries in between, and finishes exactly once after the command succeeds.
  runner->SetCommandResult("systemctl --user enable manless2.service",
                           {"", base::Error("exit status 1")});
  Make().Install();
  ASSERT_TRUE(logFile.WaitFor("run service failed: exit status 1"));
  runner->SetCommandResult("systemctl --user enable manless2.service", {});
  ASSERT_TRUE(logFile.WaitFor("routine closed"));
  tasks.join();
  const auto lines = Lines();
  EXPECT_GE(Count(lines,
                  "Service 2 install: run service routine sleeping for 0 seconds before "
                  "retrying"),
            1u);
  EXPECT_EQ(Count(lines, "Service 2 install: run service routine finished"), 1u);
}

TEST_F(CompanionInstallerTest, PingWaitsWhileBusyAndGivesUpAtTheFifthFailure) {
  auto& i = Make();
  // The companion answers the first two pings as busy and the third as idle. pingRoutine waits
  // after each busy answer, which makes three requests and two busy lines.
  companion.BusyPings(2);
  const auto idle = i.pingRoutine("ping", tasks.get_token());
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Data.State, "idle");
  EXPECT_EQ(companion.Requests().size(), 3u);
  EXPECT_EQ(Count(Lines(),
                  "Service 2 install: ping routine manless service 2 state is busy, "
                  "retrying in 10 second"),
            2u);

  // With the socket closed every connection fails. pingRoutine logs each failure with the error it
  // returns, stops after the fifth attempt, and returns that error.
  companion.Close();
  const auto refused = i.pingRoutine("ping", tasks.get_token());
  ASSERT_FALSE(refused);
  const auto lines = Lines();
  EXPECT_EQ(Count(lines, "Service 2 install: ping routine failed: " + refused.error().text() +
                             " or manless service 2 is not running"),
            5u);
  EXPECT_EQ(Count(lines, "Service 2 install: ping routine maximum retry reached, aborting"), 1u);
}

TEST_F(CompanionInstallerTest, APingThatGivesUpRestartsTheWholeInstallation) {
  // The ping gives up because the companion is closed, and Install then starts the whole
  // installation again after the retry wait. The count of "starting" lines reaching two shows
  // this, and request_stop ends the loop.
  companion.Close();
  Make().Install();
  ASSERT_TRUE(logFile.WaitFor("restarting installation in 0 seconds"));
  EXPECT_TRUE(Eventually([&] {
    return Count(logFile.Messages("CONTROL"),
                 "Service 2 install: starting manless service 2 installation") >= 2;
  }));
  tasks.request_stop();
  tasks.join();
  EXPECT_TRUE(logFile.Contains(
      "Service 2 install: there is a fatal error in creating manless service 2 dial unix "));
}

TEST_F(CompanionInstallerTest, AUnitFileThatCannotBeWrittenEndsTheProcess) {
  // A file where the unit folder should be makes writing the unit fail. That path logs FATAL,
  // calls the exit callback with 1 and marks the installer ended, before any systemctl command
  // beyond the first check.
  dir.Write("units/user", "a file where the folder should be");
  auto& i = Make();
  i.Install();
  ASSERT_TRUE(logFile.WaitFor("[FATAL] [CONTROL]: Service 2 install: create service failed: "));
  tasks.join();
  EXPECT_EQ(exitStatus, 1);
  EXPECT_TRUE(i.ended());
  EXPECT_EQ(runner->Calls(), std::vector<std::string>{kIsActive}) << "nothing started";
}

}  // namespace
