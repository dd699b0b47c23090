/*
 * Tests the controller's housekeeping and start-up. ControllerTest covers memory checks against a
 * meminfo file written into the test directory, service control through a FakeRunner that records
 * each command, flag and transaction reset, and allowing one restartUI at a time. It sets the
 * global gate id and log path, and builds every controller on a test platform that shares one
 * runner. StartUpTest adds a fake backend serving a gate list and a location package. A
 * ControllerRun runs the controller while it lives, and the tests then read the fake's recorded
 * paths and the G1 log file.
 */
#include "control/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "config/global.h"
#include "display/ui.h"
#include "gpio/sim_chip.h"
#include "support/controller_run.h"
#include "support/fake_backend.h"
#include "support/gate_list.h"
#include "support/gate_rig.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ConsoleCapture;
using testing_support::FakeRunner;
using testing_support::LogFile;
using testing_support::Reply;
using testing_support::TempDir;

// MemFree is set 3000 kB below the unused amount, and Buffers 1000, Cached 1500 and SReclaimable
// 500 add exactly those 3000 kB back, so the used figure works out to usedMB. Example for 900:
// 4194304 - 921600 - 3000 = 3269704 kB free.
std::string MemInfo(std::uint64_t usedMB) {
  // 4 GiB in all; what is not free, buffers, cache or reclaimable slab is used.
  const std::uint64_t totalKB = 4096 * 1024;
  // Unsigned arithmetic: usedMB above about 4093 makes unusedKB or MemFree wrap around instead of
  // going negative.
  const std::uint64_t unusedKB = totalKB - usedMB * 1024;
  return "MemTotal:        " + std::to_string(totalKB) + " kB\n" +
         "MemFree:         " + std::to_string(unusedKB - 3000) + " kB\n" +
         "MemAvailable:    123 kB\n"
         "Buffers:            1000 kB\n"
         "Cached:             1500 kB\n"
         "SwapCached:            0 kB\n"
         "SReclaimable:        500 kB\n";
}

class ControllerTest : public ::testing::Test {
 protected:
  // Set before any controller is made, so the controller logs to the G1 file that logFile reads.
  ControllerTest() {
    config::global::GlobalGateID = "G1";
    config::global::GlobalLogPath = "./log_files";
  }

  // Every controller shares the fixture's runner, so SetResult steers its commands and Calls lists
  // them.
  std::unique_ptr<control::Controller> Make(config::Config cfg = {}) {
    return std::make_unique<control::Controller>(cfg, testing_support::TestPlatform(runner));
  }

  // meminfo is written through dir; the error text in the next test shows the controller opens it
  // by the relative name meminfo.
  TempDir dir;
  ConsoleCapture console;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  LogFile logFile{"G1"};
};

TEST_F(ControllerTest, CheckMemoryUsageComparesUsedMegabytesWithTheLimit) {
  auto c = Make();
  const struct {
    std::uint64_t usedMB;
    bool over;
  } rows[] = {{899, false}, {900, false}, {901, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.usedMB);
    dir.Write("meminfo", MemInfo(r.usedMB));
    EXPECT_EQ(c->checkMemoryUsage(900), r.over);
  }
  // Each check logs its reading, and the too-high line follows only the 901 reading.
  const auto lines = logFile.Messages("CONTROL");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "System used memory: 899 MB",
                       "System used memory: 900 MB",
                       "System used memory: 901 MB",
                       "System memory usage too high: 901 MB. Try to restart frontend system",
                   }));
}

TEST_F(ControllerTest, CheckMemoryUsageWithoutStatisticsIsFalse) {
  auto c = Make();
  // With no meminfo file the check answers false and logs the open error, rather than treating
  // unknown usage as too high.
  EXPECT_FALSE(c->checkMemoryUsage(0));
  EXPECT_TRUE(
      logFile.Contains("[ERROR] [CONTROL]: Failed to get system memory usage: open meminfo: no "
                       "such file or directory"));
}

