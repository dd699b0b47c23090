// The display front end's installer and update schedule: the program and its start script from a
// real HTTP file server, the unit file's bytes, every command in order, the scheduled download
// and restart, the wait for loop 1 and the version record.
#include "maintenance/frontend_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "http/http.h"
#include "maintenance/version_record.h"
#include "support/counting.h"
#include "support/eventually.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {
using testing_support::Count;
using testing_support::Eventually;

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing_support::ConsoleCapture;
using testing_support::FakeBackend;
using testing_support::LogFile;
using testing_support::Reply;
using testing_support::TempDir;

// The front end's program bytes and the SHA-256 that the installer must find in a download before
// placing it.
constexpr char kProgram[] = "frontend build\n";
constexpr char kProgramSHA256[] =
    "95d0c7dd8aafa043785bf619647a48f01bec2f359eaf9854168f08baf734683d";
// The start script's bytes and its SHA-256; the start-script test uses that digest as the version
// document's fourth line.
constexpr char kScript[] = "#!/bin/sh\nexec ./orn-frontend\n";
constexpr char kScriptSHA256[] = "2220f8e1620bc4111421f053b3df3b9309a90fef8f8b64e96eafe6dae880dcee";
// A checked download's way into place: moved beside the program, made executable, renamed.
constexpr char kStageProgram[] =
    "sudo mv ./manless-frontend-*/orn-frontend-* programs/orn-frontend/orn-frontend.new";
constexpr char kPlaceProgram[] =
    "sudo mv programs/orn-frontend/orn-frontend.new programs/orn-frontend/orn-frontend";
// The system unit's exact bytes, tabs included. The fresh install compares the written file byte
// for byte against them.
constexpr char kUnit[] =
    "[Unit]\n\t\tDescription=Frontend service\n\t\tAfter=multi-user.target\n\t\t\n\t\t"
    "[Service]\n\t\tUser=orn\n\t\tGroup=orn\n\t\tWorkingDirectory=programs/orn-frontend/"
    "\n\t\tExecStart=programs/orn-frontend/start.sh\n\t\tRestart=always\n\t\tRestartSec=3\n\t\t"
    "\n\t\t[Install]\n\t\tWantedBy=multi-user.target";

// A line with the random part of the private download names replaced by "*".
std::string Masked(const std::string& line) {
  // Replaces the six random alphanumerics after each of the three prefixes with "*", keeping the
  // prefix through $1. "orn-frontend.new" and the folder "orn-frontend/" stay unchanged, because
  // the prefix needs a hyphen right after it.
  static const std::regex random("(manless-frontend-|orn-frontend-|start\\.sh-)[A-Za-z0-9]{6}");
  return std::regex_replace(line, random, "$1*");
}

// The board's service manager and sudo, as far as the installer can tell: "sudo mv" and
// "sudo chmod" do what they say, the service is active once it was restarted, and chosen
// commands fail (named as Masked gives them). Every command is recorded as
// "program arg1 arg2 ...", with the time it came.
class BoardRunner final : public base::CommandRunner {
 public:
  // Records the line and its time under the mutex before acting. A command marked failing returns
  // exit status 1 before any side effect, so a failing "sudo mv" leaves its file where it was.
  // "sudo mv" really renames, so staging moves real files. "sudo chmod" always sets 0755. A
  // restart makes the service active, and is-active reports that state. Every other command
  // succeeds with empty output.
  base::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args)
      line += " " + a;
    std::lock_guard lock(mu_);
    calls_.push_back(line);
    times_.push_back(std::chrono::steady_clock::now());
    if (failing_.count(Masked(line))) return {"", base::Error("exit status 1")};
    if (program == "sudo" && args.size() == 3 && args[0] == "mv") {
      std::error_code ec;
      // A rename that fails, for example on a missing source, comes back as exit status 1, just
      // like a marked failure.
      std::filesystem::rename(args[1], args[2], ec);
      if (ec) return {"", base::Error("exit status 1")};
    }
    if (program == "sudo" && args.size() == 3 && args[0] == "chmod") {
      ::chmod(args[2].c_str(), 0755);
    }
    if (line == "sudo systemctl restart frontend.service") active_ = true;
    if (line == "systemctl is-active frontend.service") {
      return active_ ? base::CommandResult{"active\n", {}}
                     : base::CommandResult{"inactive\n", base::Error("exit status 3")};
    }
    return {};
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // When each call of `line` (masked) came.
  std::vector<std::chrono::steady_clock::time_point> TimesOf(const std::string& line) const {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (Masked(calls_[i]) == line) out.push_back(times_[i]);
    }
    return out;
  }
  void Fail(const std::string& line) {
    std::lock_guard lock(mu_);
    failing_.insert(line);
  }
  void Heal(const std::string& line) {
    std::lock_guard lock(mu_);
    failing_.erase(line);
  }
  void SetActive(bool active) {
    std::lock_guard lock(mu_);
    active_ = active;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::set<std::string> failing_;
  bool active_ = false;
};

