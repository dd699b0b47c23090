// The parking-rate check's outcomes at an exit gate: a free exit, the codes the gate can still
// serve (settled payment, low card or e-wallet balance, exit without a gate out) and every code
// that stops the exit: what is recorded, shown and answered.
#include <gtest/gtest.h>

#include "control/exit_fixture.h"

namespace {

using namespace exit_fixture;
using namespace std::chrono_literals;
using config::State;

// The CONTROL log's messages, to wait for one exactly.
bool Logged(GateRig& gate, const std::string& message) {
  // Matches whole messages exactly and case matters, so "check parking rate failed" and "Check
  // parking rate failed", both waited for below, count as two different messages.
  return Count(gate.log.Messages("CONTROL"), message) > 0;
}

TEST(ExitRate, FreeExitGoesOutAtOnceWithoutPayment) {
  struct Row {
    const char* name;
    bool byCard;
  };
  // Each row builds its own GateRig, so the ticket run starts from a fresh backend, log and
  // controller rather than from whatever the card run left behind.
  for (const Row& row : {Row{"card", true}, Row{"ticket", false}}) {
    SCOPED_TRACE(row.name);
    GateRig gate("out");
    // The plate check answers 111, which still raises one alert (the "/alert 111" screen); later
    // tests drop that first alert before comparing their own.
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    // A price of zero is what makes this a free exit: no amount screen, no deduct and no QRIS
    // fetch follow.
    gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(0, 0, "QRIS-PAYLOAD")));
    // The backend's gate out answers TRX-9 while the plate check gave TRX-1. The request must
    // still carry TRX-1, and afterwards the controller's transaction holds TRX-9, so the gate
    // out's answer replaces it.
    gate.backend.On("POST", kGateOut, FakeBackend::Answer(200, {{"transaction_id", "TRX-9"}}));
    gate.Start(ExitTimings());
    // Raising the first loop starts the plate check; waiting for its alert makes sure the card or
    // ticket arrives only after the check has answered.
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor("/alert"));
    if (row.byCard) {
      gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, 20000});
    } else {
      gate.ScanCode("TCK0001");
    }
    ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
    // The gate out request can be seen before the controller records its outcome, so the test
    // waits for the flag to reach Done before checking anything.
    ASSERT_TRUE(gate.Until(
        [&] { return gate.controller().flag.GetGateOutState() == config::State::Done; }));

    // The exact path list also proves that nothing else went to the backend: no payment call and
    // no QRIS fetch.
    EXPECT_EQ(gate.BackendPaths(), Concat(StartUpPaths(), {kCheckLpr, kRate, kGateOut}));
    const auto out = gate.backend.Requests(kGateOut)[0];
    EXPECT_EQ(out.Form("transaction_id"), "TRX-1");
    EXPECT_EQ(out.Form("plate_number"), "B1234CD");
    // The gate out reuses the date sent with the plate check rather than taking a new one.
    EXPECT_EQ(out.Form("date"), gate.backend.Requests(kCheckLpr)[0].Form("date"));
    EXPECT_EQ(out.Form("paymentcard_type"), "") << "nothing was paid by card";
    EXPECT_EQ(out.Form("qrcash"), "");
    // No amount to show: from the rate's wait screen straight to goodbye.
    EXPECT_EQ(gate.Screens(), (std::vector<std::string>{"/standby", "/standby", "/wait",
                                                        "/alert 111", "/wait", "/gate_out"}));
    const auto bye = gate.backend.Requests("/gate_out")[0].json;
    EXPECT_EQ(bye["total_price"], "Rp 0");
    EXPECT_EQ(bye["prepaid_balance"], "");
    EXPECT_TRUE(BarrierLetUp(gate));
    EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), 0u);
    EXPECT_TRUE(gate.companion->Requests().empty());
    // The transaction is read under its lock because controller threads write it.
    gate.controller().transaction.Lock();
    EXPECT_EQ(gate.controller().transaction.TransactionId, "TRX-9");
    gate.controller().transaction.Unlock();
  }
}

