// Vehicles paying by prepaid card at an exit gate, with the real controller, the card reader
// simulated on a pseudo-terminal, the companion service on a socket of the test folder and a
// fake backend and display: what the backend received, what the display showed, what the
// reader was asked and charged, which records were written, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "control/exit_fixture.h"

namespace {

using namespace exit_fixture;
using namespace std::chrono_literals;
using config::State;

// The reader's commands with repeats of the same command folded into one.
std::vector<Cmd> Folded(const std::vector<Cmd>& commands) {
  std::vector<Cmd> out;
  for (const Cmd c : commands) {
    if (out.empty() || out.back() != c) out.push_back(c);
  }
  return out;
}

// The amount a deduct frame asks for: four bytes after the command's 7-byte date-time.
std::uint32_t DeductAmount(const paymentreader::Bytes& frame) {
  return std::uint32_t{frame[13]} << 24 | std::uint32_t{frame[14]} << 16 |
         std::uint32_t{frame[15]} << 8 | frame[16];
}

std::vector<paymentreader::Bytes> DeductFrames(const SimReader& reader) {
  std::vector<paymentreader::Bytes> out;
  for (const auto& f : reader.Frames()) {
    if (f.size() > 5 && static_cast<Cmd>(f[5]) == Cmd::kDeduct) out.push_back(f);
  }
  return out;
}

// What the gate-out request found on disk and at the companion while it was in flight.
struct AtGateOut {
  std::mutex mu;
  std::string failedFile;
  std::string companionState;
};

FakeBackend::Handler RecordAtGateOut(GateRig& gate, AtGateOut& at, Reply reply) {
  return [&gate, &at, reply](const RecordedRequest&) {
    std::lock_guard lock(at.mu);
    at.failedFile = ReadFile(std::string(records::kFailedTransactionFile));
    at.companionState = gate.companion->csvState();
    return reply;
  };
}

std::string FailedRecord(const std::string& settlement, const std::string& date) {
  return "G1,TRX-1," + settlement + ",BCA FLAZZ Card,6013500012345678,B1234CD," + date +
         ",,5000,0,5000";
}

const char* const kFailedHeader =
    "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,"
    "AmountTotal";

TEST_F(ExitTest, CardPaysTheParkingRateAtTheReaderAndTheVehicleLeaves) {
  AtGateOut at;
  gate.backend.On(
      "POST", kGateOut,
      RecordAtGateOut(gate, at, FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}})));
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
  ASSERT_TRUE(DriveThrough());
  ASSERT_TRUE(gate.backend.WaitFor(kTracking, 5));
  ASSERT_TRUE(gate.WaitLog(kGoodbyePrompt));
  ASSERT_TRUE(gate.WaitLog("cancel deduct correction success"));
  ASSERT_TRUE(PulsesEnded());

  EXPECT_EQ(gate.BackendPaths(),
            Concat(StartUpPaths(), {kCheckLpr, kRate, kGateOut, kGateResponse}));
  EXPECT_EQ(gate.TrackingSteps(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  const std::string inDateLocal = gate.backend.Requests(kCheckLpr)[0].Form("date");

  // The card is the ticket of the rate check, with the balance it carries.
  const auto rate = gate.backend.Requests(kRate)[0];
  EXPECT_EQ(rate.Form("ticket_id"), kCardNumber);
  EXPECT_EQ(rate.Form("card_balance"), "20000");
  EXPECT_EQ(rate.Form("plate_number"), "B1234CD");
  EXPECT_EQ(rate.Form("lpr_data"), "lpr-ref");
  EXPECT_EQ(rate.Form("date"), inDateLocal);

  // One charge of the amount asked, its record reported as the settlement.
  EXPECT_EQ(gate.reader->charges(), 1);
  EXPECT_EQ(gate.reader->card()->balance, 15000u);
  ASSERT_TRUE(gate.reader->lastRecord());
  const std::string settlement = paymentreader::Hex(*gate.reader->lastRecord());
  const auto deducts = DeductFrames(*gate.reader);
  ASSERT_EQ(deducts.size(), 1u);
  EXPECT_EQ(DeductAmount(deducts[0]), 5000u);
  EXPECT_EQ(Folded(gate.reader->Commands()),
            (std::vector<Cmd>{Cmd::kInitialize, Cmd::kCheckBalance, Cmd::kDeduct,
                              Cmd::kCancelCorrection}))
      << "read, charge, and the reset drops any pending correction";

  const auto out = gate.backend.Requests(kGateOut)[0];
  EXPECT_EQ(out.Form("transaction_id"), "TRX-1");
  EXPECT_EQ(out.Form("paymentcard_type"), kCardName);
  EXPECT_EQ(out.Form("paymentcard_number"), kCardNumber);
  EXPECT_EQ(out.Form("transaction_data"), settlement);
  EXPECT_EQ(out.Form("plate_number"), "B1234CD");
  EXPECT_EQ(out.Form("date"), inDateLocal);
  EXPECT_EQ(out.Form("qrcash"), "");

  // The screens: plate check, the rate being fetched, the amount with the backend's QRIS, the
  // gate out in progress, success and goodbye; the card-processing alert comes from a task of
  // its own while the reader works.
  EXPECT_EQ(WithoutCardAlert(gate),
            (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 111", "/wait",
                                      "/payment", "/wait", "/alert", "/gate_out", "/standby"}));
  const auto waits = gate.backend.Requests("/wait");
  EXPECT_EQ(waits[1].json["message"],
            "Memproses biaya parkir\nNOPOL: B1234CD\nID: " + std::string(kCardNumber));
  EXPECT_EQ(waits[2].json["message"], "Proses transaksi");
  const auto pay = gate.backend.Requests("/payment")[0].json;
  EXPECT_EQ(pay["message"], kPayMessage);
  EXPECT_EQ(pay["license_plate"], "B1234CD");
  EXPECT_EQ(pay["time_in"], "14 Januari 2025 | 08:00:00");
  EXPECT_EQ(pay["time_out"], "14 Januari 2025 | 10:30:15");
  EXPECT_EQ(pay["duration"], "2 jam 30 menit 15.500 detik");
  EXPECT_EQ(pay["price"], "Rp 5.000");
  EXPECT_EQ(pay["fine"], "Rp 0");
  EXPECT_EQ(pay["qris"], "QRIS-PAYLOAD");
  EXPECT_EQ(pay["qris_message"], kQrisMessage);
  EXPECT_EQ(pay["total_price"], "Rp 5.000");
  const auto alerts = gate.Alerts();
  EXPECT_EQ(alerts[0], (GateRig::Alert{"Silahkan tempelkan kartu atau scan tiket\nB1234CD", "111",
                                       gate.Icon("TempelKartuScanTiket.svg")}));
  EXPECT_EQ(std::ranges::count(
                alerts, GateRig::Alert{"Bank: BCA FLAZZ Card\nNomor:6013500012345678\nproses "
                                       "pemotongan saldo",
                                       "", ""}),
            1);
  EXPECT_EQ(alerts.back(),
            (GateRig::Alert{"Transaksi berhasil", "", gate.Icon("TransaksiBerhasil.svg")}));
  // Goodbye with what the card paid and what is left on it.
  const auto bye = gate.backend.Requests("/gate_out")[0].json;
  EXPECT_EQ(bye["message"], "Selamat Jalan");
  EXPECT_EQ(bye["prepaid_balance"], "Rp 15.000");
  EXPECT_EQ(bye["license_plate"], "B1234CD");
  EXPECT_EQ(bye["price"], "Rp 5000");
  EXPECT_EQ(bye["total_price"], "Rp 5.000");
  EXPECT_EQ(bye["image_1"], "out-lp.jpg");

  EXPECT_EQ(gate.Relay(GateRig::kRelayOpen), (std::vector<bool>{true, false}));
  EXPECT_EQ(gate.Relay(GateRig::kRelayClose), (std::vector<bool>{true, false}));
  EXPECT_EQ(gate.Prompts(), (std::vector<std::string>{kTapOrScanPrompt, kGoodbyePrompt}));
  EXPECT_TRUE(gate.HelpTypes().empty());

  // The settlement line of the day, named after the file.
  const std::string file = records::SettlementFileName("G1", std::chrono::system_clock::now());
  EXPECT_EQ(Lines(ReadFile(SettlementPath())),
            (std::vector<std::string>{
                "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,"
                "Settlement,CodeIdentifier",
                "TRX-1,6013500012345678,2025-01-14 10:30:15.5,BCA FLAZZ Card,6013500012345678,5000,"
                "0,5000," +
                    settlement + "," + file}));
  // The gate-out record was on disk, and the companion kept off the file, while the backend was
  // asked; confirmed, it is gone again and the companion may go on.
  {
    std::lock_guard lock(at.mu);
    EXPECT_EQ(Lines(at.failedFile),
              (std::vector<std::string>{kFailedHeader, FailedRecord(settlement, inDateLocal)}));
    EXPECT_EQ(at.companionState, "busy");
  }
  EXPECT_EQ(Lines(ReadFile(std::string(records::kFailedTransactionFile))),
            (std::vector<std::string>{kFailedHeader}));
  EXPECT_EQ(gate.companion->CsvStates(), (std::vector<std::string>{"", "busy", "idle"}));
  EXPECT_EQ(gate.companion->csvState(), "idle");

  // The next vehicle starts from a clean card service.
  const auto sti = controller().sti.load();
  EXPECT_EQ(sti->GetState(), "readcard");
  EXPECT_FALSE(sti->GetChecked());
  EXPECT_FALSE(sti->GetParkingPaid());
}

