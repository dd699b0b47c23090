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

}  // namespace