TEST_F(ExitTest, SettledPaymentGoesOutWithTheCardAndNoCharge) {
  // Code 611 with a price of 5000 and no QRIS code: the vehicle goes out with the tapped card, and
  // the reader charges nothing.
  gate.backend.On("POST", kRate, FakeBackend::Answer(611, RateData(5000, 0, "")));
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
  // The amount is shown from a task of its own.
  ASSERT_TRUE(gate.backend.WaitFor("/payment"));
  ASSERT_TRUE(gate.Until([&] { return flag().GetGateOutState() == State::Done; }));

  EXPECT_EQ(gate.BackendPaths(), Concat(StartUpPaths(), {kCheckLpr, kRate, kGateOut}));
  // The code stays recorded even though the exit went ahead.
  EXPECT_EQ(flag().GetCheckParkingRateErrorCode(), 611);
  const auto out = gate.backend.Requests(kGateOut)[0];
  EXPECT_EQ(out.Form("transaction_id"), "TRX-1");
  EXPECT_EQ(out.Form("paymentcard_type"), kCardName);
  EXPECT_EQ(out.Form("paymentcard_number"), kCardNumber);
  EXPECT_EQ(out.Form("transaction_data"), "") << "the reader charged nothing";
  const auto pay = gate.backend.Requests("/payment")[0].json;
  EXPECT_EQ(pay["message"], "Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran");
  // An empty QRIS from the rate check shows "loading" rather than the word "qris" or an empty
  // code.
  EXPECT_EQ(pay["qris"], "loading") << "the vehicle has no QRIS code yet";
  EXPECT_EQ(pay["qris_message"], "QRIS dalam proses");
  EXPECT_EQ(pay["total_price"], "Rp 5.000");
  EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), 0u);
  EXPECT_EQ(gate.reader->charges(), 0);
  // Alerts() includes the plate check's alert, so one means no further alert was raised.
  EXPECT_TRUE(gate.Alerts().size() == 1) << "no alert beyond the plate check's";
  EXPECT_TRUE(BarrierLetUp(gate));
}

// The backend says the payment is settled but its gate out fails: the driver can still pay, by
// card (the reader is armed) or by a real QRIS code fetched for the vehicle.
TEST_F(ExitTest, SettledPaymentWhoseGateOutFailsCanStillBePaid) {
  gate.backend.On("POST", kRate, FakeBackend::Answer(611, RateData(5000, 0, "")));
  // Queued answers are used in order: the first gate out fails with 500, and the second, sent
  // after the card has paid, succeeds.
  gate.backend.Queue(
      "POST", kGateOut,
      {FakeBackend::Answer(500, nullptr), FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}})});
  gate.backend.On("POST", kGenerateQris, FakeBackend::Answer(200, {{"qris_value", "QRIS-611"}}));
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  // Because the rate check gave no QRIS code, the failed gate out leads to fetching one for the
  // vehicle.
  ASSERT_TRUE(gate.backend.WaitFor(kGenerateQris));
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut, 2)) << "the card pays and its gate out goes";
  ASSERT_TRUE(BarrierLetUp(gate));
  EXPECT_EQ(gate.reader->charges(), 1);
  // Unlike the settled case, this gate out carries the reader's transaction data, because the card
  // was charged once.
  EXPECT_NE(gate.backend.Requests(kGateOut)[1].Form("transaction_data"), "");
  for (const auto& r : gate.backend.Requests("/payment"))
    EXPECT_NE(r.json["qris"], "qris") << "never the word in place of a code";
}