// The driver asks for a receipt, which the printer takes seconds to print, and drives through
// while the ticket button's task still waits for it. The loop edges come after the receipt, in
// order: the barrier closes behind the vehicle, so the next one does not leave free.
TEST_F(ExitTest, AVehicleThatDrivesThroughDuringASlowReceiptIsClosedBehind) {
  auto printerDone = std::make_shared<Signal>();
  gate.devices.printer->SetWriteHook([printerDone] { EXPECT_TRUE(printerDone->Wait()); });
  base::Timings t = ExitTimings();
  t.printLimit = 10s;  // the printer is slow, not failing
  gate.Start(t);
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(BarrierLetUp(gate));
  ASSERT_TRUE(gate.Until([&] { return flag().GetTransactionStatus(); }));
  gate.PressTicket();
  ASSERT_TRUE(gate.WaitLog("print time in: "));
  gate.DriveUnderTheBarrier();
  EXPECT_TRUE(gate.Relay(GateRig::kRelayClose).empty());
  printerDone->Raise();

  ASSERT_TRUE(gate.WaitLog("print operation success"));
  ASSERT_TRUE(gate.WaitLog("Close gate.")) << "the barrier stayed up behind the vehicle";
  ASSERT_TRUE(gate.backend.WaitFor(kGateResponse));
  ASSERT_TRUE(gate.backend.WaitFor(kTracking, 5));
  EXPECT_EQ(gate.TrackingSteps(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_FALSE(gate.log.Contains("reset control.")) << "the exit was completed, not reset";
  EXPECT_EQ(gate.reader->charges(), 1);
}

TEST_F(ExitTest, CardPresentedBeforeThePlateIsKnownIsReadOnlyAfterTheCheck) {
  // The card lies on the reader while the plate check waits for the backend for a few of the
  // card service's passes (the passes leave no trace to wait for: time has to go by).
  std::atomic<std::size_t> readsDuringCheck{0};
  gate.backend.On("POST", kCheckLpr, [&](const RecordedRequest&) {
    std::this_thread::sleep_for(5 * ExitTimings().cardPass);
    readsDuringCheck = gate.reader->Count(Cmd::kCheckBalance);
    return FakeBackend::Answer(111, LprData());
  });
  Tap(20000);
  gate.Start(ExitTimings());
  gate.Loop1(true);
  ASSERT_TRUE(gate.backend.WaitFor(kRate));

  EXPECT_EQ(readsDuringCheck, 0u) << "no card is read while the plate is unknown";
  EXPECT_EQ(gate.reader->Count(Cmd::kCheckBalance), 1u) << "read once the plate is known";
}

TEST_F(ExitTest, BalanceTooLowAsksForAnotherCardOrQrisAndTheNextCardPays) {
  struct Row {
    const char* name;
    bool readerRefuses;  // the balance check passes, the reader refuses the charge itself
  };
  const Row rows[] = {{"the balance check finds too little", false},
                      {"the reader refuses the charge", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GateRig gate("out");
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "QRIS-PAYLOAD")));
    gate.backend.On("POST", kGateOut, FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}));
    // The driver takes the card off as soon as the gate says it is not enough.
    gate.backend.On("POST", "/alert", [&gate](const RecordedRequest& r) {
      if (r.json.value("custom_code", "") == "612") gate.reader->RemoveCard();
      return Reply::Json(nlohmann::json::object());
    });
    if (row.readerRefuses) gate.reader->SetStatus(Cmd::kDeduct, "011004");
    gate.Start(ExitTimings());
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor("/alert"));
    gate.reader->PresentCard(
        {paymentreader::CardType::Flazz, kCardNumber, row.readerRefuses ? 20000u : 3000u});
    ASSERT_TRUE(gate.backend.WaitFor("/payment", 2));
    ASSERT_TRUE(gate.WaitLog(kBalanceTooLowPrompt));

    EXPECT_EQ(gate.reader->charges(), 0);
    EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), row.readerRefuses ? 1u : 0u);
    const auto alerts = gate.Alerts();
    EXPECT_EQ(alerts.back(),
              (GateRig::Alert{"Saldo Anda tidak cukup", "612", gate.Icon("SaldoTidakCukup.svg")}));
    // The alert stays a moment, then the amount comes back with the balance the card had and
    // the QRIS to pay with instead.
    std::vector<std::string> screens = WithoutCardAlert(gate);
    EXPECT_EQ(screens, (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 111",
                                                 "/wait", "/payment", "/alert 612", "/payment"}));
    const auto pay = gate.backend.Requests("/payment")[1].json;
    EXPECT_EQ(pay["message"],
              std::string("Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda "
                          "tersisa ") +
                  (row.readerRefuses ? "Rp 20.000" : "Rp 3.000"));
    EXPECT_EQ(pay["qris"], "QRIS-PAYLOAD");
    EXPECT_EQ(pay["qris_message"], kQrisMessage);
    EXPECT_EQ(pay["total_price"], "Rp 5.000");
    EXPECT_EQ(gate.Prompts(), (std::vector<std::string>{kTapOrScanPrompt, kBalanceTooLowPrompt}));
    EXPECT_FALSE(gate.controller().flag.GetTransactionStatus());
    EXPECT_TRUE(gate.Relay(GateRig::kRelayOpen).empty());

    // Another card with enough on it pays.
    gate.reader->SetStatus(Cmd::kDeduct, "");
    gate.reader->PresentCard({paymentreader::CardType::Emoney, "6032980011112222", 9000});
    ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
    EXPECT_EQ(gate.reader->charges(), 1);
    EXPECT_EQ(gate.reader->card()->balance, 4000u);
    const auto out = gate.backend.Requests(kGateOut);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Form("paymentcard_type"), "MANDIRI eMoney Card");
    EXPECT_EQ(out[0].Form("paymentcard_number"), "6032980011112222");
    EXPECT_EQ(gate.backend.Requests("/gate_out")[0].json["prepaid_balance"], "Rp 4.000");
  }
}

