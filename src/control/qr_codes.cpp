// What the gate does with a scanned code: a ticket credential at the entry, the parking ticket or
// a cash-payment code at the exit, and the scanner's own failure.
#include <string>

#include "backend/client.h"
#include "control/controller.h"
#include "display/ui.h"
#include "icons/icons.h"

namespace control {
namespace {

using config::State;

}  // namespace

void Controller::qrHandler(const std::string& data) {
  // The checks run in this order: a disabled scanner, then the scanner's failure marker, then a
  // transaction already running, and finally the gate's type.
  if (!flag.GetQRScannerState()) {
    log.Warn("QR scanner is disabled");
    return;
  }
  // "restart" is the scanner's own failure signal, not a scanned code. The indicators are cleared,
  // an alert is shown and help is asked for. When that request reports false, the process keeps
  // running.
  if (data == "restart") {
    (void)ui->Indicator(false, false, false, false, false, false, false, false, false, false);
    (void)ui->Alert("Pemindai QR tidak terhubung\nSilahkan hubungi petugas", "715",
                    icons::ScannerTidakTerhubung());
    log.Error("qr disconnected");
    if (!askHelpForDevice("emergency_qrscannerdisconnected",
                          "Pemindai QR tidak terhubung pada %s %s", currentHelpSubject()))
      return;
    (void)sleep(platform.timings.exitAfterHelp);
    exitProcess(1);
    return;
  }
  if (flag.GetTransactionStatus()) {
    log.Error("QR not executed. transaction already exist");
    return;
  }
  const std::string type = gate.Get(&config::Gate::Type);
  // A gate whose type is neither "in" nor "out" ignores the code.
  if (type == "in") {
    qrHandlerIn(data);
  } else if (type == "out") {
    qrHandlerOut(data);
  }
}

void Controller::qrHandlerIn(const std::string& data) {
  if (!loop1Occupied()) return;
  const PassageRef passage = passages.current();
  // Claiming the gate-in state fails while another path, such as a card, holds it, so one vehicle
  // enters once.
  if (!flag.ClaimGateInState()) {
    log.Error("gate in process is taken by another process");
    return;
  }
  gateInWithCredential(*passage, "ticket", data, "QR sent");
}

void Controller::qrHandlerOut(const std::string& data) {
  // The passage is taken first, so later writes touch this vehicle only while it is still the one
  // served.
  const PassageRef passage = passages.current();
  if (!loop1Occupied()) {
    log.Error("QR detected, but no vehicle detected");
    return;
  }
  if (flag.GetParkingRateChecked()) {
    log.Error("QR detected, parking rate has checked");
    // After the rate is known, the only code acted on is one that starts with "QRCASH"; any other
    // scan is dropped.
    if (data.size() > 5 && data.rfind("QRCASH", 0) == 0) {
      log.Warn("QRCASH detected. cash payment method is used");
      qrHandlerOutCash(*passage, data);
    }
    return;
  }
  if (!transaction.GetIsLprDetected()) {
    log.Error("ticket detected, but LPR not detected");
    return;
  }
  if (!flag.ClaimCheckParkingRateState()) {
    log.Error("QR detected, check parking rate has been taken by another process");
    return;
  }
  transaction.Lock();
  const std::string inDate = transaction.InDateLocal, lprData = transaction.LprData,
                    plate = transaction.LicensePlate;
  transaction.Unlock();

  ResponseWatchdog watchdog = startResponseWatchdog();
  // This is set before the backend call, so a second scan during the call takes the rate-checked
  // branch above instead of asking again.
  flag.SetParkingRateChecked(true);
  (void)ui->Wait(base::Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", plate, data), "");
  const api::ParkingRateResult r = apiClient->CheckParkingRates(gate.Get(&config::Gate::GateID),
                                                                data, 0, plate, lprData, inDate);
  watchdog.Stop();
  log.Info("QR sent");
  log.Info("transaction id from check parking rate: ", r.trxId);
  if (!rateAnswerServed(*passage, r, nullptr)) return;
  // A refused rate with a code that does not proceed resets both flags so that the driver can scan
  // again. Codes that proceed ("424", "611", "612", "615") fall through to storing the rate.
  if (r.err && !checkParkingRateErrorIdentification(r.err, r.lp, data)) {
    log.Error("check parking rate failed");
    passages.with(*passage, [&] {
      flag.SetParkingRateChecked(false);
      flag.SetCheckParkingRateState(State::Ready);
    });
    return;
  }
  if (const auto view = storeParkingRate(*passage, r, /*ticketId=*/data, /*card=*/nullptr))
    continueWithRate(*passage, r, *view);
}

void Controller::qrHandlerOutCash(Passage& p, const std::string& data) {
  transaction.Lock();
  const std::string trxId = transaction.TransactionId, inDate = transaction.InDateLocal,
                    plate = transaction.LicensePlate;
  transaction.Unlock();
  // One gate out per vehicle, as on every other path: a card that has paid may be reporting its
  // own gate out now, and a failing cash one must not free that path's claim either.
  if (!passages.claimGateOut(p, Claimant::kCash)) {
    log.Error("gate out has taken by another process");
    return;
  }
  const api::GateOutResult out =
      apiClient->GateOut(gate.Get(&config::Gate::GateID), trxId, "", "", "", plate, inDate, data);
  if (out.err) {
    // A failed gate out releases only this path's claim; the vehicle stays and can try again.
    passages.releaseGateOut(p, Claimant::kCash);
    return;
  }
  // The id and the method are written only while the same vehicle is still being served.
  passages.with(p, [&] {
    transaction.Lock();
    transaction.UpdateTransactionId(out.transactionId);
    transaction.PaymentMethod = "Cash";
    transaction.Unlock();
  });
  (void)transactionSuccess(p, Claimant::kCash);
}

}  // namespace control