// The calls with the random part of the private download names replaced by "*".
std::vector<std::string> Masked(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    out.push_back(Masked(c));
  return out;
}

// Builds a UTC time point on the given day of the fixed month and year the schedule tests use;
// seconds default to 0.
system_clock::time_point Utc(int day, int hour, int minute, int second = 0) {
  using namespace std::chrono;
  return sys_days(year(2030) / May / day) + hours(hour) + minutes(minute) + seconds(second);
}

class FrontendTest : public ::testing::Test {
 protected:
  // Shortened waits let the scheduler poll every 10 ms, check loop 1 every 5 ms and wait only 1 ms
  // around a restart, so scheduled tests finish quickly.
  FrontendTest() {
    log.SetWriteFilesEnable("./log_files", "G1");
    fake.Serve("/fe/orn-frontend", kProgram);
    fake.Serve("/orn-frontend/2.0.0/start.sh", kScript);
    timings.installerRetry = 20ms;
    timings.installerSettle = 1ms;
    timings.frontendSchedule = 10ms;
    timings.frontendIdleCheck = 5ms;
    timings.frontendRestartWait = 1ms;
  }

  // `group`: where its tasks run, the fixture's when none.
  maintenance::FEService& Make(std::string startScriptUrl = "", base::TaskGroup* group = nullptr) {
    if (startScriptUrl.empty()) startScriptUrl = fake.url() + "/orn-frontend/2.0.0/start.sh";
    maintenance::FEHooks hooks;
    hooks.schedule = [this] {
      std::lock_guard lock(mu);
      return schedule;
    };
    hooks.loop1Occupied = [this] { return loop1.load(); };
    hooks.standby = [this] { ++standbys; };
    // The clock is kept as a tick count in an atomic, so a scheduler task can read it while the
    // test sets it, without a lock.
    hooks.now = [this] { return system_clock::time_point(system_clock::duration(now.load())); };
    hooks.versionRecordPath = "version_manless.txt";
    fe = std::make_unique<maintenance::FEService>(
        maintenance::InstallerDeps{log, timings, runner, http, http, group ? *group : tasks,
                                   [this](int status) { exitStatus = status; }},
        std::move(hooks), "programs/", "units/system", ".", std::move(startScriptUrl));
    fe->BinFileUrl = fake.url() + "/fe/orn-frontend";
    fe->BinChecksum = kProgramSHA256;
    fe->BinNewVersion = "2.1.0";
    return *fe;
  }
  void SetNow(system_clock::time_point t) { now = t.time_since_epoch().count(); }
  // downloadMinutes is how long before the restart the download falls; delay is how long loop 1
  // has to stay empty before the restart, as the delay test shows with 2.
  void SetSchedule(const std::string& text, int downloadMinutes = 60, int delay = 1) {
    std::lock_guard lock(mu);
    schedule = {text, downloadMinutes, delay};
  }
  std::vector<std::string> Lines() const { return logFile.Messages("CONTROL"); }
  // Private download folders left in the working folder.
  std::size_t LeftoverFolders() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("."))
      n += e.path().filename().string().rfind("manless-frontend-", 0) == 0;
    return n;
  }

  TempDir dir;
  ConsoleCapture console;
  FakeBackend fake;
  std::shared_ptr<BoardRunner> runner = std::make_shared<BoardRunner>();
  logger::LoggerSync log{"CONTROL", true};
  LogFile logFile{"G1"};
  base::Timings timings;
  api::HttpClient http{0ms, 1u << 20, 5s};
  std::mutex mu;
  maintenance::FESchedule schedule;
  std::atomic<bool> loop1{false};
  std::atomic<int> standbys{0};
  std::atomic<system_clock::rep> now{0};
  std::atomic<int> exitStatus{-1};
  std::unique_ptr<maintenance::FEService> fe;
  base::TaskGroup tasks;  // last: its tasks end before anything they use goes
};

