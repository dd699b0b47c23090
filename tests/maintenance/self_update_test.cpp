// Self update and rollback against a real HTTP file server on 127.0.0.1: small shell scripts stand
// in for the builds, so that "a working manless" is checked by running it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/process.h"
#include "config/global.h"
#include "control/controller.h"
#include "http/http.h"
#include "http/http_server.h"
#include "maintenance/update_trial.h"
#include "maintenance/version_document.h"
#include "maintenance/version_record.h"
#include "support/gate_rig.h"
#include "support/sim_devices.h"
#include "support/test_platform.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ConsoleCapture;
using testing_support::FakeBackend;
using testing_support::FakeRunner;
using testing_support::GateRig;
using testing_support::LogFile;
using testing_support::Reply;
using testing_support::TempDir;

constexpr char kOld[] = "#!/bin/sh\necho 1.29.0-uat-qov\n";
constexpr char kNew[] = "#!/bin/sh\necho 1.30.0\n";
constexpr char kNewMD5[] = "5dd3b3a25c3c56477643183d9b46a12a";
constexpr char kRollback[] = "#!/bin/sh\necho 1.28.2\n";
constexpr char kDocPath[] = "/ota-update/orn-manless/version.txt";
constexpr char kBuildPath[] = "/builds/manless-1.30.0";

void WriteProgram(const std::string& name, const std::string& text, mode_t mode = 0755) {
  std::filesystem::remove_all(name);
  FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  ::chmod(name.c_str(), mode);
}

// What running the program prints, or why it could not run.
std::string RunProgram(const std::string& path) {
  base::SpawnRunner runner;
  const auto r = runner.Run(path, {});
  return r.err ? "cannot run: " + r.err.text() : r.output;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in the working folder, the log folders left out.
std::set<std::string> Names() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string n = e.path().filename().string();
    if (n != "log_files" && n != "log_STI") out.insert(n);
  }
  return out;
}

std::string Document(const std::string& version, const std::string& url,
                     const std::string& checksum) {
  return version + "\n" + url + "\n" + checksum + "\n";
}

// An update server of the test's own, for what the fake backend does not do: answers that
// trickle in and redirects. `handler` answers every request.
class OddServer {
 public:
  explicit OddServer(api::HttpServer::Handler handler) : server_(std::move(handler)) {
    port_ = server_.Bind("127.0.0.1:0").value_or(0);
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~OddServer() {
    stopping = true;
    server_.Stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // An answer that sends four bytes every 50 ms for 20 s, the way a server at the end of a
  // failing link does: never stalled, never done.
  static void Trickle(api::ServerResponse& res, const std::atomic<bool>& stopping) {
    res.contentType = "application/octet-stream";
    res.stream = [&stopping, pieces = 0]() mutable -> std::optional<std::string> {
      if (stopping || ++pieces > 400) return std::nullopt;
      std::this_thread::sleep_for(50ms);
      return std::string("1.30");
    };
  }
  static void Redirect(api::ServerResponse& res, const std::string& to) {
    res.status = 302;
    res.headers.emplace_back("Location", to);
  }

  std::atomic<bool> stopping{false};

 private:
  api::HttpServer server_;
  std::thread thread_;
  int port_ = 0;
};

// A controller that is not started: the update operations work on the working folder.
class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    config::global::GlobalGateID = "G1";
    config::global::GlobalLogPath = "./log_files";
    fake.Serve(kBuildPath, kNew);
    fake.Serve(kDocPath, Document("1.30.0", fake.url() + kBuildPath, kNewMD5));
    WriteProgram("manless", kOld);
  }

  std::unique_ptr<control::Controller> Make(
      std::string connectivity = "", const std::function<void(control::Platform&)>& adjust = {}) {
    control::Platform p = testing_support::TestPlatform(runner);
    p.deployment.connectivityCheckUrl = connectivity.empty() ? fake.url() : connectivity;
    p.deployment.updateServerUrl = fake.url();
    if (adjust) adjust(p);
    return std::make_unique<control::Controller>(config::Config{}, std::move(p));
  }
  std::string DocUrl() const { return fake.url() + kDocPath; }
  std::size_t Downloads() const { return fake.Requests(kBuildPath).size(); }

  TempDir dir;
  ConsoleCapture console;
  FakeBackend fake;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  LogFile logFile{"G1"};
};

TEST(VersionDocument, LinesAsTheyStandOrTrimmed) {
  const auto plain =
      maintenance::ParseVersionDocument("1.30.0\r\n https://h/b \nabc\nextra", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->version, "1.30.0\r") << "the carriage return stays";
  EXPECT_EQ(plain->url, " https://h/b ");
  EXPECT_EQ(plain->checksum, "abc");
  const auto trimmed = maintenance::ParseVersionDocument("2.1.0\r\n https://h/b \n abc \n", true);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->version, "2.1.0");
  EXPECT_EQ(trimmed->url, "https://h/b");
  EXPECT_EQ(trimmed->checksum, "abc");
  // A final newline makes an empty third line, which counts.
  EXPECT_TRUE(maintenance::ParseVersionDocument("1\n2\n", false));
  for (const char* body : {"", "1.30.0", "1.30.0\nurl"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(maintenance::ParseVersionDocument(body, true).error().text(),
              "version.txt does not have enough lines, expected at least 3");
  }
}

