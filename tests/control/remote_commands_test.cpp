// The remote commands behind the local API, called on a running gate.
#include <gtest/gtest.h>

#include <thread>

#include "backend/time_text.h"
#include "maintenance/version_record.h"
#include "support/gate_rig.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GateRig;

// Tests drive the controller's remote command handlers on a gate that is really running, by way of
// a GateRig. Each test calls Start with "in" or "out" before c() or any check, since both
// dereference the rig. A handler's failure is read as its error text, and success as a false
// result. The effects are checked in the flags, in the transaction fields (read only under the
// transaction's lock), in the log and in the requests recorded by the fake backend. Commands that
// need a vehicle come after VehicleWaits, so they do not race the plate check's writes.
class RemoteTest : public ::testing::Test {
 protected:
  // Replacing the pointer destroys any rig held before, so calling it a second time also ends the
  // earlier gate.
  void Start(const std::string& type) {
    gate = std::make_unique<GateRig>(type);
    gate->Start();
  }
  control::Controller& c() { return gate->controller(); }
  // A vehicle on loop 1, seen by the sampler, whose plate check has ended (no plate check
  // answers: the backend's default plate-check answer is code 200 with no data). A command given
  // before then would race the plate check's own writes to the transaction.
  void VehicleWaits() {
    gate->Loop1(true);
    ASSERT_TRUE(gate->WaitLog("loop 1 detected"));
    // The log line only shows the loop was seen; the fall state reaching Done is the point where
    // the loop 1 handler has finished.
    ASSERT_TRUE(gate->Until([&] { return c().flag.GetLoop1FallState() == config::State::Done; }));
    gate->Settle();
  }
  // Owned by the test; reset() ends the gate, as the entry-to-exit test does before starting a
  // second rig.
  std::unique_ptr<GateRig> gate;
};

TEST_F(RemoteTest, SetGateState) {
  Start("in");
  // Only "open" and "close" are states; "half" is refused before anything is stored, as the next
  // check confirms.
  EXPECT_EQ(c().serverSetGateState("", "half", "", "", "", "", "", "", "", "").text(),
            "invalid state");
  EXPECT_FALSE(c().flag.GetTransactionStatus()) << "nothing changes on a bad state";

  // Open: the barrier, the welcome screen and prompt; the transaction is marked done.
  EXPECT_FALSE(c().serverSetGateState("", "open", "operator", "B77", "2025-01-02 10:00:00", "",
                                      "Budi", "lp", "v", "f"));
  // The open marks the transaction done at once, before the barrier's own log line.
  EXPECT_TRUE(c().flag.GetTransactionStatus());
  ASSERT_TRUE(gate->WaitLog("Open gate."));
  ASSERT_TRUE(gate->backend.WaitFor("/gate_in"));
  const auto screen = gate->backend.Requests("/gate_in")[0].json;
  EXPECT_EQ(screen["message"], "Selamat Datang");
  EXPECT_EQ(screen["license_plate"], "B77");
  EXPECT_EQ(screen["member_name"], "Budi");
  c().transaction.Lock();
  EXPECT_EQ(c().transaction.PaymentMethod, "operator");
  EXPECT_EQ(c().transaction.LicensePlate, "B77");
  c().transaction.Unlock();
  EXPECT_TRUE(gate->WaitLog("./media/v2/selamat_datang.mp3"));

  // Close with a vehicle on loop 2: refused after the fields were stored.
  gate->Loop2(true);
  gate->Settle();
  // Loop 2 blocks the close, yet the plate given with the command is already stored, as the B88
  // check shows.
  EXPECT_EQ(c().serverSetGateState("", "close", "", "B88", "", "", "", "", "", "").text(),
            "can not close gate. a vehicle detected in front of gate");
  EXPECT_TRUE(gate->WaitLog("[ERROR] [CONTROL]: can not close gate when loop 2 detected"));
  c().transaction.Lock();
  EXPECT_EQ(c().transaction.LicensePlate, "B88");
  c().transaction.Unlock();

  // Close with loop 2 free: the barrier closes and the gate resets.
  gate->Loop2(false);
  gate->Settle();
  // With loop 2 free the close goes through, and the reset clears the transaction status set by
  // the open.
  EXPECT_FALSE(c().serverSetGateState("", "close", "", "", "", "", "", "", "", ""));
  ASSERT_TRUE(gate->WaitLog("Close gate."));
  EXPECT_TRUE(gate->WaitLog("reset control."));
  EXPECT_FALSE(c().flag.GetTransactionStatus());
}