TEST_F(FrontendTest, TheVersionDocumentIsTrimmedAndNeedsThreeLines) {
  auto& f = Make();
  // The document's lines are trimmed of spaces and "\r", and the first three give version, URL and
  // checksum; a fourth line is ignored here. Below, a two-line document is rejected with the error
  // text shown.
  fake.Serve("/v.txt", " 2.1.0 \r\nhttps://h/fe\n" + std::string(kProgramSHA256) + "\r\nmore\n");
  const auto doc = f.getFEVersion(fake.url() + "/v.txt");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->version, "2.1.0");
  EXPECT_EQ(doc->url, "https://h/fe");
  EXPECT_EQ(doc->checksum, kProgramSHA256);
  EXPECT_TRUE(
      logFile.Contains("[INFO ] [CONTROL]: FE Version extracted: 2.1.0, URL: https://h/fe, "
                       "Checksum: " +
                       std::string(kProgramSHA256)));
  fake.Serve("/v.txt", "2.1.0\nhttps://h/fe");
  EXPECT_EQ(f.getFEVersion(fake.url() + "/v.txt").error().text(),
            "version.txt does not have enough lines, expected at least 3");
}

TEST_F(FrontendTest, AFreshInstallRunsEachCommandInOrder) {
  // Each file is moved out of the private download folder to a ".new" name, made executable, then
  // renamed into place, the program first and then start.sh. The service manager is asked
  // afterwards, and the final is-active confirms the service runs after the restart.
  Make().Install();
  ASSERT_TRUE(logFile.WaitFor("manless FE service installation success, routine closed"));
  tasks.join();
  EXPECT_EQ(Masked(runner->Calls()),
            (std::vector<std::string>{
                "systemctl is-active frontend.service",
                kStageProgram,
                "sudo chmod 0755 programs/orn-frontend/orn-frontend.new",
                kPlaceProgram,
                "sudo mv ./manless-frontend-*/start.sh-* programs/orn-frontend/start.sh.new",
                "sudo chmod 0755 programs/orn-frontend/start.sh.new",
                "sudo mv programs/orn-frontend/start.sh.new programs/orn-frontend/start.sh",
                "systemctl is-active frontend.service",
                "sudo systemctl daemon-reload",
                "sudo systemctl enable frontend.service",
                "sudo systemctl restart frontend.service",
                "systemctl is-active frontend.service",
            }));
  EXPECT_EQ(dir.Read("programs/orn-frontend/orn-frontend"), kProgram);
  EXPECT_EQ(dir.Read("programs/orn-frontend/start.sh"), kScript);
  EXPECT_EQ(dir.Read("units/system/frontend.service"), kUnit);
  // The private download folder is removed once both files are placed.
  EXPECT_EQ(LeftoverFolders(), 0u);
  const auto lines = Lines();
  for (const std::string& line : std::vector<std::string>{
           "FE binary install: Manless FE service is not installed",
           "FE binary install: binary not found locally, running download service",
           "FE binary install: download service in normal mode",
           "FE binary install: binary file programs/orn-frontend/orn-frontend doesn't exist "
           "continue to download",
           "FE binary install: downloading start.sh from " + fake.url() +
               "/orn-frontend/2.0.0/start.sh",
           "FE binary install: successfully downloaded and applied permissions to start.sh",
           "FE binary install: download service routine MD5 match",
           "FE binary install: execute command sudo systemctl daemon-reload",
           "FE binary install: FE service is running successfully",
       }) {
    EXPECT_EQ(Count(lines, line), 1u) << line;
  }
}