TEST(VersionRecord, CommentsBlanksSpacesAndMissingQuotesReadCorrectly) {
  const auto v = maintenance::ParseVersionManless(
      "# written by hand\n\n  manless_current_version = \"1.29.0-uat-qov\"  \r\n"
      "\tmanless_ota_version=1.30.0\nfe_current_version=\"\"2.0.1\"\"\nnot a line\n"
      "unknown_key=\"x\"\n\tfe_ota_version = 2.1.0\n\t");
  EXPECT_EQ(v.ManlessCurrentVersion, "1.29.0-uat-qov");
  EXPECT_EQ(v.ManlessOtaVersion, "1.30.0");
  EXPECT_EQ(v.FeCurrentVersion, "2.0.1");
  EXPECT_EQ(v.FeOtaVersion, "2.1.0");
  EXPECT_EQ(maintenance::ParseVersionManless("#manless_current_version=1\n").ManlessCurrentVersion,
            "");
}

TEST_F(SelfUpdateTest, DownloadsChecksAndSwapsTheBuildIn) {
  auto c = Make();
  const auto got = c->maintenance.firmwareUpdate(DocUrl());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "1.30.0");
  EXPECT_EQ(RunProgram("./manless"), "1.30.0\n");
  EXPECT_EQ(RunProgram("./manless_1.29.0-uat-qov"), "1.29.0-uat-qov\n");
  EXPECT_EQ(Names(),
            (std::set<std::string>{"manless", "manless_1.29.0-uat-qov", "update_pending.json"}))
      << "the downloaded name was renamed, no temporary file is left";
  EXPECT_EQ(Downloads(), 1u);
  // The swap is on trial until the new build commits it.
  const auto pending = maintenance::ReadPendingUpdate();
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->previous, "manless_1.29.0-uat-qov");
  EXPECT_EQ((*pending)->version, "1.30.0");
  EXPECT_EQ((*pending)->md5, kNewMD5);
  EXPECT_EQ((*pending)->starts, 0);
  const auto lines = logFile.Messages("CONTROL");
  const std::vector<std::string> expected{
      "Firmware install: binary file set file as executable success",
      "MD5 chekcsum match",
      "Renaming manless to manless_1.29.0-uat-qov and manless_1.30.0 to manless",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(SelfUpdateTest, ErrorsComeInTheOrderOfTheChecks) {
  const std::string build = fake.url() + kBuildPath;
  const struct Row {
    const char* name;
    std::string document;      // empty: none served at kDocPath
    std::string connectivity;  // empty: the fake
    std::function<void()> before;
    std::string error;
    std::size_t downloads;
    bool localFileLeft;  // manless_1.30.0 is there afterwards
  } rows[] = {
      {"no internet",
       Document("1.30.0", build, kNewMD5),
       "http://127.0.0.1:9",
       {},
       "no internet connection",
       0,
       false},
      {"no document", "1.30.0\n" + build, "", {}, "do not get manless latest version", 0, false},
      {"up to date",
       Document("1.29.0-uat-qov", build, kNewMD5),
       "",
       {},
       "manless is up to date",
       0,
       false},
      {"download fails",
       Document("1.30.0", "http://127.0.0.1:9/b", kNewMD5),
       "",
       {},
       "fail to download vmanless_1.30.0",
       0,
       false},
      {"local file unreadable", Document("1.30.0", build, kNewMD5), "",
       [] { std::filesystem::create_directory("manless_1.30.0"); },
       "fail to compare checksum vmanless_1.30.0", 0, true},
      {"local file corrupt", Document("1.30.0", build, kNewMD5), "",
       [] { WriteProgram("manless_1.30.0", "garbage"); }, "file checksum is not match", 0, false},
      {"download does not match",
       Document("1.30.0", build, std::string(32, '0')),
       "",
       {},
       "checksum is not match vmanless_1.30.0",
       1,
       false},
      {"checksum in upper case",
       Document("1.30.0", build, "5DD3B3A25C3C56477643183D9B46A12A"),
       "",
       {},
       "checksum is not match vmanless_1.30.0",
       1,
       false},
      {"nothing to move aside", Document("1.30.0", build, kNewMD5), "",
       [] { std::filesystem::remove("manless"); },
       "rename manless manless_1.29.0-uat-qov: no such file or directory", 1, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir rowDir;
    WriteProgram("manless", kOld);
    if (r.before) r.before();
    fake.Serve(kDocPath, r.document);
    fake.ClearRequests();
    auto c = Make(r.connectivity);
    const auto got = c->maintenance.firmwareUpdate(DocUrl());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.error);
    EXPECT_EQ(Downloads(), r.downloads);
    EXPECT_EQ(Exists("manless_1.30.0"), r.localFileLeft);
    if (Exists("manless")) {
      EXPECT_EQ(RunProgram("./manless"), "1.29.0-uat-qov\n");
    }
    for (const auto& n : Names())
      EXPECT_EQ(n.find(".download-"), std::string::npos) << n;
  }
}

// Whatever the update server does, an update ends within its limits, takes nothing larger than
// the board allows and fetches nothing from elsewhere than the server asked; the running build
// stays.
TEST_F(SelfUpdateTest, TheUpdateServerCannotHoldOrOverfillTheGateNorSendItElsewhere) {
  std::string odd;  // the odd server's address, known once it runs
  OddServer server([&](const api::ServerRequest& req, api::ServerResponse& res) {
    if (req.path == "/trickle") return OddServer::Trickle(res, server.stopping);
    if (req.path == "/doc-trickling-build") {
      res.body = Document("1.30.0", odd + "/trickle", kNewMD5);
    } else if (req.path == "/doc-elsewhere") {
      OddServer::Redirect(res, fake.url() + kDocPath);
    } else if (req.path == "/doc-moved") {
      OddServer::Redirect(res, "/doc");
    } else if (req.path == "/doc") {
      res.body = Document("1.30.0", odd + "/build", kNewMD5);
    } else if (req.path == "/doc-build-elsewhere") {
      res.body = Document("1.30.0", odd + "/build-elsewhere", kNewMD5);
    } else if (req.path == "/build-elsewhere") {
      OddServer::Redirect(res, fake.url() + kBuildPath);
    } else if (req.path == "/build") {
      res.body = kNew;
    } else {
      res.status = 404;
    }
  });
  odd = server.url();
  const struct Row {
    const char* name;
    std::string docUrl;
    std::function<void(control::Platform&)> adjust;
    std::string error;  // empty: the update goes through
  } rows[] = {
      {"a trickling document", odd + "/trickle",
       [](control::Platform& p) { p.timings.updateDocumentLimit = 300ms; },
       "do not get manless latest version"},
      {"a trickling build", odd + "/doc-trickling-build",
       [](control::Platform& p) { p.timings.updateBuildLimit = 300ms; },
       "fail to download vmanless_1.30.0"},
      {"an oversized document", DocUrl(),
       [](control::Platform& p) { p.deployment.updateDocumentMax = 16; },
       "do not get manless latest version"},
      {"an oversized build", DocUrl(),
       [](control::Platform& p) { p.deployment.updateBuildMax = std::strlen(kNew) - 1; },
       "fail to download vmanless_1.30.0"},
      {"a document redirected to another server",
       odd + "/doc-elsewhere",
       {},
       "do not get manless latest version"},
      {"a build redirected to another server",
       odd + "/doc-build-elsewhere",
       {},
       "fail to download vmanless_1.30.0"},
      {"a redirect on the same server", odd + "/doc-moved", {}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir rowDir;
    WriteProgram("manless", kOld);
    fake.ClearRequests();
    auto c = Make("", r.adjust);
    const auto started = std::chrono::steady_clock::now();
    const auto got = c->maintenance.firmwareUpdate(r.docUrl);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the server held the gate";
    if (r.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(RunProgram("./manless"), "1.30.0\n");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.error);
    EXPECT_EQ(RunProgram("./manless"), "1.29.0-uat-qov\n");
    EXPECT_EQ(Names(), (std::set<std::string>{"manless"}));
    if (r.docUrl != DocUrl()) {
      EXPECT_TRUE(fake.Requests(kDocPath).empty()) << "a redirect to another server was followed";
      EXPECT_TRUE(fake.Requests(kBuildPath).empty()) << "a redirect to another server was followed";
    }
  }
}

// One swap per run: a second one would back the build just swapped in up over the running
// build's backup, and the running build would be gone from disk.
TEST_F(SelfUpdateTest, TheCommitDoesNotWaitForAnUpdatesDownload) {
  // The watchdog's task runs the commit a minute after every start; an operator's update still
  // downloading then held it, the watchdog's pings stopped and the service manager killed the gate.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake.On("GET", kBuildPath, [released](const testing_support::RecordedRequest&) {
    (void)released.wait_for(30s);
    return Reply::Text(kNew, 200, "application/octet-stream");
  });
  auto c = Make();
  std::thread update([&] { (void)c->maintenance.firmwareUpdate(DocUrl()); });
  const bool downloading = fake.WaitFor(kBuildPath);
  auto commit = std::async(std::launch::async, [&] { c->maintenance.commitUpdate(); });
  const bool returned = commit.wait_for(10s) == std::future_status::ready;
  release.set_value();
  update.join();
  ASSERT_TRUE(downloading);
  EXPECT_TRUE(returned) << "the commit waited for the download";
}