TEST(ExitCard, RefusedChargeTellsTheDriverWhatToDoNext) {
  const std::string payByQris = "Silahkan melakukan pembayaran menggunakan QRIS";
  const std::string tapAgain = "./media/v2/tap_kembali_kartu_anda.mp3";
  struct Row {
    const char* status;  // the reader's answer to the charge; "read timeout": none at all
    std::vector<GateRig::Alert> alerts;
    std::string payment;  // the payment screen shown again, with this message; empty: none
    bool tapAgainPrompt;
  };
  const GateRig::Alert qrisHint{payByQris, "911", "PembayaranQRIS.svg"};
  const auto tapPrevious = [](const char* code) {
    return GateRig::Alert{"Mohon tap kembali kartu sebelumnya", code, "TapKartuKembali.svg"};
  };
  const Row rows[] = {
      {"011002", {}, kPayMessage, true},
      {"011001", {qrisHint}, payByQris, false},
      {"read timeout", {qrisHint}, payByQris, false},
      {"011005", {tapPrevious("011005")}, "", false},
      {"011010", {tapPrevious("011010")}, "", false},
      {"011007", {}, "", false},
      {"011009", {}, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    GateRig gate("out");
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "QRIS-PAYLOAD")));
    const bool lost = std::string(row.status) == "read timeout";
    if (lost) {
      gate.reader->ShapeNext(Cmd::kDeduct, {.ignore = true});
    } else {
      gate.reader->SetStatus(Cmd::kDeduct, row.status);
    }
    // The driver takes the card off once the gate has reacted to the refused charge.
    const auto reacted = [&gate](const RecordedRequest& r) {
      const bool cardAlert =
          r.json.value("message", "").find("proses pemotongan saldo") != std::string::npos;
      if (!cardAlert && gate.reader->Count(Cmd::kDeduct) > 0) gate.reader->RemoveCard();
      return Reply::Json(nlohmann::json::object());
    };
    gate.backend.On("POST", "/alert", reacted);
    gate.backend.On("POST", "/payment", reacted);
    gate.Start(ExitTimings());
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor("/alert"));
    gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, 20000});
    ASSERT_TRUE(gate.Until([&] { return gate.reader->Count(Cmd::kDeduct) > 0; }));
    // The charge's handler has ended once the card service makes its next passes: a reaction
    // takes the card off (its balance checks find none), no reaction leaves it to be refused
    // again.
    const std::size_t balanceChecks = gate.reader->Count(Cmd::kCheckBalance);
    ASSERT_TRUE(gate.Until([&] {
      return gate.reader->Count(Cmd::kCheckBalance) >= balanceChecks + 2 ||
             gate.reader->Count(Cmd::kDeduct) >= 2;
    }));

    EXPECT_EQ(gate.reader->charges(), 0);
    EXPECT_TRUE(gate.backend.Requests(kGateOut).empty());
    std::vector<std::string> expected = {"/standby",   "/standby", "/wait",
                                         "/alert 111", "/wait",    "/payment"};
    for (const auto& a : row.alerts)
      expected.push_back("/alert " + a.code);
    if (!row.payment.empty()) expected.push_back("/payment");
    const auto screens = WithoutCardAlert(gate);
    // A refusal without reaction repeats on every pass while the card lies on the reader.
    EXPECT_EQ(std::vector<std::string>(screens.begin(),
                                       screens.begin() + std::min(screens.size(), expected.size())),
              expected);
    EXPECT_EQ(screens.size(), expected.size());
    std::vector<GateRig::Alert> alerts;
    for (const auto& a : gate.Alerts()) {
      if (a.code != "111" && a.message.find("proses pemotongan saldo") == std::string::npos)
        alerts.push_back(a);
    }
    std::vector<GateRig::Alert> expectedAlerts;
    for (const auto& a : row.alerts)
      expectedAlerts.push_back({a.message, a.code, gate.Icon(a.icon)});
    EXPECT_EQ(alerts, expectedAlerts);
    if (!row.payment.empty()) {
      const auto pay = gate.backend.Requests("/payment").back().json;
      EXPECT_EQ(pay["message"], row.payment);
      EXPECT_EQ(pay["qris"], "QRIS-PAYLOAD");
      EXPECT_EQ(pay["qris_message"], kQrisMessage);
      EXPECT_EQ(pay["total_price"], "Rp 5.000");
    }
    std::vector<std::string> prompts = {kTapOrScanPrompt};
    if (row.tapAgainPrompt) {
      ASSERT_TRUE(gate.WaitLog(tapAgain));
      prompts.push_back(tapAgain);
    }
    EXPECT_EQ(gate.Prompts(), prompts);
    // A card left on the reader is tried again, and each try holds the exit while it lasts; once
    // the card is gone, the exit is free again.
    gate.reader->RemoveCard();
    const std::size_t checks = gate.reader->Count(Cmd::kCheckBalance);
    ASSERT_TRUE(gate.Until([&] { return gate.reader->Count(Cmd::kCheckBalance) >= checks + 2; }));
    EXPECT_EQ(gate.controller().flag.GetGateOutState(), State::Ready);
    EXPECT_TRUE(gate.Relay(GateRig::kRelayOpen).empty());
  }
}