TEST_F(FrontendTest, AnInstalledProgramIsNotReplacedAtStartUp) {
  // An existing build, even an older one, is not downloaded at start-up, so the build is updated
  // only by the schedule.
  dir.Write("programs/orn-frontend/orn-frontend", "an older build\n");
  Make().Install();
  ASSERT_TRUE(logFile.WaitFor("routine closed"));
  tasks.join();
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(dir.Read("programs/orn-frontend/orn-frontend"), "an older build\n");
  EXPECT_EQ(Count(Lines(),
                  "FE binary install: binary already exists. Skipping download to "
                  "prevent boot update."),
            1u);

  // And a running front end is left alone altogether.
  runner->SetActive(true);
  const auto before = runner->Calls().size();
  fe->Install();
  EXPECT_EQ(runner->Calls().size(), before + 1);
  EXPECT_TRUE(logFile.Contains(
      "FE binary install: Manless FE service is already installed, skip installation process"));
}

TEST_F(FrontendTest, AFailingStartScriptDoesNotStopTheInstallation) {
  // The script's host refuses connections.
  Make("http://127.0.0.1:1/orn-frontend/2.0.0/start.sh").Install();
  ASSERT_TRUE(logFile.WaitFor("routine closed"));
  tasks.join();
  EXPECT_TRUE(
      logFile.Contains("FE binary install: error downloading start.sh: Get "
                       "\"http://127.0.0.1:1/orn-frontend/2.0.0/start.sh\": "));
  EXPECT_EQ(dir.Read("programs/orn-frontend/orn-frontend"), kProgram);
  EXPECT_FALSE(std::filesystem::exists("programs/orn-frontend/start.sh"));
  EXPECT_EQ(LeftoverFolders(), 0u);
}

// A step that cannot succeed (a board whose sandbox takes sudo away, a unit folder the gate may
// not write) neither ends the gate nor burns its data plan: it is tried again after waits that
// double each time, the checked download is placed again without being downloaded again, and
// the installation completes once the step can.
TEST_F(FrontendTest, AStepThatFailsIsTriedAgainLaterWithoutDownloadingAgain) {
  const struct Row {
    const char* name;
    std::string failing;  // the command that fails, or "unit" for an unwritable unit folder
    std::string error;    // logged at each attempt
  } rows[] = {
      {"moving the build", kStageProgram, "download service routine failed: exit status 1"},
      {"making it executable", "sudo chmod 0755 programs/orn-frontend/orn-frontend.new",
       "Binary file chmod failed: exit status 1"},
      {"placing it", kPlaceProgram, "download service routine failed: exit status 1"},
      {"the unit file", "unit", "create service failed: "},
  };
  // Retry waits start at installerRetry (20 ms) and double each time, capped at 200 ms, so the
  // first four gaps are at least 20, 40, 80 and 160 ms: 20ms × (1 << (i−1)) for i from 1 to 4.
  timings.installerBackoffMax = 200ms;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh folder, log file, task group and runner. The runner is replaced before
    // Make so the new service records only this row's calls.
    TempDir rowDir;
    log.SetWriteFilesEnable("./log_files", "G1");
    base::TaskGroup rowTasks;
    fake.ClearRequests();
    runner = std::make_shared<BoardRunner>();
    if (r.failing == "unit") {
      rowDir.Write("units/system", "a file where the unit folder should be");
    } else {
      runner->Fail(r.failing);
    }
    Make("", &rowTasks).Install();
    const bool unit = r.failing == "unit";
    // An unwritable unit folder runs no command, so its attempts are counted from the create
    // routine's log lines; the other rows count the failing command's calls.
    const auto attempts = [&] {
      return unit ? Count(Lines(), "FE binary install: create service routine started")
                  : runner->TimesOf(r.failing).size();
    };
    // Polls for up to 500 × 10 ms = 5 s, until five attempts have happened.
    for (int i = 0; i < 500 && attempts() < 5; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(attempts(), 5u);
    if (!unit) {
      // At least 20, 40, 80 and 160 ms between the attempts.
      const auto times = runner->TimesOf(r.failing);
      for (std::size_t i = 1; i < 5; ++i)
        EXPECT_GE(times[i] - times[i - 1], 20ms * (1 << (i - 1))) << i;
    }
    // Every retry places the download already checked, so the program is fetched only once, both
    // while the step fails and after it succeeds.
    EXPECT_EQ(fake.Requests("/fe/orn-frontend").size(), 1u) << "downloaded once";
    EXPECT_EQ(exitStatus, -1) << "the gate goes on";
    EXPECT_FALSE(fe->ended());
    EXPECT_TRUE(logFile.Contains(r.error));

    // Once the step can succeed, the next retry completes the installation, still without a second
    // download.
    if (r.failing == "unit") {
      std::filesystem::remove("units/system");
    } else {
      runner->Heal(r.failing);
    }
    ASSERT_TRUE(logFile.WaitFor("manless FE service installation success, routine closed"));
    rowTasks.join();
    EXPECT_EQ(rowDir.Read("programs/orn-frontend/orn-frontend"), kProgram);
    EXPECT_EQ(fake.Requests("/fe/orn-frontend").size(), 1u);
  }
}