TEST_F(SelfUpdateTest, ASecondSwapInOneRunIsRefused) {
  const std::string refused =
      "a build was swapped in already and runs after the restart: no other swap before";
  const struct Row {
    const char* name;
    bool updateFirst, updateSecond;  // else a rollback
    const char* running;             // what "manless" runs after the first
  } rows[] = {
      {"update after update", true, true, "1.30.0\n"},
      {"rollback after update", true, false, "1.30.0\n"},
      {"update after rollback", false, true, "1.28.2\n"},
      {"rollback after rollback", false, false, "1.28.2\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir rowDir;
    WriteProgram("manless", kOld);
    WriteProgram("manless_1.28.2", kRollback);
    auto c = Make();
    auto swap = [&](bool update) {
      if (!update) return c->maintenance.rollbackFirmware().err;
      const auto got = c->maintenance.firmwareUpdate(DocUrl());
      return got ? base::Error() : got.error();
    };
    ASSERT_FALSE(swap(r.updateFirst));
    EXPECT_EQ(swap(r.updateSecond).text(), refused);
    EXPECT_EQ(RunProgram("./manless"), r.running);
    EXPECT_EQ(RunProgram("./manless_1.29.0-uat-qov"), "1.29.0-uat-qov\n")
        << "the running build's backup";
  }
}

TEST_F(SelfUpdateTest, AVersionThatWouldNameAnotherFolderIsRefusedBeforeAnyFileIsTouched) {
  for (const std::string& version :
       std::vector<std::string>{"../manless", "a/b", ".", "..", std::string("x\0y", 3)}) {
    SCOPED_TRACE(version);
    fake.Serve(kDocPath, Document(version, fake.url() + kBuildPath, kNewMD5));
    fake.ClearRequests();
    const auto before = Names();
    const auto got = Make()->maintenance.firmwareUpdate(DocUrl());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text().rfind("refused version name \"", 0), 0u) << got.error().text();
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(Downloads(), 0u);
  }
  // A carriage return is an ordinary character: the version never equals this build's and the
  // file name carries it.
  fake.Serve(kDocPath, Document("1.30.0\r", fake.url() + kBuildPath, kNewMD5));
  ASSERT_TRUE(Make()->maintenance.firmwareUpdate(DocUrl()));
  EXPECT_EQ(RunProgram("./manless"), "1.30.0\n");
  // A version that ends like a name the swap uses for itself swaps as any other, and the running
  // build's backup stays.
  WriteProgram("manless", kOld);
  fake.Serve(kDocPath, Document("1.29.0-uat-qov.link", fake.url() + kBuildPath, kNewMD5));
  const auto link = Make()->maintenance.firmwareUpdate(DocUrl());
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(RunProgram("./manless"), "1.30.0\n");
  EXPECT_EQ(RunProgram("./manless_1.29.0-uat-qov"), "1.29.0-uat-qov\n");
}

