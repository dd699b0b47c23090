// A vehicle entering an entry gate, from arrival to the barrier closing behind it, with the
// real controller, a fake backend and display, the simulated GPIO chip and a fake printer.
#include <gtest/gtest.h>

#include <thread>

#include "support/gate_rig.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GateRig;

nlohmann::json LprData() {
  return {{"transaction_id", "TRX-1"},
          {"plate_number", "B1234CD"},
          {"lpr_data", "lpr-ref"},
          {"lpr_detected", 1},
          {"is_member", 0},
          {"is_membership", 0},
          {"image", {{"license_plate", "lp.jpg"}, {"vehicle", "v.jpg"}, {"face", "f.jpg"}}}};
}

nlohmann::json GateInData() {
  return {{"ticket_id", "TCK-1"},
          {"plate_number", "B1234CD"},
          {"image", {{"license_plate", "lp.jpg"}, {"vehicle", "v.jpg"}, {"face", "f.jpg"}}}};
}

class EntryTest : public ::testing::Test {
 protected:
  EntryTest() {
    gate.backend.On("POST", "/api/v2/gate/in/check-lpr", FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", "/api/v2/gate/in", FakeBackend::Answer(200, GateInData()));
  }
  GateRig gate{"in"};
};

TEST_F(EntryTest, VehicleEntersByTicketButton) {
  gate.Start();
  gate.Loop1(true);
  ASSERT_TRUE(gate.backend.WaitFor("/alert"));
  gate.PressTicket();
  ASSERT_TRUE(gate.WaitLog("print operation success"));
  ASSERT_TRUE(gate.backend.WaitFor("/gate_in"));
  gate.BarrierBetween();
  gate.Settle();
  gate.BarrierUp();
  ASSERT_TRUE(gate.WaitLog("gate opened"));
  gate.Loop1(false);
  ASSERT_TRUE(gate.backend.WaitFor("/api/v2/gate/in/response"));
  gate.Loop2(true);
  ASSERT_TRUE(gate.backend.WaitFor("/api/v2/gate/log/tracking", 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // longer than loop 2 debouncing
  gate.Loop2(false);
  ASSERT_TRUE(gate.WaitLog("Close gate."));
  gate.BarrierBetween();
  gate.Settle();
  gate.BarrierDown();
  ASSERT_TRUE(gate.WaitLog("reset control."));
  ASSERT_TRUE(gate.backend.WaitFor("/standby", 3));

  EXPECT_EQ(
      gate.BackendPaths(),
      (std::vector<std::string>{
          "/api/v1/login", "/api/v2/gate/list", "/api/v1/main-engine/location-package/G1/manless",
          "/api/v2/gate/in/check-lpr", "/api/v2/gate/in", "/api/v2/gate/in/response"}));
  EXPECT_EQ(gate.TrackingSteps(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Start-up shows standby twice (the first screen and its repaint in the current mode).
  EXPECT_EQ(gate.Screens(), (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 111",
                                                      "/wait", "/gate_in", "/standby"}));
  EXPECT_EQ(gate.Relay(GateRig::kRelayOpen), (std::vector<bool>{true, false}));
  EXPECT_EQ(gate.Relay(GateRig::kRelayClose), (std::vector<bool>{true, false}));
  // Red as the barrier leaves the bottom, green at the top and as it leaves it, red at the bottom.
  EXPECT_EQ(gate.Relay(GateRig::kLight), (std::vector<bool>{false, true, true, false}));
  const auto gateIn = gate.backend.Requests("/api/v2/gate/in")[0];
  EXPECT_EQ(gateIn.Form("credentials_type"), "ticket");
  EXPECT_EQ(gateIn.Form("ticket_id"), "");
  EXPECT_EQ(gateIn.Form("transaction_id"), "TRX-1");
  EXPECT_EQ(gateIn.Form("plate_number"), "B1234CD");
  EXPECT_TRUE(gate.HelpTypes().empty());
  EXPECT_FALSE(gate.Printed().empty());
}

}  // namespace