// The start script is run by the service manager as the front end: an error page, an empty
// answer, something that is no script or a script the version document does not name never
// takes its place, and the script in place stays.
TEST_F(FrontendTest, OnlyAScriptTheDocumentNamesReplacesTheStartScript) {
  const struct Row {
    const char* name;
    Reply answer;
    std::string checksum;  // the version document's fourth line
    std::string logged;    // empty: the script is replaced
  } rows[] = {
      {"a 502 page", Reply::Text("<html>Bad Gateway</html>", 502), "",
       "FE binary install: error downloading start.sh: Get \"*/orn-frontend/2.0.0/start.sh\": "
       "answered with status 502"},
      {"an empty answer", Reply::Text("", 200, "text/plain"), "",
       "FE binary install: start.sh refused, the one in place stays: it is empty"},
      {"not a script", Reply::Text("<html>welcome</html>", 200), "",
       "FE binary install: start.sh refused, the one in place stays: it is not a script"},
      {"another script than the document names", Reply::Text(kScript, 200, "text/plain"),
       std::string(64, 'a'),
       "FE binary install: start.sh refused, the one in place stays: its SHA-256 is not " +
           std::string(64, 'a') + ", as the version document says"},
      {"the script the document names", Reply::Text(kScript, 200, "text/plain"), kScriptSHA256, ""},
      {"a script, no checksum named", Reply::Text(kScript, 200, "text/plain"), "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir rowDir;
    log.SetWriteFilesEnable("./log_files", "G1");
    base::TaskGroup rowTasks;
    runner = std::make_shared<BoardRunner>();
    const std::string kept = "#!/bin/sh\nexec ./orn-frontend --the-site-s-own\n";
    rowDir.Write("programs/orn-frontend/start.sh", kept);
    // For this row, the script's GET is answered with the row's reply.
    fake.On("GET", "/orn-frontend/2.0.0/start.sh", r.answer);
    auto& f = Make("", &rowTasks);
    // An empty checksum names no script, so any answer that is a non-empty script is accepted, as
    // the last row shows.
    f.ScriptChecksum = r.checksum;
    f.Install();
    ASSERT_TRUE(logFile.WaitFor("routine closed"));
    rowTasks.join();
    EXPECT_EQ(rowDir.Read("programs/orn-frontend/orn-frontend"), kProgram) << "the build is placed";
    if (r.logged.empty()) {
      EXPECT_EQ(rowDir.Read("programs/orn-frontend/start.sh"), kScript);
      continue;
    }
    EXPECT_EQ(rowDir.Read("programs/orn-frontend/start.sh"), kept);
    bool found = false;
    for (const auto& line : Lines()) {
      // A "*" in an expected line stands for the fake server's address: the line must start with
      // the text before it and end with the text after it.
      const auto star = r.logged.find('*');
      found = found || (star == std::string::npos ? line == r.logged
                                                  : line.starts_with(r.logged.substr(0, star)) &&
                                                        line.ends_with(r.logged.substr(star + 1)));
    }
    EXPECT_TRUE(found) << r.logged;
    // A refused script leaves no staged ".new" copy behind.
    EXPECT_FALSE(std::filesystem::exists("programs/orn-frontend/start.sh.new"));
  }
}

// The schedule of the edge case: restart at 2030-05-01 02:00, download 60 minutes before, on a
// board whose zone is UTC (every test runs in UTC).
TEST_F(FrontendTest, TheScheduleDownloadsAtItsMinuteAndRestartsOnceLoop1IsEmpty) {
  dir.Write("programs/orn-frontend/orn-frontend", "an older build\n");
  // The record starts with four known versions. ASSERT_FALSE expects the write to return no error.
  ASSERT_FALSE(maintenance::WriteVersionManless({"1.29.0-uat-qov", "1.30.0", "2.0.0", "2.0.5"}));
  auto& f = Make();
  SetSchedule("2030-05-01 02:00", 60, 1);

  // A restart at 02:00 with a 60-minute offset makes 01:00:00 the download minute, so one second
  // earlier nothing happens.
  SetNow(Utc(1, 0, 59, 59));
  f.checkSchedule(tasks.get_token());
  EXPECT_TRUE(fake.Requests().empty()) << "before the download minute";

  // The download happens inside checkSchedule, so the request and the new build are both visible
  // as soon as the call returns, while the restart minute has not yet come.
  SetNow(Utc(1, 1, 0, 0));
  f.checkSchedule(tasks.get_token());
  EXPECT_EQ(fake.Requests("/fe/orn-frontend").size(), 1u) << "at the download minute";
  EXPECT_EQ(dir.Read("programs/orn-frontend/orn-frontend"), kProgram);
  EXPECT_TRUE(logFile.Contains("FE Scheduler: Time to download FE update"));
  EXPECT_TRUE(logFile.Contains("FE Scheduler: download success, checking checksum"));
  EXPECT_TRUE(logFile.Contains("FE Scheduler: checksum match, download finalized"));
  EXPECT_FALSE(logFile.Contains("Time to restart"));

  // The schedule remembers its download: a second check before the restart fetches nothing.
  SetNow(Utc(1, 1, 59, 0));
  f.checkSchedule(tasks.get_token());
  EXPECT_EQ(fake.Requests("/fe/orn-frontend").size(), 1u) << "once per schedule";

  // At the restart minute a vehicle stands on loop 1: the restart waits for it to leave.
  loop1 = true;
  SetNow(Utc(1, 2, 0, 0));
  f.checkSchedule(tasks.get_token());
  ASSERT_TRUE(logFile.WaitFor("FE Scheduler: Waiting for loop 1 to be empty"));
  std::this_thread::sleep_for(1500ms);
  const auto restarts = [&] {
    return Count(runner->Calls(), "sudo systemctl restart frontend.service");
  };
  EXPECT_EQ(restarts(), 0u);
  loop1 = false;
  ASSERT_TRUE(logFile.WaitFor("set UI to standby"));
  EXPECT_EQ(restarts(), 1u);
  EXPECT_EQ(standbys, 1);
  // Both front-end versions become the new build's 2.1.0, and the companion's OTA version keeps
  // the record's earlier value.
  const auto v = maintenance::ReadVersionManless();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->FeCurrentVersion, "2.1.0");
  EXPECT_EQ(v->FeOtaVersion, "2.1.0");
  EXPECT_EQ(v->ManlessOtaVersion, "1.30.0");
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 8, lines.end()),
            (std::vector<std::string>{
                "FE Scheduler: Loop 1 is empty, restarting service",
                "FE binary install: execute command sudo systemctl daemon-reload",
                "FE binary install: execute command sudo systemctl enable frontend.service",
                "FE binary install: execute command sudo systemctl restart frontend.service",
                "FE Scheduler: restart success",
                "FE Scheduler: successfully updated version_manless.txt with new version",
                "wait for 5 seconds",
                "set UI to standby",
            }));

  // Later checks leave the done schedule alone.
  SetNow(Utc(1, 3, 0, 0));
  f.checkSchedule(tasks.get_token());
  EXPECT_EQ(fake.Requests("/fe/orn-frontend").size(), 1u);
  EXPECT_EQ(Count(Lines(), "FE Scheduler: Time to restart FE service"), 1u);
}

