// A prepaid card as the credential of an entry: the card read that the local API hands to the
// controller (called directly here), with the backend's gate-in answers.
#include <gtest/gtest.h>

#include "control/exit_fixture.h"

namespace {

using namespace exit_fixture;
using namespace std::chrono_literals;
using config::State;

// The plate check always comes before gate-in, and that order is checked against the recorded
// paths.
constexpr const char* kInCheckLpr = "/api/v2/gate/in/check-lpr";
constexpr const char* kGateIn = "/api/v2/gate/in";

// The ticket id, member name and license-plate image of this answer are read back from the
// transaction and the welcome screen.
nlohmann::json GateInData() {
  return {
      {"ticket_id", "TCK-7"},
      {"plate_number", "B1234CD"},
      {"member_name", "Budi"},
      {"image", {{"license_plate", "in-lp.jpg"}, {"vehicle", "in-v.jpg"}, {"face", "in-f.jpg"}}}};
}

// By default the plate check answers 111 and gate-in answers 200, so an entry completes; a test
// replaces either handler before Start.
class CardEntryTest : public ::testing::Test {
 protected:
  CardEntryTest() {
    // Code 111 is what yields the "/alert 111" screen, after which the vehicle waits for a
    // credential.
    gate.backend.On("POST", kInCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kGateIn, FakeBackend::Answer(200, GateInData()));
  }

  // A vehicle on loop 1 whose plate check has ended.
  ::testing::AssertionResult Arrive() {
    // Waiting for the alert and then for the loop 1 handler to be Done makes sure the card is read
    // only once the plate check is over.
    gate.Loop1(true);
    if (!gate.backend.WaitFor("/alert"))
      return ::testing::AssertionFailure() << "the plate check showed nothing";
    if (!gate.Until([&] { return gate.controller().flag.GetLoop1FallState() == State::Done; }))
      return ::testing::AssertionFailure() << "the loop 1 handler did not end";
    return ::testing::AssertionSuccess();
  }

  // The third test runs this on its own thread because the call stays inside the controller while
  // the gate-in answer is held back.
  void Tap() { gate.controller().stiIn(kCardName, kCardNumber, 20000); }

  GateRig gate{"in"};
};

TEST_F(CardEntryTest, CardIsTheCredentialOfTheEntry) {
  gate.Start();
  ASSERT_TRUE(Arrive());
  Tap();
  ASSERT_TRUE(gate.Until([&] { return gate.controller().flag.GetGateInState() == State::Done; }));

  // Start-up requests, then one plate check and exactly one gate-in; a second gate-in would mean
  // the later tap was not refused.
  EXPECT_EQ(gate.BackendPaths(), Concat(StartUpPaths(), {kInCheckLpr, kGateIn}));
  const auto in = gate.backend.Requests(kGateIn)[0];
  EXPECT_EQ(in.Form("credentials_type"), "paymentcard");
  EXPECT_EQ(in.Form("ticket_id"), kCardNumber);
  EXPECT_EQ(in.Form("vehicle_type"), "MOBIL");
  EXPECT_EQ(in.Form("lpr_data"), "lpr-ref");
  EXPECT_EQ(in.Form("transaction_id"), "TRX-1");
  EXPECT_EQ(in.Form("plate_number"), "B1234CD");
  // The gate-in carries the plate check's date, tying both requests to one entry.
  EXPECT_EQ(in.Form("date"), gate.backend.Requests(kInCheckLpr)[0].Form("date"));
  // Two standby screens at start-up, the wait and 111 alert of the plate check, a second wait
  // while the card is processed, then the welcome.
  EXPECT_EQ(gate.Screens(), (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 111",
                                                      "/wait", "/gate_in"}));
  // Index 1 is the wait shown between the tap and the gate-in answer.
  EXPECT_EQ(gate.backend.Requests("/wait")[1].json["message"], "Proses transaksi");
  const auto welcome = gate.backend.Requests("/gate_in")[0].json;
  EXPECT_EQ(welcome["message"], "Selamat Datang");
  EXPECT_EQ(welcome["member_name"], "Budi");
  EXPECT_EQ(welcome["image_1"], "in-lp.jpg");
  EXPECT_TRUE(BarrierLetUp(gate));
  EXPECT_TRUE(gate.Printed().empty()) << "a card needs no ticket";
  // Read under the lock because controller threads write the transaction; the stored ticket id is
  // the backend's, not the card number that was sent.
  gate.controller().transaction.Lock();
  EXPECT_EQ(gate.controller().transaction.TicketId, "TCK-7");
  gate.controller().transaction.Unlock();

