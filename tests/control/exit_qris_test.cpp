// Paying by QRIS at an exit gate, and tickets presented at the QR scanner: the QRIS code on the
// payment screen (from the rate check or fetched afterwards), the payment-status checker, the
// scanned ticket's rate check and the cash code that completes an exit.
#include <gtest/gtest.h>

#include "control/exit_fixture.h"

namespace {

using namespace exit_fixture;
using namespace std::chrono_literals;
using config::State;

// Status checks every 50 ms: a gate property of 0 falls back to the default period.
base::Timings QrisTimings() {
  base::Timings t = ExitTimings();
  t.qrisCheckDefault = 50ms;
  return t;
}

// The driver takes the card off as soon as the gate says that its balance is not enough.
FakeBackend::Handler RemoveCardAtLowBalance(GateRig& gate) {
  return [&gate](const RecordedRequest& r) {
    if (r.json.value("custom_code", "") == "612") gate.reader->RemoveCard();
    return Reply::Json(nlohmann::json::object());
  };
}

TEST(ExitQris, StatusCheckerStopsOnceThePaymentIsReported) {
  struct Row {
    int code;
    std::string line;
  };
  const Row rows[] = {{200, "Xendit status PAID, stopping checker"},
                      {404, "Status PAID from Webhook, stopping checker"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    GateRig gate("out");
    gate.list.Set("manless_delay_check_xendit", "0");
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "QRIS-PAYLOAD")));
    gate.backend.On("POST", "/alert", RemoveCardAtLowBalance(gate));
    // Still pending at the first check, paid at the second; nothing is asked after that.
    gate.backend.Queue("POST", kXendit,
                       {FakeBackend::Answer(400, nlohmann::json::object(), "pending"),
                        FakeBackend::Answer(row.code, nlohmann::json::object(), "paid")});
    gate.Start(QrisTimings());
    // The first vehicle after start-up: the barrier has not moved since the gate started.
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor("/alert"));
    gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, 3000});
    ASSERT_TRUE(gate.WaitLog(row.line));
    ASSERT_TRUE(gate.backend.WaitFor("/payment", 2));
    // Four more periods go by (a card pass is 20 ms, a period 50 ms): the checker has ended.
    ASSERT_TRUE(ChargePasses(gate, 10));

    const auto checks = gate.backend.Requests(kXendit);
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& c : checks)
      EXPECT_EQ(c.Form("transaction_id"), "TRX-1");
    EXPECT_TRUE(gate.log.Contains("Xendit check error: 400"));
    EXPECT_FALSE(gate.log.Contains("Stop checker, condition met"));
    // The checker only learns of the payment; the exit is completed by whoever reports it.
    EXPECT_TRUE(gate.Relay(GateRig::kRelayOpen).empty());
    EXPECT_TRUE(gate.backend.Requests(kGateOut).empty());
    EXPECT_EQ(gate.reader->charges(), 0);
    EXPECT_EQ(gate.Alerts().back().code, "612");
  }
}

TEST(ExitQris, StatusCheckerEndsWithoutAskingWhenTheCardPaidFirst) {
  GateRig gate("out");
  gate.list.Set("manless_delay_check_xendit", "0");
  gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
  gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "QRIS-PAYLOAD")));
  gate.backend.On("POST", kGateOut, FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}));
  // The first check is due well after the card has paid.
  base::Timings timings = QrisTimings();
  timings.qrisCheckDefault = 300ms;
  gate.Start(timings);
  gate.Loop1(true);
  ASSERT_TRUE(gate.backend.WaitFor("/alert"));
  gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, 20000});
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
  ASSERT_TRUE(gate.WaitLog("Stop checker, condition met: gate=opening, stiPaid=true"));
  EXPECT_TRUE(gate.backend.Requests(kXendit).empty());
}

TEST(ExitQris, LowBalanceShowsTheQrisFetchedMeanwhile) {
  // The rate check brings no QRIS code, and fetching one is slow: it comes while the driver
  // reads that the card's balance is too low.
  GateRig gate("out");
  gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
  gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "")));
  gate.backend.On("POST", "/alert", RemoveCardAtLowBalance(gate));
  gate.backend.On("POST", kGenerateQris, [&gate](const RecordedRequest&) {
    EXPECT_TRUE(gate.backend.WaitFor("/alert", 2));
    return FakeBackend::Answer(200, {{"qris_value", "QRIS-GEN"}});
  });
  gate.Start(ExitTimings());
  gate.Loop1(true);
  ASSERT_TRUE(gate.backend.WaitFor("/alert"));
  gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, 3000});
  ASSERT_TRUE(gate.backend.WaitFor("/alert", 2));
  ASSERT_TRUE(gate.Until([&] {
    const auto pays = gate.backend.Requests("/payment");
    return !pays.empty() && pays.back().json["qris"] == "QRIS-GEN";
  })) << "the payment screen stays without the QRIS code";

  const auto pays = gate.backend.Requests("/payment");
  EXPECT_EQ(pays.front().json["qris"], "loading");
  EXPECT_EQ(pays.front().json["qris_message"], "QRIS dalam proses");
  EXPECT_EQ(pays.back().json["qris_message"], kQrisMessage);
}