TEST_F(FrontendTest, ScheduleTextsThatDoNotReadAsAMinuteDoNothing) {
  auto& f = Make();
  SetNow(Utc(20, 0, 0));
  // Only the exact "YYYY-MM-DD HH:MM" form with a real calendar day and hour is read. A "T"
  // separator, an impossible day, hour 24, seconds, a two-digit year or a one-digit month are each
  // ignored, with no command and no log line.
  for (const char* text : {"", "2030-05-01T02:00", "2030-02-30 02:00", "2030-05-01 24:00",
                           "2030-05-01 02:00:00", "30-05-01 02:00", "2030-5-01 02:00"}) {
    SCOPED_TRACE(text);
    SetSchedule(text);
    f.checkSchedule(tasks.get_token());
  }
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(runner->Calls().empty());
  EXPECT_TRUE(Lines().empty());
}

// Schedules the clock could get wrong: one far ahead (a common "never") is never due, and a
// download "after" the restart (a negative offset) comes at the restart time, before the
// restart, which is then the new build's.
TEST_F(FrontendTest, AScheduleFarAheadOrWithANegativeOffset) {
  auto& f = Make();
  SetNow(Utc(20, 0, 0));
  // Each of these lies far beyond the clock set above and must never be taken as due, so none of
  // them logs or downloads.
  for (const char* never : {"9999-12-31 23:59", "2263-01-01 00:00", "2262-04-12 00:00"}) {
    SCOPED_TRACE(never);
    SetSchedule(never);
    f.checkSchedule(tasks.get_token());
  }
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(Lines().empty());

  dir.Write("programs/orn-frontend/orn-frontend", "an older build\n");
  // A −30 offset would put the download after the restart, so it comes at the restart time
  // instead: nothing at 01:59, then at 02:00 the checksum match is logged before the restart.
  SetSchedule("2030-05-01 02:00", -30, 1);
  SetNow(Utc(1, 1, 59));
  f.checkSchedule(tasks.get_token());
  EXPECT_TRUE(fake.Requests().empty()) << "before the restart time";
  SetNow(Utc(1, 2, 0));
  f.checkSchedule(tasks.get_token());
  ASSERT_TRUE(logFile.WaitFor("FE Scheduler: restart success"));
  const auto lines = Lines();
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(at("FE Scheduler: checksum match, download finalized"),
            at("FE Scheduler: Time to restart FE service"));
  EXPECT_EQ(dir.Read("programs/orn-frontend/orn-frontend"), kProgram);
}