TEST_F(RemoteTest, SetLprAtAnEntryGate) {
  Start("in");
  // Without a vehicle on loop 1 the plate is refused outright.
  EXPECT_EQ(c().serverSetLprHandler("T9", "B99", "lpr", false, true, false).text(),
            "there is no vehicle detected");
  VehicleWaits();
  EXPECT_FALSE(c().serverSetLprHandler("T9", "B99", "lpr", false, true, false));
  c().transaction.Lock();
  EXPECT_TRUE(c().transaction.LprDetected) << "an operator's plate counts as recognised";
  EXPECT_EQ(c().transaction.TransactionId, "T9");
  EXPECT_EQ(c().transaction.LicensePlate, "B99");
  EXPECT_TRUE(c().transaction.IsMember);
  c().transaction.Unlock();
  ASSERT_TRUE(gate->WaitLog("./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3"));
  const auto alerts = gate->backend.Requests("/alert");
  ASSERT_FALSE(alerts.empty());
  // After an accepted plate the entry gate prompts for a card or the ticket button, with alert
  // code 111.
  EXPECT_EQ(alerts.back().json["message"], "Silakan tempelkan kartu atau tekan tombol tiket");
  EXPECT_EQ(alerts.back().json["custom_code"], "111");

  // Once a rate is checked, a new plate is refused until the gate is reset.
  c().flag.SetParkingRateChecked(true);
  EXPECT_EQ(c().serverSetLprHandler("T9", "B99", "lpr", true, false, false).text(),
            "parking rate has been checked. Please reset gate to retry the transaction");
}

TEST_F(RemoteTest, CardReadsFromOutside) {
  Start("in");
  gate->backend.On(
      "POST", "/api/v2/gate/in",
      FakeBackend::Answer(
          200, {{"ticket_id", "TCK"}, {"plate_number", "B1"}, {"image", {{"vehicle", "v"}}}}));
  // Each of these answers success and starts no entry.
  EXPECT_FALSE(c().serverNfcInHandler(0, "", "", ""));
  // A status of 0 opens no entry; it only asks the driver to tap the card again.
  ASSERT_TRUE(gate->backend.WaitFor("/alert"));
  EXPECT_EQ(gate->backend.Requests("/alert").back().json["message"],
            "Silahkan tempelkan kembali kartu Anda");
  EXPECT_FALSE(c().serverNfcInHandler(1, "raw", "Visa", "123"));
  ASSERT_TRUE(gate->backend.WaitFor("/alert", 2));
  // A Visa card is turned away with alert code 420, and no entry is started.
  EXPECT_EQ(gate->backend.Requests("/alert").back().json["custom_code"], "420");
  EXPECT_FALSE(c().serverNfcInHandler(1, "raw", "BCA Flazz", "123"));
  EXPECT_TRUE(gate->WaitLog("detected card number, but no vehicle detected"));
  VehicleWaits();
  EXPECT_FALSE(c().serverNfcInHandler(1, "raw", "BCA Flazz", "123"));
  EXPECT_TRUE(gate->WaitLog("detected card number, but LPR not detected"));
  // None of the refused reads, with no vehicle or no plate, sent a gate in.
  EXPECT_TRUE(gate->backend.Requests("/api/v2/gate/in").empty());

  // With a plate, the card is the credential of the entry.
  ASSERT_FALSE(c().serverSetLprHandler("T1", "B1", "lpr", true, false, false));
  EXPECT_FALSE(c().serverNfcInHandler(1, "raw", "Mandiri E-Money", "6032"));
  ASSERT_TRUE(gate->backend.WaitFor("/api/v2/gate/in"));
  const auto in = gate->backend.Requests("/api/v2/gate/in")[0];
  // The card number travels as the ticket id, marked as a payment card, together with the plate's
  // transaction id.
  EXPECT_EQ(in.Form("credentials_type"), "paymentcard");
  EXPECT_EQ(in.Form("ticket_id"), "6032");
  EXPECT_EQ(in.Form("transaction_id"), "T1");
  ASSERT_TRUE(gate->WaitLog("Open gate."));

  // Only status 1 is accepted; it moves the last-update stamp to at least the time taken just
  // before.
  EXPECT_EQ(c().serverUpdateNfcStatusHandler(0).text(), "status should be 1");
  const auto before = api::GetTimestamp();
  EXPECT_FALSE(c().serverUpdateNfcStatusHandler(1));
  EXPECT_GE(c().flag.GetLastUpdate(), before);
}

