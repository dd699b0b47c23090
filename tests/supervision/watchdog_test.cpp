// The watchdog pings the service manager only while its probe comes back with a yes, and the
// gate's probe looks at what its tasks share: a task stuck on a record's lock stops the pings.
#include "supervision/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "config/global.h"
#include "support/fake_notifier.h"
#include "support/gate_rig.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeNotifier;
using testing_support::GateRig;

// A probe that the test can hold on a lock or make answer no.
struct HeldProbe {
  std::mutex hold;
  std::atomic<int> entered{0}, passed{0};
  std::atomic<bool> failing{false};

  base::Error operator()() {
    ++entered;
    std::lock_guard lock(hold);
    ++passed;
    return failing ? base::Error("no progress") : base::Error();
  }
  // Until a probe waits on the held lock.
  bool WaitBlocked() {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
      if (entered > passed) return true;
    }
    return false;
  }
};

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() { log.SetWriteFilesEnable("./log_files", "G1"); }
  ~WatchdogTest() override {
    tasks.request_stop();
    {
      // A probe still held comes back once released.
      std::lock_guard release(probe.hold);
    }
    tasks.join();
  }
  void Start(std::optional<std::chrono::microseconds> period, base::Millis unwatched = 1h) {
    notifier = std::make_shared<FakeNotifier>(period);
    dog = std::make_unique<supervision::Watchdog>(tasks, notifier, log, unwatched,
                                                  [this](std::stop_token) { return probe(); });
  }
  void Run() {
    tasks.spawn([this](std::stop_token stop) { dog->Run(stop); });
  }

  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  logger::LoggerSync log{"CONTROL", true};
  testing_support::LogFile logFile{"G1"};
  base::TaskGroup tasks;
  HeldProbe probe;
  std::shared_ptr<FakeNotifier> notifier;
  std::unique_ptr<supervision::Watchdog> dog;
};

TEST_F(WatchdogTest, PingsOnlyWhileTheProbeComesBackWithAYes) {
  Start(40ms);  // checks every 20 ms
  EXPECT_EQ(dog->period(), 20ms);
  Run();
  ASSERT_TRUE(notifier->WaitFor("WATCHDOG=1", 3));

  // A probe stuck on a lock: no ping, and no second probe while it hangs.
  std::size_t pings = 0;
  int entered = 0;
  {
    std::unique_lock hold(probe.hold);
    ASSERT_TRUE(probe.WaitBlocked());
    pings = notifier->Count("WATCHDOG=1");
    entered = probe.entered;
    std::this_thread::sleep_for(200ms);  // ten check periods
    EXPECT_EQ(notifier->Count("WATCHDOG=1"), pings);
    EXPECT_EQ(probe.entered, entered);
  }
  ASSERT_TRUE(notifier->WaitFor("WATCHDOG=1", pings + 2)) << "pings again once it came back";
  EXPECT_TRUE(logFile.Contains(
      "[ERROR] [CONTROL]: Watchdog: no progress, the service manager is not told: the check did "
      "not come back within the period"));
  EXPECT_TRUE(logFile.WaitFor("[INFO ] [CONTROL]: Watchdog: progress again"));

  // A probe that comes back with a no holds the pings back as well.
  probe.failing = true;
  {
    std::unique_lock hold(probe.hold);
    ASSERT_TRUE(probe.WaitBlocked());
    pings = notifier->Count("WATCHDOG=1");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(notifier->Count("WATCHDOG=1"), pings);
  EXPECT_GT(probe.entered, entered + 2) << "answered probes are followed by new ones";
}

// The time a program has made progress is known also where nothing watches it (no pings then),
// and it counts from the first yes after the last no.
TEST_F(WatchdogTest, ProgressForAWhileRunsItsCallbackOnce) {
  Start(std::nullopt, 10ms);
  std::atomic<int> calls{0};
  std::atomic<std::int64_t> calledAt{0};
  dog->OnProgressFor(150ms, [&] {
    ++calls;
    calledAt = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  probe.failing = true;
  Run();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, 0) << "no progress yet";
  const auto recovered = std::chrono::steady_clock::now();
  probe.failing = false;
  for (auto until = recovered + 10s; calls == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls, 1);
  EXPECT_GE(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(calledAt)) -
                recovered,
            150ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(notifier->Sent().empty()) << "nothing watches: no pings";
}

// The whole gate: ready once its local API listens, then pinged while its tasks get through the
// records they share; a handler stuck holding the flag stops the pings.
TEST(GateWatchdog, ReadyOnceServingAndPingedOnlyWhileTheSharedRecordsAreFree) {
  GateRig gate("in");
  auto notifier = std::make_shared<FakeNotifier>(100ms);
  gate.adjustPlatform = [&](control::Platform& p) { p.notifier = notifier; };
  gate.Start();
  ASSERT_NE(gate.ApiPort(), 0);
  ASSERT_TRUE(notifier->WaitFor("WATCHDOG=1", 2));
  EXPECT_EQ(notifier->Sent().front(), "READY=1");
  EXPECT_TRUE(gate.log.Contains("Web server listen on "));

  std::size_t pings = 0;
  gate.controller().flag.Lock();
  ASSERT_TRUE(gate.log.WaitFor("Watchdog: no progress"));
  pings = notifier->Count("WATCHDOG=1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(notifier->Count("WATCHDOG=1"), pings);
  gate.controller().flag.Unlock();
  EXPECT_TRUE(notifier->WaitFor("WATCHDOG=1", pings + 2));

  // A stop is announced, and the pings end with it.
  gate.controller().Shutdown(0);
  EXPECT_EQ(gate.WaitExit(), 0);
  EXPECT_EQ(notifier->Count("STOPPING=1"), 1u);
  pings = notifier->Count("WATCHDOG=1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(notifier->Count("WATCHDOG=1"), pings);
}

}  // namespace
