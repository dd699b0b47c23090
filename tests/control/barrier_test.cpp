// The barrier's commands and their watches, on a running gate whose limit switches the test
// moves by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/gate_rig.h"

namespace {

using testing_support::GateRig;

// A top limit switch that never closes: each open command watches for it, but only the newest
// watch stays; a board would otherwise fill up with watches until no handler could start.
TEST(Barrier, OneWatchPerDirectionWhenALimitSwitchNeverCloses) {
  GateRig gate("in");
  gate.Start();
  auto& c = gate.controller();
  gate.Settle();
  const std::size_t before = c.tasks.running();
  for (int i = 0; i < 20; ++i)
    c.openGate();
  EXPECT_TRUE(gate.Until([&] { return c.tasks.running() <= before + 1; }))
      << c.tasks.running() << " tasks, " << before << " before";
  for (int i = 0; i < 20; ++i)
    c.closeGate();
  // Each close has a watch for the bottom limit and one for a vehicle on loop 2.
  EXPECT_TRUE(gate.Until([&] { return c.tasks.running() <= before + 3; }))
      << c.tasks.running() << " tasks, " << before << " before";
}

// The arm never comes down on a vehicle: a close decided before a vehicle moved onto loop 2 is not
// carried out; the vehicle leaving loop 2 closes the barrier instead.
TEST(Barrier, NoCloseWhileAVehicleIsOnLoop2) {
  GateRig gate("in");
  gate.Start();
  auto& c = gate.controller();
  gate.Loop2(true);
  gate.Settle();
  c.closeGate();
  EXPECT_TRUE(gate.WaitLog("loop 2 is occupied, gate not closed"));
  const auto relays = gate.Relays();
  EXPECT_EQ(std::ranges::count(relays, std::string("close 1")), 0);
}

// Inputs that stop being read leave the last levels behind, and the last level of loop 2 is no
// proof that it is free: a close is not carried out, one under way is taken back, and an
// attendant is called.
TEST(Barrier, NoCloseOnInputsThatCannotBeRead) {
  const struct {
    const char* name;
    bool failBeforeTheClose;
    const char* line;
    const char* relays;  // the barrier's pulses that started, in order
  } rows[] = {
      {"reads failing before the close", true, "loop 2 cannot be read, gate not closed", ""},
      {"reads failing while the barrier comes down", false,
       "loop 2 cannot be read while closing gate", "close open"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GateRig gate("in");
    base::Timings t = testing_support::FastTimings();
    t.gpioUnreadableHelp = std::chrono::milliseconds(50);
    gate.Start(t);
    auto& c = gate.controller();
    // Opened by command: the barrier leaving the bottom is no forced opening.
    gate.Settle();
    c.openGate();
    ASSERT_TRUE(gate.Until([&] { return !gate.Relay(GateRig::kRelayOpen).empty(); }));
    gate.BarrierBetween();
    gate.Settle();
    gate.BarrierUp();
    ASSERT_TRUE(gate.WaitLog("gate opened"));
    const std::size_t from = gate.Relays().size();
    if (row.failBeforeTheClose) {
      gate.devices.chip->SetReadError("gpio 27: read: input/output error");
      gate.Settle();
      c.closeGate();
    } else {
      c.closeGate();
      ASSERT_TRUE(gate.WaitLog("Close gate."));
      gate.BarrierBetween();
      gate.Settle();
      gate.devices.chip->SetReadError("gpio 27: read: input/output error");
    }
    EXPECT_TRUE(gate.WaitLog(row.line));
    const auto gpioHelp = [&] {
      std::vector<testing_support::RecordedRequest> out;
      for (const auto& r : gate.backend.Requests("/api/v2/gate/ask-help"))
        if (r.Form("title").starts_with("Sensor gerbang tidak terbaca")) out.push_back(r);
      return out;
    };
    ASSERT_TRUE(gate.Until([&] { return !gpioHelp().empty(); }));
    gate.Settle(20);
    ASSERT_EQ(gpioHelp().size(), 1u) << "one call per failing stretch";
    const auto help = gpioHelp()[0];
    EXPECT_EQ(help.Form("type"), "help");
    EXPECT_EQ(help.Form("title"), "Sensor gerbang tidak terbaca pada Pintu Masuk 1 Lokasi Uji");
    EXPECT_EQ(help.Form("message"), "Segera lakukan pengecekan pada Pintu Masuk 1 Lokasi Uji");
    gate.Settle();
    std::string pulses;
    const auto relays = gate.Relays();
    for (std::size_t i = from; i < relays.size(); ++i) {
      if (relays[i] == "close 1" || relays[i] == "open 1")
        pulses += (pulses.empty() ? "" : " ") + relays[i].substr(0, relays[i].size() - 2);
    }
    EXPECT_EQ(pulses, row.relays);
  }
}

}  // namespace