TEST_F(RemoteTest, ParkingRateGuardsAndPayment) {
  Start("out");
  // The guards run in order: first a vehicle must be present, then a plate.
  EXPECT_EQ(
      c().serverSetParkingRateHandler(5000, 0, "", "", "", "", "", "", "", "", "T", false).text(),
      "there is no vehicle detected");
  VehicleWaits();
  EXPECT_EQ(
      c().serverSetParkingRateHandler(5000, 0, "", "", "", "", "", "", "", "", "T", false).text(),
      "there is no LPR data, please set LPR first");
  ASSERT_FALSE(c().serverSetLprHandler("T", "B5", "lpr", true, false, false));

  // A QRIS payload given: shown as it is, no QRIS is generated.
  EXPECT_FALSE(c().serverSetParkingRateHandler(5000, 500, "00020101", "2025-01-02 10:00:00",
                                               "2025-01-02 11:30:00", "B5", "lpr", "lp", "v", "f",
                                               "T", false));
  ASSERT_TRUE(gate->backend.WaitFor("/payment"));
  const auto pay = gate->backend.Requests("/payment").back().json;
  EXPECT_EQ(pay["message"], "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran");
  EXPECT_EQ(pay["qris"], "00020101");
  EXPECT_EQ(pay["qris_message"], "Scan QRIS di bawah untuk pembayaran cashless");
  EXPECT_EQ(pay["price"], "Rp 5.000");
  EXPECT_EQ(pay["fine"], "Rp 500");
  // The amounts are formatted with dot thousands separators: 5000 plus a fine of 500 shows as "Rp
  // 5.500". The stay from 10:00:00 to 11:30:00 shows as "1 jam 30 menit 0.000 detik".
  EXPECT_EQ(pay["total_price"], "Rp 5.500");
  EXPECT_EQ(pay["duration"], "1 jam 30 menit 0.000 detik");
  EXPECT_TRUE(gate->WaitLog("./media/v2/silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3"));
  EXPECT_TRUE(c().flag.GetParkingRateChecked());
  // A QRIS payload given with the rate is shown as it is, so no QRIS is generated.
  EXPECT_TRUE(gate->backend.Requests("/api/v2/gate/generate-qris").empty());

  // A negative amount would be charged as billions by the card: refused, nothing changes.
  const std::size_t screens = gate->backend.Requests("/payment").size();
  // A negative rate or a negative fine is refused, each on its own.
  for (const auto& [rate, fine] : {std::pair{-5000, 0}, std::pair{5000, -6000}}) {
    EXPECT_EQ(c().serverSetParkingRateHandler(rate, fine, "00020101", "", "", "B5", "lpr", "", "",
                                              "", "T", false)
                  .text(),
              "parking rate and fine can not be negative");
  }
  c().transaction.Lock();
  // The refused calls left the earlier 5000 and 500 and sent no new payment screen.
  EXPECT_EQ(c().transaction.Price, 5000);
  EXPECT_EQ(c().transaction.Fine, 500);
  c().transaction.Unlock();
  EXPECT_EQ(gate->backend.Requests("/payment").size(), screens);
}