TEST_F(SelfUpdateTest, AGoodLocalFileIsUsedWithoutDownloadingAndABadOneIsDeleted) {
  WriteProgram("manless_1.30.0", kNew, 0644);
  auto c = Make();
  ASSERT_TRUE(c->maintenance.firmwareUpdate(DocUrl()));
  EXPECT_EQ(Downloads(), 0u);
  EXPECT_EQ(RunProgram("./manless"), "1.30.0\n") << "made executable before the swap";
  EXPECT_EQ(logFile.Messages("CONTROL"),
            (std::vector<std::string>{
                "local file is exist and MD5 chekcsum is match",
                "Firmware install: binary file set file as executable success",
                "local file is exist and change permission successfully",
            }));

  // The next run finds a tampered copy.
  WriteProgram("manless", kOld);
  WriteProgram("manless_1.30.0", "#!/bin/sh\necho tampered\n");
  c = Make();
  EXPECT_EQ(c->maintenance.firmwareUpdate(DocUrl()).error().text(), "file checksum is not match");
  EXPECT_FALSE(Exists("manless_1.30.0"));
  EXPECT_TRUE(
      logFile.Contains("[ERROR] [CONTROL]: local file is exist but corrupt, delete the file"));
  EXPECT_TRUE(logFile.Contains("[ERROR] [CONTROL]: MD5 checksum missmatch!"));
  EXPECT_TRUE(
      logFile.Contains("[ERROR] [CONTROL]: MD5 checksum expected: " + std::string(kNewMD5)));
}

TEST_F(SelfUpdateTest, ASwapThatCannotCompleteLeavesEverythingAsItWas) {
  auto c = Make();
  WriteProgram("manless_1.29.0-uat-qov", "#!/bin/sh\necho an older backup\n");
  // The second step fails: the new build is not there.
  EXPECT_EQ(c->maintenance.renameFirmware("manless_9", "manless", "manless_1.29.0-uat-qov").text(),
            "rename manless_9 manless: no such file or directory");
  EXPECT_EQ(RunProgram("./manless"), "1.29.0-uat-qov\n");
  EXPECT_FALSE(Exists("manless_1.29.0-uat-qov")) << "as after renaming the backup back";
  // The first step fails: there is nothing to move aside.
  WriteProgram("manless_9", kNew);
  std::filesystem::remove("manless");
  EXPECT_EQ(c->maintenance.renameFirmware("manless_9", "manless", "manless_1.29.0-uat-qov").text(),
            "rename manless manless_1.29.0-uat-qov: no such file or directory");
  EXPECT_EQ(Names(), (std::set<std::string>{"manless_9"}));
}

TEST_F(SelfUpdateTest, RollbackSwapsTheKeptBuildIn) {
  auto c = Make();
  EXPECT_EQ(c->maintenance.isRollbackable(), false);
  EXPECT_TRUE(
      logFile.Contains("[ERROR] [CONTROL]: file manless_1.28.2 does not exist in directory ./"));
  const auto none = c->maintenance.rollbackFirmware();
  EXPECT_EQ(none.err.text(), "there is no rollback firmware file");
  EXPECT_EQ(none.rollbackVersion, "1.28.2");
  EXPECT_EQ(none.currentVersion, "1.29.0-uat-qov");

  WriteProgram("manless_1.28.2", kRollback);
  EXPECT_EQ(c->maintenance.isRollbackable(), true);
  EXPECT_TRUE(logFile.Contains("[INFO ] [CONTROL]: file manless_1.28.2 exists in directory ./"));
  EXPECT_FALSE(c->maintenance.rollbackFirmware().err);
  EXPECT_EQ(RunProgram("./manless"), "1.28.2\n");
  EXPECT_EQ(RunProgram("./manless_1.29.0-uat-qov"), "1.29.0-uat-qov\n");
  EXPECT_FALSE(Exists("manless_1.28.2"));
  EXPECT_EQ(c->maintenance.isRollbackable(), false);
}