// StartFEScheduler runs the check as a task every frontendSchedule. A schedule already in the past
// is acted on at once, and changing the schedule text brings a second download and a second
// restart.
TEST_F(FrontendTest, TheSchedulerTaskActsOnAPastScheduleAndAgainOnAChangedOne) {
  auto& f = Make();
  SetNow(Utc(20, 0, 0));
  SetSchedule("2030-05-01 02:00");
  f.StartFEScheduler();
  ASSERT_TRUE(logFile.WaitFor("set UI to standby"));
  EXPECT_EQ(fake.Requests("/fe/orn-frontend").size(), 1u);
  SetSchedule("2030-05-10 02:00");
  ASSERT_TRUE(fake.WaitFor("/fe/orn-frontend", 2));
  EXPECT_TRUE(Eventually([&] { return standbys >= 2; }));
  EXPECT_EQ(standbys, 2);
  EXPECT_EQ(Count(runner->Calls(), "sudo systemctl restart frontend.service"), 2u);
}

// A schedule already due at start-up on a board without a front end: the installation and the
// scheduler both download, one attempt after the other, and each puts a whole, checked build in
// place.
TEST_F(FrontendTest, InstallationAndScheduledDownloadTakeTurns) {
  // Both paths download one after the other, and each places a checked build, so the program is
  // requested and placed twice and no download folder remains.
  auto& f = Make();
  SetNow(Utc(20, 0, 0));
  SetSchedule("2030-05-01 02:00");
  f.Install();
  f.StartFEScheduler();
  ASSERT_TRUE(logFile.WaitFor("manless FE service installation success, routine closed"));
  ASSERT_TRUE(logFile.WaitFor("FE Scheduler: checksum match, download finalized"));
  ASSERT_TRUE(logFile.WaitFor("set UI to standby"));
  tasks.request_stop();
  tasks.join();
  EXPECT_EQ(fake.Requests("/fe/orn-frontend").size(), 2u);
  EXPECT_EQ(dir.Read("programs/orn-frontend/orn-frontend"), kProgram);
  EXPECT_EQ(Count(Masked(runner->Calls()), kPlaceProgram), 2u);
  EXPECT_EQ(LeftoverFolders(), 0u);
}