TEST_F(RemoteTest, ParkingRateAtAnEntryGateAndFreeExit) {
  Start("in");
  // An entry gate refuses any rate, even one of 1.
  EXPECT_EQ(c().serverSetParkingRateHandler(1, 0, "", "", "", "", "", "", "", "", "", false).text(),
            "can not set parking rate in manless in");
  gate.reset();
  Start("out");
  VehicleWaits();
  gate->backend.On("POST", "/api/v2/gate/out",
                   FakeBackend::Answer(200, {{"transaction_id", "OUT-1"}}));
  // Nothing to pay: no plate needed, the exit completes with a gate out.
  EXPECT_FALSE(
      c().serverSetParkingRateHandler(0, 0, "", "", "", "B1", "", "", "", "", "T0", false));
  // A zero rate needs no plate: the gate out is sent at once and the screen says the stay is paid.
  ASSERT_TRUE(gate->backend.WaitFor("/api/v2/gate/out"));
  ASSERT_TRUE(gate->WaitLog("Open gate."));
  EXPECT_EQ(gate->backend.Requests("/payment").back().json["message"], "Transaksi sudah dibayar");
  EXPECT_EQ(gate->backend.Requests("/api/v2/gate/out")[0].Form("transaction_id"), "T0");
  c().transaction.Lock();
  // The id returned by the gate out replaces the vehicle's T0.
  EXPECT_EQ(c().transaction.TransactionId, "OUT-1");
  c().transaction.Unlock();
}

// A gate out that answers without a transaction id leaves the one the vehicle has: it may be the
// only id of the exit.
TEST_F(RemoteTest, AnEmptyReturnedIdKeepsTheVehiclesId) {
  Start("out");
  VehicleWaits();
  gate->backend.On("POST", "/api/v2/gate/out", FakeBackend::Answer(200, {{"transaction_id", ""}}));
  EXPECT_FALSE(
      c().serverSetParkingRateHandler(0, 0, "", "", "", "B1", "", "", "", "", "T0", false));
  ASSERT_TRUE(gate->WaitLog("Open gate."));
  c().transaction.Lock();
  EXPECT_EQ(c().transaction.TransactionId, "T0");
  c().transaction.Unlock();
}

TEST_F(RemoteTest, ResetLockRestartAndState) {
  Start("in");
  // A gate in marked Processing blocks the reset; it is set back to Ready so the rest of the test
  // can run.
  c().flag.SetGateInState(config::State::Processing);
  EXPECT_EQ(c().serverResetTransaction("").text(), "GateIn transaction in progress");
  c().flag.SetGateInState(config::State::Ready);

  // A vehicle still waiting is served again from the plate check.
  VehicleWaits();
  ASSERT_TRUE(gate->backend.WaitFor("/api/v2/gate/in/check-lpr"));
  // The reset serves the waiting vehicle again, which shows as a second plate-check request.
  EXPECT_FALSE(c().serverResetTransaction(""));
  EXPECT_TRUE(gate->backend.WaitFor("/api/v2/gate/in/check-lpr", 2));

  // Only "lock" and "unlock" are accepted.
  EXPECT_EQ(c().serverSetGateLockState("open").text(), "open is invalid command");
  // A readable configuration is written first, so that the lock state can be written back into it.
  gate->dir.Write("config.yaml",
                  "base_url: http://x\nuser_name: u\npassword: p\ntimeout: 5\n"
                  "renew_rate: 0\nlocation: 7\ngate: G1\n");
  EXPECT_FALSE(c().serverSetGateLockState("lock"));
  EXPECT_EQ(c().flag.GetGateLockState(), "lock");
  EXPECT_EQ(c().gate.Get(&config::Gate::GateLockState), "lock");
  // The quoted password shows the whole file was rewritten, not just the lock line.
  EXPECT_NE(gate->dir.Read("config.yaml").find("password: \"p\""), std::string::npos)
      << "the configuration is written back whole";
  // A file that cannot be read is left alone: written back it would lose the credentials.
  const std::string broken = "base_url: [http://x\npassword: p\n";
  gate->dir.Write("config.yaml", broken);
  // An unparsable file makes the handler report an error and stay untouched, while the flag still
  // takes the new state.
  EXPECT_TRUE(c().serverSetGateLockState("unlock"));
  EXPECT_EQ(gate->dir.Read("config.yaml"), broken);
  EXPECT_EQ(c().flag.GetGateLockState(), "unlock");
  const auto state = c().serverGetGateStateHandler();
  EXPECT_EQ(state.gateLockingState, "unlock") << "the lock state itself takes effect";
  EXPECT_EQ(state.gatePos, c().flag.GetGatePosition());

  // The handler answers first; the process then ends with status 0, and the restart is logged at
  // ERROR level.
  EXPECT_FALSE(c().serverRestartServiceHandler()) << "answers before the process ends";
  EXPECT_EQ(gate->WaitExit(), 0);
  EXPECT_TRUE(gate->WaitLog("[ERROR] [CONTROL]: Restart service"));
}