// The package points "manless" at its installed build by a symbolic link: the swap keeps a copy
// of that link as the backup, so the packaged build is still there to run and to swap back.
TEST_F(SelfUpdateTest, AManlessThatIsASymbolicLinkIsSwappedAndRolledBack) {
  std::filesystem::create_directory("packaged");
  WriteProgram("packaged/manless", kOld);
  std::filesystem::remove("manless");
  std::filesystem::create_symlink(std::filesystem::absolute("packaged/manless"), "manless");
  auto c = Make();
  ASSERT_TRUE(c->maintenance.firmwareUpdate(DocUrl()));
  EXPECT_EQ(RunProgram("./manless"), "1.30.0\n");
  EXPECT_FALSE(std::filesystem::is_symlink("manless"));
  ASSERT_TRUE(std::filesystem::is_symlink("manless_1.29.0-uat-qov"));
  EXPECT_EQ(std::filesystem::read_symlink("manless_1.29.0-uat-qov"),
            std::filesystem::absolute("packaged/manless"));
  EXPECT_EQ(RunProgram("./packaged/manless"), "1.29.0-uat-qov\n") << "the link's target is kept";

  // Back to the packaged build, through a link again, in the next run.
  std::filesystem::rename("manless_1.29.0-uat-qov", "manless_1.28.2");
  c = Make();
  EXPECT_FALSE(c->maintenance.rollbackFirmware().err);
  EXPECT_EQ(RunProgram("./manless"), "1.29.0-uat-qov\n");
  EXPECT_EQ(RunProgram("./manless_1.29.0-uat-qov"), "1.30.0\n");
  EXPECT_EQ(Names(), (std::set<std::string>{"manless", "manless_1.29.0-uat-qov", "packaged",
                                            "update_pending.json"}));
}

// A download that the disk cannot hold fails as a download, leaves nothing behind and keeps the
// running build; the next attempt with room completes.
TEST_F(SelfUpdateTest, ADownloadTheDiskCannotHoldLeavesTheRunningBuild) {
  const std::string big = std::string(kNew) + "#" + std::string(256 << 10, 'x') + "\n";
  fake.Serve(kBuildPath, big);
  fake.Serve(kDocPath,
             Document("1.30.0", fake.url() + kBuildPath, "c7fe4fb1a840e5bb4bcbeb576a73738a"));
  auto c = Make();
  base::Result<std::string> got;
  {
    // Files of this process may not grow beyond 128 KiB: writes past it fail as on a full disk.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 128 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    got = c->maintenance.firmwareUpdate(DocUrl());
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "fail to download vmanless_1.30.0");
  EXPECT_EQ(Names(), (std::set<std::string>{"manless"}));
  EXPECT_EQ(RunProgram("./manless"), "1.29.0-uat-qov\n");
  ASSERT_TRUE(c->maintenance.firmwareUpdate(DocUrl()));
  EXPECT_EQ(RunProgram("./manless"), "1.30.0\n");
}