TEST_F(ExitTest, LostDeductReplyIsRecoveredFromTheReaderAndChargedOnce) {
  // The reader charges the card but its reply never arrives.
  gate.reader->ShapeNext(Cmd::kDeduct, {.lose = true});
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));

  EXPECT_EQ(gate.reader->charges(), 1);
  EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), 1u);
  EXPECT_EQ(gate.reader->Count(Cmd::kLastTransaction), 1u);
  // The reader's frames and their story go to the reader's own log.
  EXPECT_TRUE(testing_support::LogFile("G1", "log_STI")
                  .Contains("Retrieved deduct via fallback (GetLastTransaction)"));
  // The recovered record is the one reported and settled.
  const std::string settlement = paymentreader::Hex(*gate.reader->lastRecord());
  const auto out = gate.backend.Requests(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Form("transaction_data"), settlement);
  const auto lines = Lines(ReadFile(SettlementPath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(settlement), std::string::npos);
  EXPECT_EQ(gate.Alerts().back().message, "Transaksi berhasil");
}

TEST_F(ExitTest, ReaderHandingBackTheLastCountedChargeIsNotCountedAgain) {
  gate.backend.Queue("POST", kCheckLpr,
                     {FakeBackend::Answer(111, LprData("TRX-1", "B1234CD")),
                      FakeBackend::Answer(111, LprData("TRX-2", "B5678EF"))});
  gate.backend.Queue("POST", kRate,
                     {FakeBackend::Answer(200, RateData(5000, 0, "QRIS-1", "TRX-1", "B1234CD")),
                      FakeBackend::Answer(200, RateData(7000, 0, "QRIS-2", "TRX-2", "B5678EF"))});
  gate.backend.Queue("POST", kGateOut,
                     {FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}),
                      FakeBackend::Answer(200, {{"transaction_id", "TRX-2"}})});
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
  ASSERT_TRUE(DriveThrough());
  const auto first = gate.reader->lastRecord();
  ASSERT_TRUE(first);

  // The next vehicle's charge is neither carried out nor answered: the reader's last
  // transaction is still the first vehicle's, already counted.
  gate.reader->RemoveCard();
  gate.reader->ShapeNext(Cmd::kDeduct, {.ignore = true});
  LetGuardPass(FastTimings().sameEdgeGuard);
  ASSERT_TRUE(Arrive());
  gate.reader->PresentCard({paymentreader::CardType::Flazz, "6013500099990000", 10000});
  ASSERT_TRUE(gate.WaitLog(
      "deduct failed : data is from get last transaction (last succeeded transaction)"));
  // The pass after it charges the card for real.
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out", 2));

  EXPECT_EQ(gate.reader->charges(), 2);
  EXPECT_EQ(gate.reader->card()->balance, 3000u);
  EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), 3u);
  const auto out = gate.backend.Requests(kGateOut);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Form("transaction_data"), paymentreader::Hex(*first));
  EXPECT_EQ(out[1].Form("transaction_id"), "TRX-2");
  EXPECT_EQ(out[1].Form("transaction_data"), paymentreader::Hex(*gate.reader->lastRecord()));
  EXPECT_NE(out[1].Form("transaction_data"), out[0].Form("transaction_data"));
  EXPECT_EQ(Lines(ReadFile(SettlementPath())).size(), 3u) << "one settlement line per charge";
  // The refused record only asked for another tap.
  EXPECT_EQ(
      std::ranges::count(gate.Prompts(), std::string("./media/v2/tap_kembali_kartu_anda.mp3")), 1);
}

