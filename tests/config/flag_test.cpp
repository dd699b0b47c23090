/*
 * Tests config::Flag, the shared state of one gate. The tests check which fields Reset clears,
 * which devices InitHardwareState turns on, and that each Claim method lets exactly one caller
 * take its step. They also check that a getter racing a setter on another thread sees only whole
 * values.
 */
#include "config/flag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using config::State;

// Every field is moved off its default first, so Reset's effect shows on each. The gate's update
// time, lock, position and device states survive.
TEST(Flag, ResetClearsTheVehicleAndKeepsTheGate) {
  config::Flag f;
  f.InitHardwareState();
  f.SetParkingRateChecked(true);
  f.SetTransactionStatus(true);
  f.SetPrintedStatus(true);
  f.SetLPRCheckedStatus(true);
  f.SetCheckParkingRateErrorCode(615);
  f.SetCheckLprState(State::Done);
  f.SetCheckParkingRateState(State::Processing);
  f.SetGateInState(State::Done);
  f.SetGateOutState(State::Done);
  f.SetLoop1FallState(State::Done);
  f.SetLoop1RiseState(State::Done);
  f.SetLoop2FallState(State::Done);
  f.SetLoop2RiseState(State::Done);
  f.SetAskHelpType("payment_cash");
  // Set through SetNFCLastUpdate but read back below through GetLastUpdate.
  f.SetNFCLastUpdate(1700000000);
  f.SetGateLockState("lock");
  f.SetGatePosition("opened");
  f.SetPrinterState(false);

  f.Reset();

  EXPECT_FALSE(f.GetParkingRateChecked());
  EXPECT_FALSE(f.GetTransactionStatus());
  EXPECT_FALSE(f.GetPrintedStatus());
  EXPECT_FALSE(f.GetLPRCheckedStatus());
  EXPECT_EQ(f.GetCheckParkingRateErrorCode(), 0);
  for (State s : {f.GetCheckLprState(), f.GetCheckParkingRateState(), f.GetGateInState(),
                  f.GetGateOutState(), f.GetAskHelp(), f.GetLoop1FallState(), f.GetLoop1RiseState(),
                  f.GetLoop2FallState(), f.GetLoop2RiseState()}) {
    EXPECT_EQ(s, State::Ready);
  }
  EXPECT_EQ(f.GetAskHelpType(), "");
  // What belongs to the gate rather than the vehicle stays.
  EXPECT_EQ(f.GetLastUpdate(), 1700000000);
  EXPECT_EQ(f.GetGateLockState(), "lock");
  EXPECT_EQ(f.GetGatePosition(), "opened");
  // The printer, set false after InitHardwareState, stays false. The monitor, turned on by
  // InitHardwareState, stays on.
  EXPECT_FALSE(f.GetPrinterState());
  EXPECT_TRUE(f.GetMonitorState());
}

TEST(Flag, InitHardwareStateTurnsOnAllButTheIntercom) {
  config::Flag f;
  f.InitHardwareState();
  EXPECT_TRUE(f.GetNFCScannerState());
  EXPECT_TRUE(f.GetQRScannerState());
  EXPECT_TRUE(f.GetEmoneyScannerState());
  EXPECT_TRUE(f.GetPrinterState());
  EXPECT_TRUE(f.GetEmergencyButtonState());
  EXPECT_TRUE(f.GetTicketButtonState());
  EXPECT_FALSE(f.GetIntercomState());
  EXPECT_TRUE(f.GetMonitorState());
  EXPECT_TRUE(f.GetSpeakerState());
}

// Two handlers racing for one step: exactly one wins it, whatever the interleaving. Work steps are
// taken only from Ready; loop edges also after Done.
TEST(Flag, ClaimsAreOneStep) {
  // Each row pairs a step's Claim method with its setter through member pointers, so one loop
  // covers all eight steps. fromDone says whether a claim succeeds when the step is Done.
  const struct {
    const char* name;
    bool (config::Flag::*claim)();
    void (config::Flag::*set)(config::State);
    bool fromDone;
  } steps[] = {
      {"check LPR", &config::Flag::ClaimCheckLprState, &config::Flag::SetCheckLprState, false},
      {"check parking rate", &config::Flag::ClaimCheckParkingRateState,
       &config::Flag::SetCheckParkingRateState, false},
      {"gate in", &config::Flag::ClaimGateInState, &config::Flag::SetGateInState, false},
      {"gate out", &config::Flag::ClaimGateOutState, &config::Flag::SetGateOutState, false},
      {"loop 1 fall", &config::Flag::ClaimLoop1FallState, &config::Flag::SetLoop1FallState, true},
      {"loop 1 rise", &config::Flag::ClaimLoop1RiseState, &config::Flag::SetLoop1RiseState, true},
      {"loop 2 fall", &config::Flag::ClaimLoop2FallState, &config::Flag::SetLoop2FallState, true},
      {"loop 2 rise", &config::Flag::ClaimLoop2RiseState, &config::Flag::SetLoop2RiseState, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Each round uses a fresh Flag, which starts Ready, with four racing threads. Fifty rounds
    // give many interleavings, and every round must have exactly one winner.
    for (int round = 0; round < 50; ++round) {
      config::Flag f;
      std::atomic<int> won{0};
      std::vector<std::thread> racers;
      for (int i = 0; i < 4; ++i)
        racers.emplace_back([&] { won += (f.*s.claim)() ? 1 : 0; });
      for (auto& t : racers)
        t.join();
      ASSERT_EQ(won.load(), 1);
    }
    config::Flag f;
    (f.*s.set)(config::State::Done);
    // From Done, only the loop edges can be claimed again; the work steps refuse.
    EXPECT_EQ((f.*s.claim)(), s.fromDone);
    (f.*s.set)(config::State::Ready);
    // From Ready the first claim wins and the second fails, so a successful claim moves the step
    // out of Ready.
    EXPECT_TRUE((f.*s.claim)());
    EXPECT_FALSE((f.*s.claim)());
  }
}

TEST(Flag, FieldsAreSafeAcrossTasks) {
  config::Flag f;
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i)
      f.SetGatePosition(i % 2 ? "opened" : "closing");
  });
  for (int i = 0; i < 1000; ++i) {
    const std::string pos = f.GetGatePosition();
    // An empty string is allowed because the reader may run before the writer's first set. Any
    // other value would be a torn string.
    ASSERT_TRUE(pos.empty() || pos == "opened" || pos == "closing") << pos;
  }
  writer.join();
}

}  // namespace