// A process killed at each step of the swap, as by a power cut at that instant: "manless" is a
// whole program every time, and a later attempt completes the update.
TEST(SelfUpdateCrash, AKillAtAnyStepLeavesAWorkingManless) {
  FakeBackend fake;
  fake.Serve(kBuildPath, kNew);
  fake.Serve(kDocPath, Document("1.30.0", fake.url() + kBuildPath, kNewMD5));
  base::SpawnRunner runner;
  const struct {
    const char* step;
    const char* runs;  // what ./manless prints right after the kill
  } rows[] = {{"downloaded", "1.29.0-uat-qov\n"},
              {"synced", "1.29.0-uat-qov\n"},
              {"backed-up", "1.29.0-uat-qov\n"},
              {"swapped", "1.30.0\n"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    TempDir dir;
    WriteProgram("manless", kOld);
    const auto killed = runner.Run(UPDATE_CRASH_CHILD, {r.step, fake.url() + kDocPath, fake.url()});
    EXPECT_EQ(killed.err.text(), "signal: killed");
    EXPECT_EQ(RunProgram("./manless"), r.runs);
    if (Exists("manless_1.30.0")) {
      EXPECT_EQ(RunProgram("./manless_1.30.0"), "1.30.0\n") << "a build's name is only whole";
    }
    if (std::string_view(r.step) == "downloaded") {
      // Not checked yet: under no name a swap would take, and runnable by no one.
      EXPECT_FALSE(Exists("manless_1.30.0"));
      for (const auto& n : Names()) {
        struct stat st {};
        ASSERT_EQ(::stat(n.c_str(), &st), 0);
        if (n.starts_with("manless_1.30.0")) {
          EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
        }
      }
    }
    const auto again = runner.Run(UPDATE_CRASH_CHILD, {"", fake.url() + kDocPath, fake.url()});
    EXPECT_FALSE(again.err) << again.err.text() << again.output;
    EXPECT_EQ(RunProgram("./manless"), "1.30.0\n");
    for (const auto& n : Names())
      EXPECT_EQ(n.find(".download-"), std::string::npos) << n << " left by the killed attempt";
  }
}

// --- Start-up and the local API, with a whole gate. ---

std::chrono::system_clock::time_point TodayAt(int hour, int minute) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// An entry gate whose update server is the rig's fake, at `hour` local time.
void PrepareGate(GateRig& gate, int hour) {
  gate.list.Set("version_update_url", gate.backend.url() + kDocPath);
  gate.backend.Serve(kBuildPath, kNew);
  gate.backend.Serve(kDocPath, Document("1.30.0", gate.backend.url() + kBuildPath, kNewMD5));
  gate.adjustPlatform = [&gate, hour](control::Platform& p) {
    p.deployment.connectivityCheckUrl = gate.backend.url();
    p.now = [hour] { return TodayAt(hour, 30); };
  };
  WriteProgram("manless", kOld);
}

TEST(StartUpUpdate, AnUpdateFoundAtStartUpIsSwappedInAndEndsTheProcess) {
  GateRig gate("in");
  PrepareGate(gate, 10);
  gate.Start();
  EXPECT_EQ(gate.WaitExit(), 1);
  EXPECT_EQ(gate.ApiPort(), 0) << "start-up ended before serving";
  EXPECT_EQ(RunProgram("./manless"), "1.30.0\n");
  EXPECT_EQ(RunProgram("./manless_1.29.0-uat-qov"), "1.29.0-uat-qov\n");
  // (the display-mode watcher may paint the wait screen once more)
  const auto waits = gate.backend.Requests("/wait");
  ASSERT_FALSE(waits.empty());
  for (const auto& w : waits) {
    EXPECT_EQ(w.json.value("message", ""), "Mengunduh pembaruan sistem, mohon tunggu...");
  }
  ASSERT_FALSE(gate.Alerts().empty());
  EXPECT_EQ(gate.Alerts().back(),
            (GateRig::Alert{"System Update", "", gate.Icon("SystemUpdate.svg")}));
  EXPECT_TRUE(gate.log.Contains("[INFO ] [CONTROL]: Checking The OTA Update"));
}

TEST(StartUpUpdate, AFailedUpdateShowsItsAlertAndTheGateStartsWithTheBuildItHas) {
  GateRig gate("in");
  PrepareGate(gate, 10);
  gate.backend.Serve(kDocPath, Document("1.30.0", gate.backend.url() + kBuildPath, "bad"));
  gate.Start();
  ASSERT_NE(gate.ApiPort(), 0) << "the gate serves";
  EXPECT_FALSE(gate.controller().exited());
  EXPECT_EQ(RunProgram("./manless"), "1.29.0-uat-qov\n");
  ASSERT_FALSE(gate.Alerts().empty());
  EXPECT_EQ(gate.Alerts().back(),
            (GateRig::Alert{"Pembaruan sistem gagal", "914", gate.Icon("UpdateFailed.svg")}));
  EXPECT_TRUE(gate.log.Contains("[ERROR] [CONTROL]: checksum is not match vmanless_1.30.0"));
  // The version record names this build and the newest one the server offers.
  const auto v = maintenance::ReadVersionManless();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ManlessCurrentVersion, "1.29.0-uat-qov");
  EXPECT_EQ(v->ManlessOtaVersion, "1.30.0");
}

// An update server that trickles does not keep the gate from serving: start-up's check, the
// download included, has a limit as a whole.
TEST(StartUpUpdate, AnUpdateServerThatTricklesDoesNotKeepTheGateFromServing) {
  OddServer server([&server](const api::ServerRequest&, api::ServerResponse& res) {
    OddServer::Trickle(res, server.stopping);
  });
  GateRig gate("in");
  PrepareGate(gate, 10);
  gate.backend.Serve(kDocPath, Document("1.30.0", server.url() + "/build", kNewMD5));
  base::Timings t = testing_support::FastTimings();
  t.startupUpdateLimit = 1s;
  const auto started = std::chrono::steady_clock::now();
  gate.Start(t);
  ASSERT_NE(gate.ApiPort(), 0) << "the gate serves";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_TRUE(gate.log.Contains(
      "[ERROR] [CONTROL]: The update check at start-up took longer than 1 s: the gate starts with "
      "the build it has"));
  ASSERT_FALSE(gate.Alerts().empty());
  EXPECT_EQ(gate.Alerts().back(),
            (GateRig::Alert{"Pembaruan sistem gagal", "914", gate.Icon("UpdateFailed.svg")}));
  EXPECT_EQ(RunProgram("./manless"), "1.29.0-uat-qov\n");
}