TEST_F(ExitTest, GateOutFailingAfterTheChargeLetsTheVehicleOutAndKeepsTheRecord) {
  struct Row {
    const char* name;
    Reply answer;
  };
  const Row rows[] = {
      {"refused", FakeBackend::Answer(500, nlohmann::json::object(), "error")},
      {"server error", FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}, "bad gateway", 502)},
      {"not an answer", Reply::Text("<html>down</html>", 200)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GateRig gate("out");
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "QRIS-PAYLOAD")));
    gate.backend.On("POST", kGateOut, row.answer);
    gate.Start(ExitTimings());
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor("/alert"));
    gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, 20000});
    ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
    ASSERT_TRUE(gate.Until([&] { return !gate.Relay(GateRig::kRelayOpen).empty(); }));
    ASSERT_TRUE(gate.companion->WaitForRequests(3));

    EXPECT_EQ(gate.reader->charges(), 1);
    EXPECT_EQ(gate.backend.Requests(kGateOut).size(), 1u);
    EXPECT_EQ(gate.Alerts().back().message, "Transaksi berhasil");
    EXPECT_TRUE(gate.controller().flag.GetTransactionStatus());
    EXPECT_TRUE(
        gate.Until([&] { return gate.controller().flag.GetGateOutState() == State::Done; }));
    const std::string date = gate.backend.Requests(kCheckLpr)[0].Form("date");
    EXPECT_EQ(
        Lines(ReadFile(std::string(records::kFailedTransactionFile))),
        (std::vector<std::string>{
            kFailedHeader, FailedRecord(paymentreader::Hex(*gate.reader->lastRecord()), date)}));
    EXPECT_EQ(gate.companion->CsvStates(), (std::vector<std::string>{"", "busy", "idle"}));
    EXPECT_EQ(Lines(ReadFile(SettlementPath())).size(), 2u);
  }
}

TEST_F(ExitTest, RecordThatCouldNotBeWrittenDoesNotTakeAnOlderOneWithIt) {
  // A record of an earlier exit the backend never confirmed, which the gate cannot append to
  // now: the folder stands in for a file that refuses the write.
  const std::string older =
      "G1,TRX-0,00aa,BCA FLAZZ Card,6013500000000000,B9999ZZ,2025-01-13 07:00:00,,3000,0,3000";
  std::filesystem::create_directory(std::string(records::kFailedTransactionFile));
  // By the time the backend confirms this exit, the file is readable again with the older
  // record in it.
  gate.backend.On("POST", kGateOut, [&](const RecordedRequest&) {
    const std::string path(records::kFailedTransactionFile);
    std::filesystem::remove(path);
    std::ofstream(path) << kFailedHeader << "\n" << older << "\n";
    return FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}});
  });
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
  ASSERT_TRUE(gate.companion->WaitForRequests(3));

  EXPECT_TRUE(gate.log.Contains("LogCSVService save data error: "));
  EXPECT_EQ(Lines(ReadFile(std::string(records::kFailedTransactionFile))),
            (std::vector<std::string>{kFailedHeader, older}));
}

}  // namespace