  // A second read of the card changes nothing.
  Tap();
  // Once a transaction exists a tap is only logged and no second gate-in is made.
  EXPECT_TRUE(gate.WaitLog("detected card number, but transaction already created"));
  EXPECT_EQ(gate.backend.Requests(kGateIn).size(), 1u);
}

TEST_F(CardEntryTest, CardIsIgnoredWithTheReaderSwitchedOff) {
  // The location does not use the card reader.
  nlohmann::json nfc = {{"code", "NFC"}, {"name", "NFC"}, {"enabled", false}};
  nfc["feature_active"] = true;
  nlohmann::json data = {{"gate_id", "G1"}};
  data["features"] = nlohmann::json::array({nfc});
  // The features come from this start-up request, so it must be replaced before Start.
  gate.backend.On("GET", "/api/v1/main-engine/location-package/G1/manless",
                  Reply::Json({{"status", 1}, {"code", 200}, {"message", "ok"}, {"data", data}}));
  gate.Start();
  ASSERT_TRUE(Arrive());
  Tap();
  EXPECT_TRUE(gate.WaitLog("NFC detected card, but NFC is disabled"));
  EXPECT_TRUE(gate.backend.Requests(kGateIn).empty());
}

TEST_F(CardEntryTest, SecondCardWhileTheFirstIsBeingAnsweredIsRefused) {
  // The handler holds the first gate-in answer until release is raised, keeping the first tap in
  // progress.
  Signal release;
  gate.backend.On("POST", kGateIn, [&](const RecordedRequest&) {
    EXPECT_TRUE(release.Wait());
    return FakeBackend::Answer(200, GateInData());
  });
  gate.Start();
  ASSERT_TRUE(Arrive());
  std::thread first([&] { Tap(); });
  // Waiting for the gate-in request makes the second tap arrive while the first is still being
  // answered.
  ASSERT_TRUE(gate.backend.WaitFor(kGateIn));
  Tap();
  EXPECT_TRUE(gate.WaitLog("gate in process is taken by another process"));
  // Raising before join lets the first tap finish; joining first would leave the handler waiting
  // on release.
  release.Raise();
  first.join();
  EXPECT_EQ(gate.backend.Requests(kGateIn).size(), 1u);
}

// Each code gets its own rig, so no state from one row carries into the next.
TEST(CardEntryCodes, EachRefusalShowsItsAlertAndTheCardMayBeTappedAgain) {
  const std::string generic =
      "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas";
  struct Row {
    int code;
    GateRig::Alert alert;  // icon as a file name
  };
  // Code 500 shows the generic message with an empty code on screen.
  const Row rows[] = {
      {112,
       {"Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\nB1234CD", "112",
        "MembershipBerakhir.svg"}},
      {214,
       {"Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai",
        "214", "KendaraanTidakSesuai.svg"}},
      {414,
       {"Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", "414",
        "TiketAtauKartuSudahDigunakan.svg"}},
      {418,
       {"Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap "
        "kartu pembayaran Anda!",
        "418", "KuotaKendaraanPenuh.svg"}},
      {500, {generic, "", "TransaksiGagal.svg"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    GateRig gate("in");
    gate.backend.On("POST", kInCheckLpr, FakeBackend::Answer(111, LprData()));
    // The first gate-in gets the row's code and the second gets 200, so the retap in the same row
    // enters.
    gate.backend.Queue(
        "POST", kGateIn,
        {FakeBackend::Answer(row.code, GateInData()), FakeBackend::Answer(200, GateInData())});
    gate.Start();
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor("/alert"));
    ASSERT_TRUE(
        gate.Until([&] { return gate.controller().flag.GetLoop1FallState() == State::Done; }));
    gate.controller().stiIn(kCardName, kCardNumber, 20000);

    // gate.Icon turns the file name into the form the rig records for an icon.
    EXPECT_EQ(gate.Alerts().back(),
              (GateRig::Alert{row.alert.message, row.alert.code, gate.Icon(row.alert.icon)}));
    // After a refusal the gate-in state is Ready, no transaction is open and the open relay was
    // never driven, which is what lets the next tap through.
    EXPECT_EQ(gate.controller().flag.GetGateInState(), State::Ready);
    EXPECT_FALSE(gate.controller().flag.GetTransactionStatus());
    EXPECT_TRUE(gate.Relay(GateRig::kRelayOpen).empty());

    // Free again: the next tap enters.
    gate.controller().stiIn(kCardName, kCardNumber, 20000);
    ASSERT_TRUE(gate.backend.WaitFor("/gate_in"));
    // Two gate-ins: the refused one and the one that entered.
    EXPECT_EQ(gate.backend.Requests(kGateIn).size(), 2u);
  }
}

}  // namespace