TEST_F(ControllerTest, ManageSystemServiceRunsTheServiceManagerWithoutAShell) {
  auto c = Make();
  // Success returns an empty error, which tests false; a failing runner result comes back as the
  // error text.
  EXPECT_FALSE(c->ManageSystemService("nfc.service", true));
  runner->SetResult("sudo", {"", base::Error("exit status 1")});
  EXPECT_EQ(c->ManageSystemService("nfc.service", false).text(), "exit status 1");
  // The runner is given sudo with systemctl, the action and the unit as one recorded command per
  // call.
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"sudo systemctl start nfc.service",
                                                       "sudo systemctl stop nfc.service"}));
  EXPECT_TRUE(logFile.Contains("[CONTROL]: Managing system service nfc.service: start"));
  EXPECT_TRUE(logFile.Contains("[CONTROL]: Managing system service nfc.service: stop"));
}

TEST_F(ControllerTest, InitFlagAndResetControl) {
  auto c = Make();
  c->flag.SetGatePosition("closed");
  c->flag.SetLPRCheckedStatus(true);
  // initFlag sets the position to opening and clears the plate-checked flag, whatever they held
  // before.
  c->initFlag();
  EXPECT_EQ(c->flag.GetGatePosition(), "opening");
  EXPECT_FALSE(c->flag.GetLPRCheckedStatus());

  c->transaction.Lock();
  c->transaction.LicensePlate = "B1";
  c->transaction.TID = "TID";
  c->transaction.Unlock();
  c->flag.SetGateInState(config::State::Done);
  // The cancel slot is filled so the test can see reset request a stop on it and then empty the
  // slot.
  auto checker = std::make_shared<std::stop_source>();
  c->xenditCheckerCancel = checker;

  c->resetControl();

  EXPECT_TRUE(checker->stop_requested());
  EXPECT_FALSE(c->xenditCheckerCancel) << "the checker's cancel slot is cleared";
  EXPECT_EQ(c->flag.GetGateInState(), config::State::Ready);
  EXPECT_EQ(c->flag.GetGatePosition(), "opening") << "the barrier's position is not the vehicle's";
  c->transaction.Lock();
  EXPECT_EQ(c->transaction.LicensePlate, "");
  // Reset empties vehicle fields such as the plate but keeps TID.
  EXPECT_EQ(c->transaction.TID, "TID");
  c->transaction.Unlock();
  // Reset starts restartUI without waiting for it, so the log is polled instead of read at once.
  EXPECT_TRUE(logFile.WaitFor("[CONTROL]: wait for 0 seconds")) << "restartUI was started";
  const auto lines = logFile.Messages("CONTROL");
  // Only the first two lines have a fixed order; later ones come from restartUI on its own thread.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
            (std::vector<std::string>{"reset control.", "UI memory check"}));
}

TEST_F(ControllerTest, OnlyOneRestartUIAtATime) {
  auto c = Make();
  // A one-hour delay keeps the first restartUI waiting, so the second call finds it still running.
  c->gate.Update([](config::Gate& g) { g.RestartFeDelay = 3600; });
  std::thread first([&] { c->restartUI(); });
  ASSERT_TRUE(logFile.WaitFor("wait for 3600 seconds"));
  c->restartUI();  // returns at once
  EXPECT_TRUE(
      logFile.Contains("[WARN ] [CONTROL]: another restart UI process is running, skip this"));
  c->tasks.request_stop();  // the waiting one ends with the controller's tasks
  first.join();
}

// restartUI runs on the calling thread here: the whole sequence, including the over-limit branch
// that leads to standby, is in the log when it returns.
TEST_F(ControllerTest, RestartUIChecksMemoryAfterTheDelay) {
  auto c = Make();
  dir.Write("meminfo", MemInfo(2000));
  c->restartUI();
  const auto lines = logFile.Messages("CONTROL");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "wait for 0 seconds",
                       "System used memory: 2000 MB",
                       "System memory usage too high: 2000 MB. Try to restart frontend system",
                       "wait for 10 seconds",
                       "set UI to standby",
                   }));
}