TEST(ExitQris, QrisThatCannotBeFetchedIsNotAskedForAgainOnEveryCardPass) {
  GateRig gate("out");
  gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
  gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "")));
  gate.backend.On("POST", kGenerateQris, FakeBackend::Answer(500));
  gate.Start(ExitTimings());
  gate.Loop1(true);
  ASSERT_TRUE(gate.backend.WaitFor("/alert"));
  gate.ScanCode("TCK0001");
  ASSERT_TRUE(gate.WaitLog("failed generate QRIS for 5x attempts"));
  // The card service keeps looking for a card to charge; no card comes.
  ASSERT_TRUE(ChargePasses(gate, 4));

  EXPECT_EQ(gate.backend.Requests(kGenerateQris).size(), 5u);
  const auto pays = gate.backend.Requests("/payment");
  ASSERT_EQ(pays.size(), 2u);
  EXPECT_EQ(pays[0].json["qris"], "loading");
  EXPECT_EQ(pays[1].json["qris"], "unavailable");
  EXPECT_EQ(pays[1].json["qris_message"], "QRIS Tidak tersedia");
}

TEST_F(ExitTest, ScannedTicketShowsTheRateAndAQrisCodeFetchedForIt) {
  gate.list.Set("manless_delay_check_xendit", "0");
  gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(4000, 1500, "")));
  gate.backend.On("POST", kGenerateQris, FakeBackend::Answer(200, {{"qris_value", "QRIS-GEN"}}));
  gate.backend.On("POST", kXendit, FakeBackend::Answer(200, nlohmann::json::object(), "paid"));
  base::Timings timings = QrisTimings();
  timings.qrisCheckDefault = 200ms;
  gate.Start(timings);
  ASSERT_TRUE(Arrive());
  gate.ScanCode("TCK0001");
  ASSERT_TRUE(gate.WaitLog("Xendit status PAID, stopping checker"));
  ASSERT_TRUE(gate.backend.WaitFor("/payment", 2));
  ASSERT_TRUE(CardState("deduct"));

  const auto paths = gate.BackendPaths();
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 5),
            Concat(StartUpPaths(), {kCheckLpr, kRate}));
  EXPECT_EQ(gate.backend.Requests(kGenerateQris).size(), 1u);
  const auto rate = gate.backend.Requests(kRate)[0];
  EXPECT_EQ(rate.Form("ticket_id"), "TCK0001");
  EXPECT_EQ(rate.Form("card_balance"), "");
  EXPECT_EQ(rate.Form("plate_number"), "B1234CD");
  EXPECT_EQ(rate.Form("date"), gate.backend.Requests(kCheckLpr)[0].Form("date"));
  const auto qris = gate.backend.Requests(kGenerateQris)[0];
  EXPECT_EQ(qris.Form("transaction_id"), "TRX-1");
  EXPECT_EQ(qris.Form("gate_id"), "G1");
  EXPECT_EQ(qris.Form("date"), kOutDate);
  EXPECT_EQ(gate.backend.Requests(kXendit)[0].Form("transaction_id"), "TRX-1");

  EXPECT_EQ(gate.Screens(), (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 111",
                                                      "/wait", "/payment", "/payment"}));
  EXPECT_EQ(gate.backend.Requests("/wait")[1].json["message"],
            "Memproses biaya parkir\nNOPOL: B1234CD\nID: TCK0001");
  const auto pays = gate.backend.Requests("/payment");
  EXPECT_EQ(pays[0].json["qris"], "loading");
  EXPECT_EQ(pays[0].json["qris_message"], "QRIS dalam proses");
  for (const auto& p : pays) {
    EXPECT_EQ(p.json["message"], kPayMessage);
    EXPECT_EQ(p.json["price"], "Rp 4.000");
    EXPECT_EQ(p.json["fine"], "Rp 1.500");
    EXPECT_EQ(p.json["total_price"], "Rp 5.500");
  }
  EXPECT_EQ(pays[1].json["qris"], "QRIS-GEN");
  EXPECT_EQ(pays[1].json["qris_message"], kQrisMessage);
  controller().transaction.Lock();
  EXPECT_EQ(controller().transaction.TicketId, "TCK0001");
  EXPECT_EQ(controller().transaction.QRIS, "QRIS-GEN");
  controller().transaction.Unlock();
  EXPECT_EQ(flag().GetCheckParkingRateState(), State::Done);
  EXPECT_TRUE(gate.Relay(GateRig::kRelayOpen).empty());
}

