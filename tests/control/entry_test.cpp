// Vehicles at an entry gate, from arrival to the barrier closing behind them, with the real
// controller, a fake backend and display, the simulated GPIO chip and a fake printer: what the
// backend received, what the display showed, which relays moved, what was printed and which
// prompts were asked for, in order.
#include <gtest/gtest.h>

#include <algorithm>

#include "control/entry_fixture.h"
#include "gpio/gpio.h"
#include "support/counting.h"

namespace {
using testing_support::Count;

using namespace entry_fixture;
using namespace std::chrono_literals;
using config::State;
using testing_support::FastTimings;

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(EntryTest, VehicleEntersByTicketButton) {
  gate.Start();
  ASSERT_TRUE(Arrive());
  ASSERT_TRUE(TakeTicket());
  ASSERT_TRUE(DriveThrough());
  ASSERT_TRUE(BarrierClosed());
  ASSERT_TRUE(gate.WaitLog("reset control."));
  ASSERT_TRUE(gate.backend.WaitFor(kTracking, 5));
  ASSERT_TRUE(gate.WaitLog(kWelcomePrompt));
  ASSERT_TRUE(PulsesEnded());

  EXPECT_EQ(gate.BackendPaths(),
            Concat(StartUpPaths(), {kCheckLpr, kGateIn, "/api/v2/gate/in/response"}));
  EXPECT_EQ(gate.TrackingSteps(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Start-up shows standby twice (the first screen and its repaint in the current mode).
  EXPECT_EQ(gate.Screens(), (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 111",
                                                      "/wait", "/gate_in", "/standby"}));
  EXPECT_EQ(gate.Alerts()[0],
            (GateRig::Alert{"Silahkan tempelkan kartu atau tekan tombol tiket\nB1234CD", "111",
                            gate.Icon("TempelKartuAtauTekanTombolTiket.svg")}));
  const auto welcome = gate.backend.Requests("/gate_in")[0].json;
  EXPECT_EQ(welcome["message"], "Selamat Datang");
  EXPECT_EQ(welcome["license_plate"], "B1234CD");
  EXPECT_EQ(welcome["image_1"], "lp.jpg");
  EXPECT_EQ(gate.Relay(GateRig::kRelayOpen), (std::vector<bool>{true, false}));
  EXPECT_EQ(gate.Relay(GateRig::kRelayClose), (std::vector<bool>{true, false}));
  // Red as the barrier leaves the bottom, green at the top and as it leaves it, red at the bottom.
  EXPECT_EQ(gate.Relay(GateRig::kLight), (std::vector<bool>{false, true, true, false}));
  const auto lpr = gate.backend.Requests(kCheckLpr)[0];
  const auto gateIn = gate.backend.Requests(kGateIn)[0];
  EXPECT_EQ(gateIn.Form("credentials_type"), "ticket");
  EXPECT_EQ(gateIn.Form("ticket_id"), "");
  EXPECT_EQ(gateIn.Form("transaction_id"), "TRX-1");
  EXPECT_EQ(gateIn.Form("plate_number"), "B1234CD");
  EXPECT_EQ(gateIn.Form("lpr_data"), "lpr-ref");
  EXPECT_EQ(gateIn.Form("date"), lpr.Form("date"));
  EXPECT_EQ(gate.backend.Requests("/api/v2/gate/in/response")[0].Form("id"), "TRX-1");
  EXPECT_TRUE(gate.HelpTypes().empty());
  // The ticket names the backend's ticket id and carries it as its QR code; the entry time is
  // the one the plate check stamped.
  EXPECT_EQ(gate.Printed(),
            ExpectedTicket("TCK-1", kGateName, lpr.Form("date"), "B1234CD", kLocation));
  EXPECT_EQ(gate.devices.printer->Transfers().size(), 1u) << "one transfer per printout";
  EXPECT_EQ(gate.Prompts(), (std::vector<std::string>{kTapPrompt, kWelcomePrompt}));
}

TEST_F(EntryTest, VehicleThatBacksOffBeforeAnyTransactionResetsTheGate) {
  gate.Start();
  ASSERT_TRUE(Arrive());
  ASSERT_TRUE(PlateCheckEnded());
  gate.Loop1(false);
  ASSERT_TRUE(gate.WaitLog("reset control."));
  // Its cycle ended with the reset: nobody will be called later for a vehicle that has gone.
  ASSERT_TRUE(gate.WaitLog("cycle monitor stopped because reset"));
  ASSERT_TRUE(gate.backend.WaitFor(kTracking));

  EXPECT_EQ(gate.BackendPaths(), Concat(StartUpPaths(), {kCheckLpr}));
  EXPECT_EQ(gate.Screens(),
            (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 111", "/standby"}));
  EXPECT_EQ(gate.TrackingSteps(), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(gate.Relays().empty()) << "the barrier was never commanded";
  EXPECT_TRUE(gate.HelpTypes().empty());
  EXPECT_TRUE(gate.Printed().empty());
  EXPECT_EQ(gate.Prompts(), (std::vector<std::string>{kTapPrompt}));
  auto& flag = gate.controller().flag;
  EXPECT_FALSE(flag.GetLPRCheckedStatus());
  EXPECT_EQ(flag.GetCheckLprState(), State::Ready);
  EXPECT_FALSE(flag.GetTransactionStatus());

  // The gate is free: the vehicle that comes back is checked anew.
  LetGuardPass(FastTimings().sameEdgeGuard);
  gate.Loop1(true);
  ASSERT_TRUE(gate.backend.WaitFor(kCheckLpr, 2));
  ASSERT_TRUE(gate.backend.WaitFor("/alert", 2));
  // Each vehicle's watch logs its start on a task of its own.
  EXPECT_TRUE(gate.Until(
      [&] { return Count(gate.log.Messages("CONTROL"), "generate cycle monitor") == 2; }));
}

// A slow gate-in holds the ticket's passage: the vehicle's next steps (it backs off here) are
// handled once the entry is complete, never in the middle of it. But the loops are watched all
// the while: an operator's close while a vehicle stands on loop 2 is refused.
TEST_F(EntryTest, ASlowTicketHoldsItsVehiclesEventsButNotTheLoops) {
  gate.backend.On("POST", kGateIn, FakeBackend::Answer(200, GateInData()).After(1500ms));
  gate.Start();
  ASSERT_TRUE(Arrive());
  gate.PressTicket();
  ASSERT_TRUE(gate.backend.WaitFor(kGateIn));
  gate.Loop1(false);
  gate.Loop2(true);
  ASSERT_TRUE(gate.Until([&] { return gate.controller().gpioHandler->GetLoop2State(); }));
  EXPECT_EQ(
      gate.controller().serverSetGateState("G1", "close", "operator", "", "", "", "", "", "", ""),
      base::Error("can not close gate. a vehicle detected in front of gate"));

  ASSERT_TRUE(gate.backend.WaitFor("/gate_in"));
  ASSERT_TRUE(gate.backend.WaitFor("/api/v2/gate/in/response"));
  ASSERT_TRUE(gate.WaitLog("loop 2 detected"));
  EXPECT_FALSE(gate.log.Contains("reset control.")) << "the entry was completed, not reset";
  EXPECT_EQ(gate.Relay(GateRig::kRelayClose).size(), 0u) << "no close over the vehicle";
  auto& flag = gate.controller().flag;
  EXPECT_TRUE(flag.GetTransactionStatus());
}

// The welcome screen answers late, and the vehicle drives through under the open barrier while
// the ticket's task still waits for it. Its loop edges come after the welcome, in order: the
// vehicle's passage is recorded and the barrier closes behind it, so the next vehicle does not
// drive through free.
TEST_F(EntryTest, AVehicleThatDrivesThroughDuringASlowWelcomeIsClosedBehind) {
  auto welcomeAnswers = std::make_shared<Signal>();
  gate.backend.On("POST", "/gate_in", [welcomeAnswers](const RecordedRequest&) {
    EXPECT_TRUE(welcomeAnswers->Wait());
    return Reply::Json(nlohmann::json::object());
  });
  gate.Start();
  ASSERT_TRUE(Arrive());
  gate.PressTicket();
  ASSERT_TRUE(gate.backend.WaitFor("/gate_in"));
  ASSERT_TRUE(gate.Until([&] { return !gate.Relay(GateRig::kRelayOpen).empty(); }));
  // Through the barrier while the screen is still being asked for.
  gate.DriveUnderTheBarrier();
  EXPECT_TRUE(gate.Relay(GateRig::kRelayClose).empty());
  welcomeAnswers->Raise();

  ASSERT_TRUE(gate.WaitLog("Close gate.")) << "the barrier stayed up behind the vehicle";
  ASSERT_TRUE(gate.backend.WaitFor("/api/v2/gate/in/response"));
  ASSERT_TRUE(gate.backend.WaitFor(kTracking, 5));
  EXPECT_EQ(gate.TrackingSteps(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_FALSE(gate.log.Contains("reset control.")) << "the entry was completed, not reset";
  gate.BarrierBetween();
  gate.Settle();
  ASSERT_TRUE(BarrierClosed());
  EXPECT_TRUE(gate.WaitLog("reset control."));
}

TEST_F(EntryTest, PrinterUnpluggedAtTheTicketCancelsTheEntryAndCallsForHelp) {
  // Every input change runs the device indicator, which ends the process once it finds the
  // printer missing and its help request delivered. The printer goes only after the press's
  // indicator has reported it present; no input changes while the ticket is issued, so no other
  // indicator runs until the driver lets go of the button.
  auto pressSeen = std::make_shared<Signal>();
  gate.backend.On("POST", "/indicator", [pressSeen](const RecordedRequest& r) {
    if (r.Form("button_1") == "true") pressSeen->Raise();
    return Reply::Json(nlohmann::json::object());
  });
  gate.backend.On("POST", kGateIn, [this, pressSeen](const RecordedRequest&) {
    EXPECT_TRUE(pressSeen->Wait());
    gate.devices.usb->Unplug(*gate.devices.printer);
    return FakeBackend::Answer(200, GateInData());
  });
  gate.Start();
  ASSERT_TRUE(Arrive());
  gate.devices.chip->SetInput(GateRig::kTicket, false);  // pressed and held
  ASSERT_TRUE(gate.WaitLog("ask help sent. ask type: emergency_printerstatus: success"));

  // The entry is withdrawn, the driver told and an attendant called; no barrier, no greeting.
  EXPECT_EQ(
      gate.BackendPaths(),
      Concat(StartUpPaths(), {kCheckLpr, kGateIn, "/api/v2/gate/delete-transaction", kAskHelp}));
  const auto cancel = gate.backend.Requests("/api/v2/gate/delete-transaction")[0];
  EXPECT_EQ(cancel.Form("transaction_id"), "TRX-1");
  EXPECT_EQ(cancel.Form("gate_id"), "G1");
  EXPECT_EQ(gate.Screens(), (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 111",
                                                      "/wait", "/alert 419"}));
  EXPECT_EQ(gate.Alerts().back(),
            (GateRig::Alert{
                "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika "
                "ada!",
                "419", gate.Icon("StrukGagalCetakTransaksiBatal.svg")}));
  const auto help = gate.backend.Requests(kAskHelp)[0];
  EXPECT_EQ(help.Form("type"), "emergency_printer");
  EXPECT_EQ(help.Form("title"), "Terjadi Error Printer di Pintu Masuk 1 Lokasi Uji");
  EXPECT_EQ(help.Form("message"), "Segera menuju ke Pintu Masuk 1 Lokasi Uji");
  EXPECT_EQ(help.Form("lpr_data"), "B1234CD");
  EXPECT_EQ(help.Form("ticket_id"), "TCK-1");
  EXPECT_EQ(help.Form("transaction_id"), "TRX-1");
  EXPECT_TRUE(gate.WaitLog("print operation error: device 04b8:0e15 not found"));
  EXPECT_TRUE(gate.Printed().empty());
  EXPECT_TRUE(gate.Relay(GateRig::kRelayOpen).empty());
  EXPECT_FALSE(gate.controller().flag.GetTransactionStatus());
  // The entry step stays taken until the gate resets: no second ticket for this vehicle.
  EXPECT_EQ(gate.controller().flag.GetGateInState(), State::Processing);
  EXPECT_EQ(gate.Prompts(), (std::vector<std::string>{kTapPrompt}));

  // The driver lets go: the indicator finds the printer missing, tells the driver, calls for
  // help and ends the process, so that the service manager starts it again.
  gate.devices.chip->SetInput(GateRig::kTicket, true);
  ASSERT_EQ(gate.WaitExit(), 1);
  EXPECT_EQ(gate.Screens().back(), "/alert 714");
  EXPECT_EQ(gate.Alerts().back(), (GateRig::Alert{"Printer tidak terhubung", "714",
                                                  gate.Icon("PrinterTidakTerhubung.svg")}));
  EXPECT_EQ(gate.HelpTypes(),
            (std::vector<std::string>{"emergency_printer", "emergency_printerdisconnected"}));
  const auto disconnected = gate.backend.Requests(kAskHelp)[1];
  EXPECT_EQ(disconnected.Form("title"), "Printer tidak terhubung pada Pintu Masuk 1 Lokasi Uji");
  EXPECT_EQ(disconnected.Form("message"),
            "Segera lakukan pengecekan pada Pintu Masuk 1 Lokasi Uji");
  EXPECT_EQ(disconnected.Form("transaction_id"), "");
  EXPECT_EQ(gate.backend.Requests("/indicator").back().Form("printer"), "false");
}

TEST_F(EntryTest, BarrierThatNeverReachesTheTopCallsForHelpOnce) {
  base::Timings timings = FastTimings();
  timings.barrierWatch = 100ms;
  gate.Start(timings);
  ASSERT_TRUE(Arrive());
  ASSERT_TRUE(TakeTicket());
  ASSERT_TRUE(gate.WaitLog("Help sent. ask type: emergency_failgateopen status: success"));
  // The watch goes on polling the top limit for as long again; it does not ask a second time.
  gate.Settle(20);
  gate.BarrierBetween();
  gate.Settle();
  gate.BarrierUp();
  ASSERT_TRUE(gate.WaitLog("gate opened"));
  ASSERT_TRUE(PulsesEnded());

  EXPECT_EQ(gate.HelpTypes(), (std::vector<std::string>{"emergency_failgateopen"}));
  const auto help = gate.backend.Requests(kAskHelp)[0];
  EXPECT_EQ(help.Form("title"), "Sistem gagal membuka barrier di Pintu Masuk 1 Lokasi Uji");
  EXPECT_EQ(help.Form("message"), "Segera menuju ke Pintu Masuk 1 Lokasi Uji");
  EXPECT_EQ(help.Form("lpr_data"), "B1234CD");
  EXPECT_EQ(help.Form("ticket_id"), "TCK-1");
  EXPECT_EQ(help.Form("transaction_id"), "TRX-1");
  EXPECT_EQ(Count(gate.log.Messages("CONTROL"), "fail to open gate"), 1);
  EXPECT_EQ(gate.Relay(GateRig::kRelayOpen), (std::vector<bool>{true, false}))
      << "the barrier is not commanded again";
}

TEST_F(EntryTest, BarrierLiftedWithoutACommandRaisesTheAlarm) {
  gate.Start();
  // A vehicle passes first: from then on the gate knows that its barrier is down.
  ASSERT_TRUE(Arrive());
  ASSERT_TRUE(TakeTicket());
  ASSERT_TRUE(DriveThrough());
  ASSERT_TRUE(BarrierClosed());
  ASSERT_TRUE(PulsesEnded());
  const auto relays = gate.Relays();
  const auto paths = gate.BackendPaths();

  LetGuardPass(FastTimings().sameEdgeGuard);
  gate.BarrierBetween();
  ASSERT_TRUE(gate.WaitLog("Help sent. ask type: emergency_gateforcedopen status: success"));

  EXPECT_TRUE(gate.log.Contains("limit down rise, last gate position: closed"));
  EXPECT_TRUE(gate.log.Contains("thief detected from limit top fall event"));
  EXPECT_EQ(gate.HelpTypes(), (std::vector<std::string>{"emergency_gateforcedopen"}));
  EXPECT_EQ(gate.BackendPaths(), Concat(paths, {kAskHelp}));
  const auto help = gate.backend.Requests(kAskHelp)[0];
  EXPECT_EQ(help.Form("title"), "Barrier di Pintu Masuk 1 Lokasi Uji dibuka secara paksa");
  EXPECT_EQ(help.Form("message"), "Segera menuju ke Pintu Masuk 1 Lokasi Uji");
  EXPECT_EQ(help.Form("lpr_data"), "");
  EXPECT_EQ(help.Form("ticket_id"), "");
  EXPECT_EQ(help.Form("transaction_id"), "");
  // Only the status light follows the barrier; nothing commands it.
  EXPECT_EQ(gate.Relays(), Concat(relays, {"light 0"}));
}

TEST_F(EntryTest, CycleLongerThanTheMaximumCallsForHelpOnce) {
  gate.list.Set("max_life_cycle_duration", "1");
  gate.Start();
  ASSERT_TRUE(Arrive());
  ASSERT_TRUE(gate.WaitLog("Help sent. ask type: emergency_cyclemonitor status: success"));
  // A second period passes: the time-out fires once per cycle.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(TakeTicket());
  ASSERT_TRUE(gate.WaitLog("cycle monitor stopped because finish"));

  EXPECT_EQ(gate.HelpTypes(), (std::vector<std::string>{"emergency_cyclemonitor"}));
  EXPECT_TRUE(gate.log.Contains("maximum cycle count monitor 1s reached. "));
  const auto help = gate.backend.Requests(kAskHelp)[0];
  EXPECT_EQ(help.Form("title"), "Kendaraan berada di Pintu Masuk 1 Lokasi Uji terlalu lama");
  EXPECT_EQ(help.Form("message"), "Segera menuju ke Pintu Masuk 1 Lokasi Uji");
  EXPECT_EQ(help.Form("lpr_data"), "B1234CD");
  EXPECT_EQ(help.Form("ticket_id"), "");
  EXPECT_EQ(help.Form("transaction_id"), "TRX-1");
  EXPECT_EQ(gate.BackendPaths(), Concat(StartUpPaths(), {kCheckLpr, kAskHelp, kGateIn}));
}

TEST_F(EntryTest, NextVehicleWaitingWhenTheBarrierClosesIsServedFromThePlateCheck) {
  gate.backend.Queue("POST", kCheckLpr,
                     {FakeBackend::Answer(111, LprData("TRX-1", "B1234CD")),
                      FakeBackend::Answer(111, LprData("TRX-2", "B5678EF"))});
  gate.backend.Queue("POST", kGateIn,
                     {FakeBackend::Answer(200, GateInData("TCK-1", "B1234CD")),
                      FakeBackend::Answer(200, GateInData("TCK-2", "B5678EF"))});
  gate.Start();
  ASSERT_TRUE(Arrive());
  ASSERT_TRUE(TakeTicket());
  ASSERT_TRUE(DriveThrough());
  // The next vehicle stops on loop 1 while the barrier comes down. The gate still holds the
  // previous vehicle's check, so it waits for the barrier.
  LetGuardPass(FastTimings().sameEdgeGuard);
  gate.Loop1(true);
  ASSERT_TRUE(gate.WaitLog("LPR has been checked, reset gate to retry the transaction"));
  ASSERT_TRUE(BarrierClosed());
  ASSERT_TRUE(gate.backend.WaitFor(kCheckLpr, 2));
  ASSERT_TRUE(gate.backend.WaitFor("/alert", 2));
  LetGuardPass(FastTimings().sameEdgeGuard);
  ASSERT_TRUE(TakeTicket());
  ASSERT_TRUE(gate.backend.WaitFor(kTracking, 7));
  // The second open pulse starts on a task of its own, after nothing the test waits for: the
  // pulses have ended only once it has started.
  ASSERT_TRUE(gate.Until([&] { return gate.Relay(GateRig::kRelayOpen).size() >= 3; }));
  ASSERT_TRUE(PulsesEnded());

  EXPECT_EQ(
      gate.BackendPaths(),
      Concat(StartUpPaths(), {kCheckLpr, kGateIn, "/api/v2/gate/in/response", kCheckLpr, kGateIn}));
  EXPECT_EQ(gate.Screens(), (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 111",
                                                      "/wait", "/gate_in", "/standby", "/wait",
                                                      "/alert 111", "/wait", "/gate_in"}));
  EXPECT_EQ(gate.Alerts()[1].message, "Silahkan tempelkan kartu atau tekan tombol tiket\nB5678EF");
  EXPECT_EQ(gate.TrackingSteps(), (std::vector<std::string>{"1", "1", "2", "2", "3", "4", "5"}));
  const auto tracking = gate.backend.Requests(kTracking);
  EXPECT_NE(tracking.front().Form("tracking_code"), tracking.back().Form("tracking_code"))
      << "the next vehicle has a tracking code of its own";
  const auto second = gate.backend.Requests(kGateIn)[1];
  EXPECT_EQ(second.Form("transaction_id"), "TRX-2");
  EXPECT_EQ(second.Form("plate_number"), "B5678EF");
  EXPECT_EQ(second.Form("date"), gate.backend.Requests(kCheckLpr)[1].Form("date"));
  EXPECT_EQ(gate.Relay(GateRig::kRelayOpen), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(gate.Relay(GateRig::kRelayClose), (std::vector<bool>{true, false}));
  const auto transfers = gate.devices.printer->Transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[1].data,
            ExpectedTicket("TCK-2", kGateName, second.Form("date"), "B5678EF", kLocation));
  // Each vehicle's watch logs its start on a task of its own.
  EXPECT_TRUE(gate.Until(
      [&] { return Count(gate.log.Messages("CONTROL"), "generate cycle monitor") == 2; }));
  EXPECT_TRUE(gate.HelpTypes().empty());
}

}  // namespace