class StartUpTest : public ControllerTest {
 protected:
  // The gate list points the UI, main engine and bridge at the fake and sets the reader port, HO
  // mode, disabled STI and lock state that the first start-up test finds again in the controller
  // and the log.
  StartUpTest() {
    list.Set("ui_base_url", fake.url())
        .Set("main_engine_base_url", fake.url())
        .Set("bridge_url", fake.url() + "/bridge")
        .Set("payment_key", "reader-secret-key")
        .Set("payment_port", "/dev/ttyUSB0")
        .Set("ho_gate", "true")
        .Set("sti_disable", "true")
        .Set("gate_lock_state", "unlock");
    fake.On("GET", "/api/v2/gate/list", list.ToReply());
    fake.On(
        "GET", "/api/v1/main-engine/location-package/G1/manless",
        Reply::Json(
            {{"status", 1},
             {"code", 200},
             {"message", "ok"},
             {"data",
              {{"gate_id", "G1"}, {"package", "basic"}, {"features", nlohmann::json::array()}}}}));
  }
  // Fields are positional: the 5 reappears as serverTimeoutTime and the 7 as the tracking
  // LocationId in the first start-up test.
  config::Config Cfg() { return {fake.url(), "gate", "pw-7f3a9-secret", 5, 0, 7, "G1"}; }

  testing_support::FakeBackend fake;
  testing_support::GateList list{"G1"};
};