TEST_F(RemoteTest, VisionDetectorLoops) {
  Start("in");
  const struct {
    const char* status;
    const char* type;
    const char* error;  // null: none
  } bad[] = {{"up", "loop1", "wrong loop status"},
             {"up", "loop2", "wrong loop  status"},
             {"fall", "loop3", "wrong loop type"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.type) + " " + b.status);
    EXPECT_EQ(c().cvasLoopEventhandler(b.status, b.type).text(), b.error);
  }
  // A fall runs the loop 1 handler on the caller's task: the plate check goes out.
  EXPECT_FALSE(c().cvasLoopEventhandler("fall", "loop1"));
  EXPECT_TRUE(gate->backend.WaitFor("/api/v2/gate/in/check-lpr"));
  EXPECT_TRUE(c().loop1Occupied());
  // A second fall on an occupied loop 1 is only logged and ignored.
  EXPECT_FALSE(c().cvasLoopEventhandler("fall", "loop1"));
  EXPECT_TRUE(gate->WaitLog("Loop 1 already in fall state, ignore CV trigger"));
  EXPECT_FALSE(c().cvasLoopEventhandler("rise", "loop1"));
  EXPECT_FALSE(c().loop1Occupied());
  // Loop 2 is already in the rise state, so this rise is only logged.
  EXPECT_FALSE(c().cvasLoopEventhandler("rise", "loop2"));
  EXPECT_TRUE(gate->WaitLog("Loop 2 already in rise state, ignore CV trigger"));

  // The state handler sets both loops directly, without the fall and rise checks.
  EXPECT_FALSE(c().cvasLoopStateHandler(true, false));
  EXPECT_TRUE(c().loop1Occupied());
  EXPECT_TRUE(gate->WaitLog("Set loop 1 state from CV: true"));
  EXPECT_TRUE(gate->WaitLog("Set loop 2 state from CV: false"));
}

TEST_F(RemoteTest, VehicleLockAndVersions) {
  Start("in");
  EXPECT_FALSE(c().vehicleLockCheckHandler(false));
  EXPECT_TRUE(gate->WaitLog("Vehicle unlocked"));
  // Locking sends alert 115, while unlocking only logs.
  EXPECT_FALSE(c().vehicleLockCheckHandler(true));
  ASSERT_TRUE(gate->backend.WaitFor("/alert"));
  EXPECT_EQ(gate->backend.Requests("/alert").back().json["custom_code"], "115");

  ASSERT_FALSE(maintenance::WriteVersionManless({"1.29.0-uat-qov", "1.30.0", "2.0", "2.1"}));
  // From the four versions written, the handler reports the second as the OTA version and the
  // fourth as the front-end version. The gate id and location come from the rig's own
  // configuration.
  const auto v = c().getManlessVersionHandler();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->gateId, "G1");
  EXPECT_EQ(v->locationName, "Lokasi Uji");
  EXPECT_EQ(v->manlessOTAVersion, "1.30.0");
  EXPECT_EQ(v->feOTAVersion, "2.1");
}

}  // namespace