TEST(ExitRate, LowBalanceCodesAskForQrisOrAnotherCard) {
  struct Row {
    int code;
    bool byCard;
    std::string qris;  // from the rate check; fetched when empty
    std::string message;
  };
  const Row rows[] = {
      {612, true, "QRIS-PAYLOAD",
       "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 3.000"},
      {612, false, "",
       "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 0"},
      {615, false, "", "Saldo GoPay Anda tidak cukup\nSaldo Anda tersisa Rp 2.500"},
      {615, true, "QRIS-PAYLOAD", "Saldo GoPay Anda tidak cukup\nSaldo Anda tersisa Rp 2.500"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.code << (row.byCard ? " card" : " ticket") << " " << row.qris);
    GateRig gate("out");
    nlohmann::json rate = RateData(5000, 0, row.qris);
    rate["ewallet_name"] = "GoPay";
    rate["ewallet_balance"] = 2500;
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kRate, FakeBackend::Answer(row.code, rate));
    gate.backend.On("POST", kGenerateQris, FakeBackend::Answer(200, {{"qris_value", "QRIS-GEN"}}));
    // The driver takes the card away once the gate has answered.
    gate.backend.On("POST", "/payment", [&gate](const RecordedRequest&) {
      gate.reader->RemoveCard();
      return Reply::Json(nlohmann::json::object());
    });
    gate.Start(ExitTimings());
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor("/alert"));
    if (row.byCard) {
      gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, 3000});
    } else {
      gate.ScanCode("TCK0001");
    }
    // Without a QRIS code there are two payment screens, "loading" and then the fetched code; with
    // one there is a single screen.
    const std::size_t screens = row.qris.empty() ? 2 : 1;
    ASSERT_TRUE(gate.backend.WaitFor("/payment", screens));
    ASSERT_TRUE(gate.WaitLog(kBalanceTooLowPrompt));
    // Reaching "deduct" means the reader is armed to charge the next card; sti is loaded
    // atomically because the controller can replace it.
    ASSERT_TRUE(gate.Until([&] {
      const auto sti = gate.controller().sti.load();
      return sti->GetState() == "deduct";
    }));

    EXPECT_EQ(gate.controller().flag.GetCheckParkingRateErrorCode(), row.code);
    EXPECT_EQ(gate.controller().flag.GetCheckParkingRateState(), State::Done);
    EXPECT_EQ(gate.Alerts().size(), 1u) << "only the plate check's alert";
    EXPECT_EQ(gate.Prompts(), (std::vector<std::string>{kTapOrScanPrompt, kBalanceTooLowPrompt}));
    const auto pays = gate.backend.Requests("/payment");
    ASSERT_EQ(pays.size(), screens);
    EXPECT_EQ(pays[0].json["message"], row.message);
    EXPECT_EQ(pays[0].json["total_price"], "Rp 5.000");
    if (row.qris.empty()) {
      EXPECT_EQ(pays[0].json["qris"], "loading");
      EXPECT_EQ(pays[0].json["qris_message"], "QRIS dalam proses");
      // The fetched code: a low e-wallet balance keeps saying so, a low card balance shows the
      // usual payment message with it.
      EXPECT_EQ(pays[1].json["message"], row.code == 615 ? row.message : kPayMessage);
      EXPECT_EQ(pays[1].json["qris"], "QRIS-GEN");
    } else {
      EXPECT_EQ(pays[0].json["qris"], row.qris);
      EXPECT_EQ(pays[0].json["qris_message"], kQrisMessage);
    }
    // A low balance neither asks for a gate out nor opens the barrier relay.
    EXPECT_TRUE(gate.backend.Requests(kGateOut).empty());
    EXPECT_TRUE(gate.Relay(GateRig::kRelayOpen).empty());
  }
}