// A build the update guard took out again is reported at the next start, once, with a log line
// and a help request; the start-up check does not install it again by itself.
TEST(StartUpUpdate, ARollbackOfTheGuardIsReportedOnceAndItsBuildIsNotInstalledAgain) {
  GateRig gate("in");
  PrepareGate(gate, 10);
  ASSERT_FALSE(maintenance::WriteRolledBackUpdate(
      {"1.30.0", kNewMD5, "it started 3 times without serving long enough to commit itself",
       "2026-01-02 03:04:05", false}));
  gate.Start();
  ASSERT_NE(gate.ApiPort(), 0) << "the gate serves with its build";
  EXPECT_TRUE(gate.log.Contains(
      "[ERROR] [CONTROL]: Update to 1.30.0 was rolled back at 2026-01-02 03:04:05: it started 3 "
      "times without serving long enough to commit itself"));
  EXPECT_EQ(gate.HelpTypes(), std::vector<std::string>{"emergency_updaterolledback"});
  EXPECT_TRUE(gate.log.Contains(
      "[WARN ] [CONTROL]: Build 1.30.0 was rolled back at 2026-01-02 03:04:05: it is not "
      "installed again unless asked for"));
  EXPECT_TRUE(gate.backend.Requests(kBuildPath).empty());
  EXPECT_EQ(RunProgram("./manless"), "1.29.0-uat-qov\n");
  const auto back = maintenance::ReadRolledBackUpdate();
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->reported);

  gate.Restart();
  ASSERT_NE(gate.ApiPort(), 0);
  EXPECT_EQ(gate.HelpTypes().size(), 1u) << "reported once";
  EXPECT_TRUE(gate.backend.Requests(kBuildPath).empty());
}

// The build offered is the one in place already, under a version line that is not this build's
// own (a blank after it, a build published again under its old version): it is not swapped in
// again, or every start-up would end in a swap.
TEST(StartUpUpdate, TheBuildInPlaceIsNotSwappedInAgain) {
  GateRig gate("in");
  PrepareGate(gate, 10);
  WriteProgram("manless", kNew);
  gate.Start();
  ASSERT_NE(gate.ApiPort(), 0) << "the gate serves";
  EXPECT_FALSE(gate.controller().exited());
  EXPECT_TRUE(gate.log.Contains("[INFO ] [CONTROL]: Manless is up to date"));
  EXPECT_EQ(RunProgram("./manless"), "1.30.0\n");
}

TEST(StartUpUpdate, AtThreeOClockTheCheckIsSkippedAndTheRecordKeepsItsNewestVersion) {
  GateRig gate("in");
  PrepareGate(gate, 3);
  ASSERT_FALSE(maintenance::WriteVersionManless({"1.27.0", "1.28.9", "2.0.0", "2.0.1"}));
  gate.Start();
  ASSERT_NE(gate.ApiPort(), 0);
  EXPECT_TRUE(gate.backend.Requests(kDocPath).empty());
  EXPECT_FALSE(gate.log.Contains("Checking The OTA Update"));
  const auto v = maintenance::ReadVersionManless();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ManlessCurrentVersion, "1.29.0-uat-qov");
  EXPECT_EQ(v->ManlessOtaVersion, "1.28.9");
  EXPECT_EQ(v->FeCurrentVersion, "2.0.0");
  EXPECT_EQ(v->FeOtaVersion, "2.0.1");
}

TEST(StartUpUpdate, MaintenanceComesBetweenTheStandbyTaskAndTheRecordService) {
  GateRig gate("in");
  gate.adjustPlatform = [](control::Platform& p) { p.now = [] { return TodayAt(10, 30); }; };
  gate.Start();
  ASSERT_NE(gate.ApiPort(), 0);
  const auto lines = gate.log.Messages("CONTROL");
  std::vector<std::string> steps;
  for (const auto& line : lines) {
    for (const char* step : {
             "Checking The OTA Update",
             "do not get manless latest version",
             "FE service install: failed to get FE service installation parameters",
             "FE binary install: Manless FE service is already installed, skip installation "
             "process",
             "Service 2 install: failed to get manless 2 service installation parameters",
             "LogCSVService initialized with file path: log_failed_transaction.csv",
         }) {
      if (line == step) steps.push_back(line);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "Checking The OTA Update",
                       "do not get manless latest version",
                       "FE service install: failed to get FE service installation parameters",
                       "FE binary install: Manless FE service is already installed, skip "
                       "installation process",
                       "Service 2 install: failed to get manless 2 service installation parameters",
                       "LogCSVService initialized with file path: log_failed_transaction.csv",
                   }));
  const auto v = maintenance::ReadVersionManless();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ManlessCurrentVersion, "1.29.0-uat-qov");
}