TEST_F(ExitTest, CashCodeAfterTheRateCheckCompletesTheExit) {
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  gate.ScanCode("TCK0001");
  ASSERT_TRUE(gate.backend.WaitFor("/payment"));
  ASSERT_TRUE(CardState("deduct"));
  // A second ticket is not checked again; the cash code completes the exit.
  gate.ScanCode("TCK0002");
  ASSERT_TRUE(gate.WaitLog("QR detected, parking rate has checked"));
  gate.ScanCode("QRCASH7788");
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
  ASSERT_TRUE(DriveThrough());
  ASSERT_TRUE(PulsesEnded());

  EXPECT_EQ(gate.BackendPaths(),
            Concat(StartUpPaths(), {kCheckLpr, kRate, kGateOut, kGateResponse}));
  EXPECT_TRUE(gate.log.Contains("QRCASH detected. cash payment method is used"));
  const auto out = gate.backend.Requests(kGateOut)[0];
  EXPECT_EQ(out.Form("transaction_id"), "TRX-1");
  EXPECT_EQ(out.Form("qrcash"), "QRCASH7788");
  EXPECT_EQ(out.Form("plate_number"), "B1234CD");
  EXPECT_EQ(out.Form("date"), gate.backend.Requests(kCheckLpr)[0].Form("date"));
  EXPECT_EQ(out.Form("paymentcard_type"), "");
  EXPECT_EQ(out.Form("transaction_data"), "");
  EXPECT_EQ(gate.Screens(),
            (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 111", "/wait",
                                      "/payment", "/gate_out", "/standby"}));
  const auto bye = gate.backend.Requests("/gate_out")[0].json;
  EXPECT_EQ(bye["prepaid_balance"], "");
  EXPECT_EQ(bye["price"], "Rp 5000");
  EXPECT_EQ(gate.Relay(GateRig::kRelayOpen), (std::vector<bool>{true, false}));
  EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), 0u);
  EXPECT_EQ(gate.Prompts(), (std::vector<std::string>{kTapOrScanPrompt, kGoodbyePrompt}));
  EXPECT_TRUE(gate.companion->Requests().empty()) << "only card exits keep a record";
}

TEST_F(ExitTest, CashCodeWhileTheCardsGateOutIsUnderWayIsRefused) {
  // The card has paid and its gate out waits for the backend when the cash code is scanned.
  Signal release;
  gate.backend.On("POST", kGateOut, [&](const RecordedRequest&) {
    release.Wait();
    return FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}});
  });
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  gate.ScanCode("TCK0001");
  ASSERT_TRUE(gate.backend.WaitFor("/payment"));
  ASSERT_TRUE(CardState("deduct"));
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
  gate.ScanCode("QRCASH7788");
  ASSERT_TRUE(gate.WaitLog("QRCASH detected. cash payment method is used"));
  const bool refused = gate.WaitLog("gate out has taken by another process");
  release.Raise();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
  ASSERT_TRUE(gate.Until([&] { return flag().GetGateOutState() == State::Done; }));

  const auto out = gate.backend.Requests(kGateOut);
  ASSERT_EQ(out.size(), 1u) << "one gate out for one vehicle";
  EXPECT_EQ(out[0].Form("qrcash"), "");
  EXPECT_EQ(out[0].Form("paymentcard_number"), kCardNumber);
  EXPECT_EQ(gate.reader->charges(), 1);
}

TEST_F(ExitTest, CashCodeBeforeTheRateCheckIsAnOrdinaryTicket) {
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  gate.ScanCode("QRCASH7788");
  ASSERT_TRUE(gate.backend.WaitFor("/payment"));
  EXPECT_EQ(gate.backend.Requests(kRate)[0].Form("ticket_id"), "QRCASH7788");
  EXPECT_TRUE(gate.backend.Requests(kGateOut).empty());
}

}  // namespace