TEST_F(FrontendTest, AScheduledDownloadIsRetriedUntilItsChecksumMatches) {
  dir.Write("programs/orn-frontend/orn-frontend", "the installed build\n");
  // The cut-short first answer fails SHA-256, so the same checkSchedule call deletes it and
  // downloads again in force mode. That makes two requests, two force-mode lines and one
  // placement.
  fake.Queue("GET", "/fe/orn-frontend", {Reply::Text("cut short", 200, "text/plain")});
  auto& f = Make();
  SetNow(Utc(1, 1, 30));
  SetSchedule("2030-05-01 02:00");
  f.checkSchedule(tasks.get_token());
  EXPECT_EQ(fake.Requests("/fe/orn-frontend").size(), 2u);
  EXPECT_EQ(dir.Read("programs/orn-frontend/orn-frontend"), kProgram);
  // The installed build is replaced only by the download that matched.
  EXPECT_EQ(Count(Masked(runner->Calls()), kPlaceProgram), 1u);
  EXPECT_EQ(LeftoverFolders(), 0u);
  const auto lines = Masked(Lines());
  for (const std::string& line : std::vector<std::string>{
           "FE Scheduler: checksum mismatch, deleting file and retrying",
           "FE binary install: download service 'is downloaded' check success",
           "FE binary install: download service file downloaded but corrupted",
           "FE binary install: download service delete file success "
           "./manless-frontend-*/orn-frontend-*",
           "FE Scheduler: checksum match, download finalized",
       }) {
    EXPECT_EQ(Count(lines, line), 1u) << line;
  }
  EXPECT_TRUE(logFile.Contains("[ERROR] [CONTROL]: SHA256 checksum missmatch!"));
  EXPECT_EQ(Count(lines, "FE binary install: download service in force mode"), 2u);
}

TEST_F(FrontendTest, AFailedRestartIsLoggedAndNotRetried) {
  // The restart fails and is only logged. A second check does not try again, the version record
  // keeps its old front-end version, and no standby is set.
  runner->Fail("sudo systemctl restart frontend.service");
  ASSERT_FALSE(maintenance::WriteVersionManless({"1.29.0-uat-qov", "", "2.0.0", "2.0.5"}));
  auto& f = Make();
  SetNow(Utc(1, 2, 0));
  SetSchedule("2030-05-01 02:00");
  dir.Write("programs/orn-frontend/orn-frontend", kProgram);
  f.checkSchedule(tasks.get_token());
  ASSERT_TRUE(logFile.WaitFor("FE Scheduler: restart failed: exit status 1"));
  f.checkSchedule(tasks.get_token());
  tasks.join();
  EXPECT_EQ(Count(runner->Calls(), "sudo systemctl restart frontend.service"), 1u);
  EXPECT_EQ(maintenance::ReadVersionManless()->FeCurrentVersion, "2.0.0");
  EXPECT_EQ(standbys, 0);
}

TEST_F(FrontendTest, AVehicleArrivingDuringTheDelayKeepsTheRestartWaiting) {
  auto& f = Make();
  SetNow(Utc(1, 2, 0));
  // With a delay of 2, loop 1 has to stay empty for two seconds. A vehicle arriving during that
  // time keeps the restart waiting past 3 s, until loop 1 clears again.
  SetSchedule("2030-05-01 02:00", 60, 2);
  dir.Write("programs/orn-frontend/orn-frontend", kProgram);
  f.checkSchedule(tasks.get_token());
  ASSERT_TRUE(logFile.WaitFor("FE Scheduler: Waiting for loop 1 to be empty"));
  loop1 = true;  // within the two seconds loop 1 has to stay empty
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Count(runner->Calls(), "sudo systemctl restart frontend.service"), 0u);
  loop1 = false;
  ASSERT_TRUE(logFile.WaitFor("FE Scheduler: restart success"));
}

}  // namespace