TEST_F(StartUpTest, FetchesTheGateAndWiresTheClients) {
  auto c = Make(Cfg());
  testing_support::ControllerRun run(*c);
  ASSERT_FALSE(c->exited());
  ASSERT_TRUE(fake.WaitFor("/standby"));
  const auto paths = fake.Paths();
  // Start-up order is login, gate list, location package, then the first standby screen.
  EXPECT_EQ(
      std::vector<std::string>(paths.begin(), paths.begin() + 4),
      (std::vector<std::string>{"/api/v1/login", "/api/v2/gate/list",
                                "/api/v1/main-engine/location-package/G1/manless", "/standby"}));
  EXPECT_EQ(c->serverTimeoutTime, 5);
  EXPECT_EQ(c->gate.Get(&config::Gate::Name), list.Gate()["name"].get<std::string>());
  // The gate list's payment_port becomes the pinout's STI port.
  EXPECT_EQ(c->pinout.Get(&config::Pinout::STIPort), "/dev/ttyUSB0");
  EXPECT_EQ(c->flag.GetGatePosition(), "opening");
  EXPECT_EQ(c->flag.GetGateLockState(), "unlock");
  c->tracking.Lock();
  EXPECT_EQ(c->tracking.GateId, "G1");
  EXPECT_EQ(c->tracking.LocationId, "7");
  c->tracking.Unlock();

  const std::string all = dir.Read(logFile.path());
  // Neither the reader key nor the config password may reach the log; the second search catches
  // any line ending in the password's tail.
  EXPECT_EQ(all.find("reader-secret-key"), std::string::npos) << "the reader key is never logged";
  EXPECT_EQ(all.find("secret\n"), std::string::npos);
  for (const char* line : {
           "[WARN ] [CONTROL]: RUNNING HO GATE MODE\n",
           "[WARN ] [CONTROL]: STI PAYMENT DISABLED!\n",
           "[INFO ] [CONTROL]: Gate Lock State: unlock\n",
       }) {
    EXPECT_NE(all.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(logFile.WaitFor("[INFO ] [CONTROL]: UI mode updated to:")) << "the mode watcher runs";

  // The tracking record reaches the backend through its sender.
  c->tracking.Lock();
  c->tracking.TrackingCode = "7G1abc";
  c->tracking.SetOrder(control::TRACKING_STEP_3);
  c->tracking.SendTracking();
  c->tracking.Unlock();
  ASSERT_TRUE(fake.WaitFor("/api/v2/gate/log/tracking"));
  const auto sent = fake.Requests("/api/v2/gate/log/tracking")[0];
  EXPECT_EQ(sent.Form("tracking_code"), "7G1abc");
  EXPECT_EQ(sent.Form("order"), "3");
  EXPECT_TRUE(logFile.WaitFor("[CONTROL]: sending life cycle tracking, order: 3"));
}

// Each row breaks the gate list in a different way; every one must log its reason, exit with
// status 1 and stop before the gate dump.
TEST_F(StartUpTest, WithoutItsGateTheProcessEndsWithStatus1) {
  const struct {
    const char* name;
    std::function<void(testing_support::FakeBackend&, testing_support::GateList&)> script;
    const char* line;
  } rows[] = {
      {"backend refuses",
       [](auto& f, auto&) {
         f.On("GET", "/api/v2/gate/list", Reply::Json({{"status", 0}, {"message", "no location"}}));
       },
       "[ERROR] [CONTROL]: no location"},
      {"gate not listed",
       [](auto& f, auto&) {
         f.On("GET", "/api/v2/gate/list", testing_support::GateList("OTHER").ToReply());
       },
       "Gate with gate_id G1 not found"},
      {"required property missing",
       [](auto& f, auto& l) {
         l.Remove("pinout_loop1");
         f.On("GET", "/api/v2/gate/list", l.ToReply());
       },
       "missing required parameter: pinout_loop1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh list, so the property removed in one row is still present in the
    // others.
    testing_support::GateList l("G1");
    r.script(fake, l);
    auto c = Make(Cfg());
    { testing_support::ControllerRun run(*c); }
    EXPECT_TRUE(c->exited());
    EXPECT_EQ(c->exitStatus(), 1);
    EXPECT_TRUE(logFile.Contains(r.line));
    EXPECT_FALSE(logFile.Contains("Gate Location: ")) << "start-up stops before the dump";
  }
}

// A closed local port makes the first standby fail and enter the retry loop.
TEST_F(StartUpTest, StandbyIsRetriedUntilTheDisplayTakesIt) {
  list.Set("ui_base_url", "http://127.0.0.1:1");
  fake.On("GET", "/api/v2/gate/list", list.ToReply());
  auto platform = testing_support::TestPlatform(runner);
  // The retry period is cut to 1 ms, although the logged text still says 30s.
  platform.timings.standbyRetry = std::chrono::milliseconds(1);
  control::Controller c(Cfg(), platform);
  testing_support::ControllerRun run(c);
  ASSERT_TRUE(logFile.WaitFor("Retrying in 30s..."));
  // The display comes up: the retry reaches it and stops.
  c.ui->SetBaseUrl(fake.url());
  ASSERT_TRUE(fake.WaitFor("/standby"));
  EXPECT_TRUE(logFile.Contains(
      "[WARN ] [CONTROL]: UI Standby failed: Post \"http://127.0.0.1:1/standby\": "));
}

// A GPIO line that cannot be requested ends start-up like a chip that cannot be opened: the
// service manager starts the program again instead of leaving it running blind.
TEST(StartUpDevices, AGpioLineThatCannotBeRequestedEndsTheProgram) {
  testing_support::GateRig gate("in");
  // The chip opener is replaced by one returning a simulated chip on which the loop 1 line cannot
  // be requested.
  gate.adjustPlatform = [](control::Platform& p) {
    p.openGpioChip = [](const std::string&) -> base::Result<std::shared_ptr<gpio::Chip>> {
      auto chip = std::make_shared<gpio::SimChip>();
      chip->SetUnavailable(testing_support::GateRig::kLoop1);
      return chip;
    };
  };
  gate.Start();
  // WaitExit gives the exit status; the log names the line request that failed and the busy error.
  EXPECT_EQ(gate.WaitExit(), 1);
  EXPECT_TRUE(gate.log.Contains("request line 17: Device or resource busy"));
}

}  // namespace