// The update, is-rollbackable and rollback routes over HTTP, in each state of the working folder,
// over two runs of the gate: one swap per run, and none while the build swapped in is on trial,
// until it has served for a while.
TEST(StartUpUpdate, TheLocalApiUpdatesAndRollsBackOneSwapPerRun) {
  GateRig gate("in");
  PrepareGate(gate, 3);  // the start-up check is skipped: the gate serves with its build
  base::Timings t = testing_support::FastTimings();
  t.livenessCheck = 20ms;
  t.updateCommitAfter = 1s;
  gate.Start(t);
  ASSERT_NE(gate.ApiPort(), 0);
  api::HttpClient http(30s);
  auto call = [&](const std::string& method, const std::string& path, std::string body = "") {
    const auto r = http.Do(
        {method, gate.ApiUrl() + path, {{"Content-Type", "application/json"}}, std::move(body)});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  };
  auto ota = [&](const std::string& url) {
    return call("POST", "/api/v1/gate/ota", nlohmann::json{{"ota_url", url}}.dump());
  };
  auto refused = [](const std::string& why) {
    return nlohmann::json{{"status", false}, {"message", why}};
  };
  const nlohmann::json build = {{"version", "1.29.0-uat-qov"},
                                {"change_log", "Add error code handler for QOV Transaction"}};
  auto withRollback = [&](const char* key) {
    nlohmann::json d = build;
    d["rollback_version"] = "1.28.2";
    d[key] = "Fix checksum bug in OTA Update for frontend";
    return d;
  };

  // The version route answers this build's version: start-up wrote the record.
  EXPECT_EQ(call("GET", "/api/v1/gate/manless-version")["data"]["manless_version"],
            "1.29.0-uat-qov");

  EXPECT_EQ(call("GET", "/api/v1/gate/is-rollbackable"),
            (nlohmann::json{{"status", false},
                            {"message",
                             "the manless firmware is NOT rollbackable, you have to rollback "
                             "manually"},
                            {"data", withRollback("rollback_change_log")}}));
  EXPECT_EQ(call("POST", "/api/v1/gate/rollback"),
            (nlohmann::json{{"status", false},
                            {"message",
                             "rollback failed. the app version is not changed. error due to: "
                             "there is no rollback firmware file"},
                            {"data", withRollback("rolback_change_log")}}));

  // Only the gate's own version document is taken: not one elsewhere, nor another one on the
  // same server (the companion's would make it the gate program).
  const std::string otaUrl = gate.backend.url() + kDocPath;
  const std::string companionDoc =
      gate.backend.url() + "/ota-update/orn-manless/version_service2.txt";
  gate.backend.Serve("/ota-update/orn-manless/version_service2.txt",
                     Document("2.0.0", gate.backend.url() + kBuildPath, kNewMD5));
  for (const std::string& url :
       {std::string("http://127.0.0.1:1/v.txt"), companionDoc, otaUrl + "?", otaUrl + "/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ota(url), refused("ota url is not this gate's version document"));
  }
  EXPECT_EQ(RunProgram("./manless"), "1.29.0-uat-qov\n");
  EXPECT_TRUE(gate.backend.Requests("/ota-update/orn-manless/version_service2.txt").empty());

  WriteProgram("manless_1.28.2", kRollback);
  EXPECT_EQ(call("GET", "/api/v1/gate/is-rollbackable"),
            (nlohmann::json{{"status", true},
                            {"message", "the manless firmware is rollbackable"},
                            {"data", withRollback("rollback_change_log")}}));
  EXPECT_EQ(
      call("POST", "/api/v1/gate/rollback"),
      (nlohmann::json{{"status", true},
                      {"message", "rollback successed. restart the app to complete the process"},
                      {"data", withRollback("rolback_change_log")}}));
  EXPECT_EQ(RunProgram("./manless"), "1.28.2\n");
  EXPECT_EQ(RunProgram("./manless_1.29.0-uat-qov"), "1.29.0-uat-qov\n");

  // A second swap in the same run would back the build just swapped in up over the running
  // build's backup, and the running build would be gone from disk.
  const std::string swapped =
      "a build was swapped in already and runs after the restart: no other swap before";
  EXPECT_EQ(ota(otaUrl), refused(swapped));
  EXPECT_EQ(call("POST", "/api/v1/gate/rollback")["message"],
            "rollback failed. the app version is not changed. error due to: " + swapped);
  EXPECT_EQ(RunProgram("./manless"), "1.28.2\n");
  EXPECT_EQ(RunProgram("./manless_1.29.0-uat-qov"), "1.29.0-uat-qov\n");

  // The next run is the swapped-in build's trial: no swap until it has served for a while.
  gate.Restart();
  ASSERT_NE(gate.ApiPort(), 0);
  EXPECT_TRUE(gate.log.Contains(
      "[INFO ] [CONTROL]: Build 1.28.2 is on trial, start 0 of 3: it commits itself once it has "
      "served for 1 s"));
  const auto onTrial = ota(otaUrl);
  if (onTrial["status"] == false) {
    EXPECT_EQ(onTrial, refused("this build is on trial: no swap before it has served for a while"));
  }
  ASSERT_TRUE(gate.log.WaitFor("[INFO ] [CONTROL]: Update to 1.28.2 committed"));
  EXPECT_FALSE(Exists("update_pending.json"));

  EXPECT_EQ(ota(otaUrl),
            (nlohmann::json{{"status", true},
                            {"message", "success"},
                            {"data",
                             {{"version", "1.30.0"},
                              {"change_log", "restart service to load the change log"}}}}));
  EXPECT_EQ(RunProgram("./manless"), "1.30.0\n");
  EXPECT_TRUE(gate.log.Contains("[INFO ] [SERVER ]: OTA firmware update request: " + otaUrl));
  EXPECT_TRUE(gate.log.Contains("[INFO ] [SERVER ]: OTA firmware update success"));
  EXPECT_EQ(RunProgram("./manless_1.29.0-uat-qov"), "1.28.2\n")
      << "the running build's name now holds what ran";
}

}  // namespace