TEST(ExitRate, EachCodeIsRecordedShownAndAnswered) {
  const std::string notFound =
      "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat "
      "masuk\nB7777XY";
  const std::string callStaff = "\nSilahkan tekan tombol bantuan untuk memanggil petugas";
  // kStop refuses the vehicle; kGoOut opens without a payment screen; kGateOut also shows the
  // amount; kPay arms the reader for payment.
  enum class Then { kStop, kGoOut, kGateOut, kPay };
  struct Row {
    int code;
    Reply answer;
    bool recorded;
    std::string message;  // empty: no alert
    std::string icon;
    Then then;
  };
  // The backend's plate differs from the recognised one: the messages name the backend's.
  const auto answer = [](int code) {
    // The answer names plate B7777XY, and notFound ends with that plate, so the messages must take
    // the backend's plate rather than the recognised B1234CD.
    return FakeBackend::Answer(code, RateData(5000, 0, "QRIS-PAYLOAD", "TRX-1", "B7777XY"));
  };
  // Not every refusal is both recorded and alerted: 114 alerts without being recorded, while 413,
  // 911 and 912 do neither.
  const Row rows[] = {
      {114, answer(114), false,
       "Plat nomor kendaraan Anda tidak sesuai dengan QR Code\nSilakan tekan tombol bantuan untuk "
       "memanggil petugas",
       "LPRTidakTerdeteksi.svg", Then::kStop},
      {311, answer(311), true, "Plat nomor tidak terdeteksi" + callStaff, "LPRTidakTerdeteksi.svg",
       Then::kStop},
      {312, answer(312), true, "Kendaraan terdeteksi berbeda" + callStaff, "LPRTidakTerdeteksi.svg",
       Then::kStop},
      {313, answer(313), true, "Plat nomor terdeteksi tidak sesuai" + callStaff,
       "LPRTidakTerdeteksi.svg", Then::kStop},
      {400, answer(400), true, notFound, "TransaksiTidakDitemukan.svg", Then::kStop},
      {411, answer(411), true, notFound, "TransaksiTidakDitemukan.svg", Then::kStop},
      {412, answer(412), true, notFound, "TiketAtauKartuSudahDigunakan.svg", Then::kStop},
      {413, answer(413), false, "", "", Then::kStop},
      {415, answer(415), true, notFound, "TiketAtauKartuSudahDigunakan.svg", Then::kStop},
      {421, answer(421), true, "Kode QOV tidak valid!", "TiketAtauKartuSudahDigunakan.svg",
       Then::kStop},
      {422, answer(422), true, "Kode QOV sudah tidak aktif atau sudah digunakan!",
       "TiketAtauKartuSudahDigunakan.svg", Then::kStop},
      {423, answer(423), true, "Kode QOV sudah kedaluwarsa (Expired)!",
       "TiketAtauKartuSudahDigunakan.svg", Then::kStop},
      {424, answer(424), true, "", "", Then::kGoOut},
      {611, answer(611), true, "", "", Then::kGateOut},
      {612, answer(612), true, "", "", Then::kPay},
      {615, answer(615), true, "", "", Then::kPay},
      // The client's own codes: the backend's own 911 answer, and an answer that is no JSON.
      {911, answer(911), false, "", "", Then::kStop},
      {912, Reply::Text("<html>bad gateway</html>", 200), false, "", "", Then::kStop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    GateRig gate("out");
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    // The driver takes the card off the reader once it has been read.
    gate.backend.On("POST", kRate, [&gate, answer = row.answer](const RecordedRequest&) {
      gate.reader->RemoveCard();
      return answer;
    });
    gate.Start(ExitTimings());
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor("/alert"));
    // Presenting the card only after the tap-or-scan prompt makes sure the controller is already
    // reading cards.
    ASSERT_TRUE(gate.WaitLog(kTapOrScanPrompt));
    gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, 3000});
    auto& flag = gate.controller().flag;
    // One loaded pointer is used for the rest of the row, so every check looks at the same
    // card-reading state object.
    const auto sti = gate.controller().sti.load();
    switch (row.then) {
      case Then::kStop:
        // Refused: the checks are free again and the next card is read.
        ASSERT_TRUE(gate.Until([&] {
          return Logged(gate, "check parking rate failed") &&
                 flag.GetCheckParkingRateState() == State::Ready && sti->GetState() == "readcard" &&
                 !sti->GetChecked();
        }));
        EXPECT_FALSE(flag.GetParkingRateChecked());
        break;
      case Then::kGoOut:
        ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
        break;
      case Then::kGateOut:
        ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
        ASSERT_TRUE(gate.backend.WaitFor("/payment"));
        break;
      case Then::kPay:
        ASSERT_TRUE(gate.Until([&] { return sti->GetState() == "deduct"; }));
        break;
    }
    if (row.then != Then::kStop) {
      // The capitalised message is a different log line from the lowercase one that kStop rows
      // wait for.
      EXPECT_TRUE(Logged(gate, "Check parking rate failed"));
      EXPECT_TRUE(flag.GetParkingRateChecked());
      EXPECT_EQ(flag.GetCheckParkingRateState(), State::Done);
      // Everything the check returned is kept, the plate included.
      gate.controller().transaction.Lock();
      EXPECT_EQ(gate.controller().transaction.Price, 5000);
      EXPECT_EQ(gate.controller().transaction.QRIS, "QRIS-PAYLOAD");
      gate.controller().transaction.Unlock();
    }

    // Codes that are not recorded leave the stored code at 0.
    EXPECT_EQ(flag.GetCheckParkingRateErrorCode(), row.recorded ? row.code : 0);
    std::vector<GateRig::Alert> alerts = gate.Alerts();
    // The plate check's alert always comes first, so dropping the front leaves only what the rate
    // code raised.
    alerts.erase(alerts.begin());  // the plate check's
    if (row.message.empty()) {
      EXPECT_TRUE(alerts.empty());
    } else {
      // An alert holds the message, the code as text, and the icon's path from Icon().
      EXPECT_EQ(alerts, (std::vector<GateRig::Alert>{
                            {row.message, std::to_string(row.code), gate.Icon(row.icon)}}));
    }
    // Only a settled payment asks the backend to let the vehicle out; 424 goes out without.
    const std::vector<std::string> after =
        row.then == Then::kGateOut ? std::vector<std::string>{kCheckLpr, kRate, kGateOut}
                                   : std::vector<std::string>{kCheckLpr, kRate};
    EXPECT_EQ(gate.BackendPaths(), Concat(StartUpPaths(), after));
    // Refused and unpaid vehicles never open the barrier relay; kGoOut and kGateOut let it up.
    if (row.then == Then::kStop || row.then == Then::kPay) {
      EXPECT_TRUE(gate.Relay(GateRig::kRelayOpen).empty());
    } else {
      EXPECT_TRUE(BarrierLetUp(gate));
    }
    // Even kPay rows reach "deduct" without the reader being sent a deduct command, because the
    // card was taken off when the rate was answered.
    EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), 0u);
  }
}

}  // namespace
