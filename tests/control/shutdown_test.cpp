// The gate's orderly end, as every way the process ends goes through it: a card charge being
// recorded finishes before the process ends, and the whole stop is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/exit_fixture.h"
#include "support/fake_notifier.h"

namespace {

using namespace exit_fixture;
using namespace std::chrono_literals;

// What the gate had done when its process ended: the gate out's answer reached it when the paid
// vehicle's screen came.
struct AtExit {
  std::atomic<int> status{-1};
  std::atomic<bool> paidScreenShown{false};
  std::atomic<std::int64_t> at{0};
};

void WatchExit(GateRig& gate, AtExit& seen) {
  gate.adjustPlatform = [&gate, &seen](control::Platform& p) {
    p.exit = [&gate, &seen, previous = p.exit](int status) {
      for (const auto& a : gate.Alerts()) {
        if (a.message == "Transaksi berhasil") seen.paidScreenShown = true;
      }
      seen.at = std::chrono::steady_clock::now().time_since_epoch().count();
      seen.status = status;
      previous(status);
    };
  };
}

// The operator's restart command comes while a charged card's gate out is on its way: the
// process ends only once the backend has answered it and the driver was told, not with the gate
// out cut off (it would wait in the failed-transaction file while the vehicle, served again after
// the restart, is asked to pay a second time).
TEST_F(ExitTest, TheRestartCommandLetsAChargeBeingRecordedFinishFirst) {
  gate.backend.On("POST", kGateOut,
                  FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}).After(800ms));
  AtExit seen;
  WatchExit(gate, seen);
  auto notifier = std::make_shared<testing_support::FakeNotifier>();
  auto adjust = gate.adjustPlatform;
  gate.adjustPlatform = [&](control::Platform& p) {
    adjust(p);
    p.notifier = notifier;
  };
  base::Timings t = ExitTimings();
  t.restartServiceDelay = 1ms;
  gate.Start(t);
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
  EXPECT_FALSE(controller().serverRestartServiceHandler());
  EXPECT_EQ(gate.WaitExit(), 0);
  EXPECT_TRUE(seen.paidScreenShown) << "the process ended before the charge was recorded";
  EXPECT_EQ(gate.reader->charges(), 1);
  EXPECT_EQ(notifier->Count("STOPPING=1"), 1u);
  EXPECT_TRUE(gate.log.Contains("[INFO ] [CONTROL]: Stopping the gate, exit status 0"));
}

// A stop that cannot finish (here: a gate out that the backend holds longer than the stop may
// take) ends the process anyway once the stop's limit is over, with the status it was asked for.
TEST_F(ExitTest, AStopThatHangsEndsTheProcessAtItsLimit) {
  gate.backend.On("POST", kGateOut,
                  FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}).After(3s));
  AtExit seen;
  WatchExit(gate, seen);
  base::Timings t = ExitTimings();
  t.stopLimit = 300ms;
  t.chargeRecordLimit = 5s;
  gate.Start(t);
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
  const auto asked = std::chrono::steady_clock::now();
  std::thread stopper([&] { controller().Shutdown(1); });
  EXPECT_EQ(gate.WaitExit(), 1);
  const auto ended =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(seen.at));
  EXPECT_LT(ended - asked, 3s) << "the stop waited for the gate out instead of its limit";
  EXPECT_TRUE(
      gate.log.Contains("[ERROR] [CONTROL]: The stop did not end within 300 ms: ending "
                        "the process now"));
  stopper.join();
  EXPECT_EQ(seen.status, 1);
}

// The first reason to end decides the status: a fatal failure that comes while the gate is
// already stopping for the restart command does not turn it into a failure.
TEST_F(ExitTest, TheFirstReasonToEndDecidesTheStatus) {
  gate.backend.On("POST", kGateOut,
                  FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}).After(500ms));
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
  std::thread first([&] { controller().Shutdown(0); });
  ASSERT_TRUE(gate.log.WaitFor("Stopping the gate, exit status 0"));
  std::thread second([&] { controller().Shutdown(1); });
  EXPECT_EQ(gate.WaitExit(), 0);
  first.join();
  second.join();
  EXPECT_EQ(controller().exitStatus(), 0);
}

}  // namespace
