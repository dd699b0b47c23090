// Remote commands that take over a step of the vehicle flow: an operator, the monitoring service
// or the vision detector opening the barrier, sending a plate result, a card read or a parking
// rate, or resetting the transaction.
#include <string>

#include "audio/audio.h"
#include "backend/client.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "control/money_and_time.h"
#include "display/ui.h"
#include "gpio/gpio.h"
#include "icons/icons.h"
#include "payment/payment.h"

namespace control {
namespace {

using config::State;

// Only these four names, matched exactly and case for case, are accepted; any other spelling or an
// empty type is refused at the card-type check in serverNfcInHandler.
bool AcceptedCardType(const std::string& type) {
  return type == "BCA Flazz" || type == "BRI Brizzi" || type == "BNI Tapcash" ||
         type == "Mandiri E-Money";
}

}  // namespace

// Checks the requested state and, for an exit open, claims the current passage. It then writes the
// request's fields into the transaction and reads price and total under one lock. An open starts
// the barrier on another task and shows the in or out screen. A close is refused while loop 2 is
// occupied; otherwise it closes, resets control and shows standby.
base::Error Controller::serverSetGateState(const std::string& gateId, const std::string& state,
                                           const std::string& reason, const std::string& lp,
                                           const std::string& inDate, const std::string& outDate,
                                           const std::string& memberName, const std::string& lpImg,
                                           const std::string& vhImg, const std::string& fcImg) {
  log.Infof("API set gate %s state %s\n", gateId, state);
  // Any other value, including an empty one or a different case, is rejected before the
  // transaction or the barrier is touched.
  if (state != "open" && state != "close") return base::Error("invalid state");
  const std::string type = gate.Get(&config::Gate::Type);
  // The passage is taken once, so the claim, noteLetOut and complete below all act on the same
  // vehicle even if a new passage starts meanwhile.
  const PassageRef passage = passages.current();
  // An open at the exit takes the gate out as every other way out does: while a card charge, a
  // cash code or a free exit is letting the vehicle out it is refused, and none of them lets a
  // vehicle out after it.
  if (state == "open" && type == "out" &&
      passages.claimForOpen(*passage) == Passages::OpenClaim::kHeld) {
    log.Error("gate out has taken by another process");
    return base::Error("gate out has taken by another process");
  }

  transaction.Lock();
  // InDate and OutDate are overwritten even when the request leaves them empty, while plate,
  // reason and member name below keep their old value when empty.
  transaction.InDate = inDate;
  transaction.OutDate = outDate;
  if (!lp.empty()) transaction.LicensePlate = lp;
  if (!reason.empty()) transaction.PaymentMethod = reason;
  if (!memberName.empty()) transaction.MemberName = memberName;
  const std::string price = formatRupiah(transaction.Price);
  // Price is widened to 64 bits before Fine is added: Price 5000 and Fine 2000 give a total
  // formatted from 7000.
  const std::string total =
      formatRupiah(static_cast<std::int64_t>(transaction.Price) + transaction.Fine);
  transaction.Unlock();
  // Duration comes from the request's dates, not from the transaction's earlier ones.
  const std::string duration = getDuration(log, inDate, outDate);

  log.Infof("gate %s from server/monitoring with reason: %s", state, reason);
  if (state == "open") {
    // Only an exit gate records the let-out, and it does so before the passage is completed.
    if (type == "out") noteLetOut(*passage);
    // Once let through, another open only lifts the barrier again for the same vehicle.
    if (!passages.complete(*passage, Claimant::kOperator,
                           [this] { tasks.spawn([this] { openGate(); }); }))
      tasks.spawn([this] { openGate(); });
    if (type == "in") {
      (void)ui->GateIn("Selamat Datang", memberName, lp, inDate, lpImg, vhImg, fcImg);
      play(audio::prompt::kWelcome);
    } else if (type == "out") {
      (void)ui->GateOut("Selamat jalan", memberName, "", lp, inDate, outDate, price, total,
                        duration, lpImg, vhImg, fcImg);
      play(audio::prompt::kGoodbye);
      // The temporary transaction is cleared only after an exit open; an entry open leaves it.
      tempTransaction.Reset();
    }
    return base::Error();
  }
  // The status is set before the loop 2 check, so it stays set when the close is refused below.
  flag.SetTransactionStatus(true);
  if (gpioHandler->GetLoop2State()) {
    log.Error("can not close gate when loop 2 detected");
    return base::Error("can not close gate. a vehicle detected in front of gate");
  }
  // closeGate runs on its own task; resetControl and the standby screen follow at once without
  // waiting for the barrier.
  tasks.spawn([this] { closeGate(); });
  resetControl();
  (void)ui->Standby();
  return base::Error();
}

// Needs a vehicle on loop 1 and a parking rate not yet checked. It then writes the plate data
// under the transaction lock and prompts the driver according to the gate type. lprDetected is not
// read.
base::Error Controller::serverSetLprHandler(const std::string& trxID, const std::string& plNumber,
                                            const std::string& lprData, bool lprDetected,
                                            bool isMember, bool isMembership) {
  (void)lprDetected;
  log.Info("LPR set from mobile");
  if (!loop1Occupied()) {
    log.Error("security try to set LPR, but there is no vehicle detected");
    return base::Error("there is no vehicle detected");
  }
  // Once a rate has been checked the plate can no longer change; only a reset starts the
  // transaction over.
  if (flag.GetParkingRateChecked()) {
    log.Error("security try to set LPR, but parking rate has been checked");
    return base::Error("parking rate has been checked. Please reset gate to retry the transaction");
  }
  transaction.Lock();
  // A plate set by an operator counts as recognised, whatever the request says.
  transaction.LprDetected = true;
  transaction.TransactionId = trxID;
  transaction.LprData = lprData;
  transaction.IsMember = isMember;
  transaction.IsMembership = isMembership;
  transaction.LicensePlate = plNumber;
  transaction.Unlock();
  const config::Gate g = gate.Snapshot();
  // A gate type other than "in" or "out" gets no prompt, though the plate is still stored.
  if (g.Type == "in") {
    (void)ui->Alert("Silakan tempelkan kartu atau tekan tombol tiket", "111",
                    icons::TempelKartuAtauTombolTiket());
    play(audio::prompt::kTapCardOrPressTicket);
  } else if (g.Type == "out") {
    // sti holds a reader only at an exit gate with the scanner on; otherwise load() gives nothing
    // and no reader state changes. Setting the reader back to unchecked read-card state lets the
    // next tap be read for this plate.
    if (!g.STIDisable) {
      if (const auto card = sti.load()) {
        card->SetChecked(false);
        card->SetState(std::string(payment::kStateReadCard));
      }
    }
    (void)ui->Alert("Silakan tempelkan kartu atau scan tiket", "111",
                    icons::TempelKartuAtauScanTiket());
    play(audio::prompt::kTapEmoneyOrScanTicket);
  }
  return base::Error();
}

// A status of 0 asks for the card again; any other status, negative included, goes on. The card
// type, loop 1, a recognised plate and no transaction created yet are checked in that order. Only
// when all pass is stiIn called. Each refusal still returns an empty error, so the caller sees
// success.
base::Error Controller::serverNfcInHandler(std::int64_t status, const std::string& raw,
                                           const std::string& cardType,
                                           const std::string& cardNumber) {
  if (status == 0) {
    (void)ui->Alert("Silahkan tempelkan kembali kartu Anda", "", icons::TapKartuKembali());
    // A failed read asks for the card again, in words too.
    play(audio::prompt::kTapCardAgain);
    return base::Error();
  }
  log.Info("Got NFC: " + raw + " | " + cardType + " | " + cardNumber);
  if (!AcceptedCardType(cardType)) {
    (void)ui->Alert("Kartu prepaid yang Anda gunakan tidak didukung oleh sistem", "420",
                    icons::KartuTidakDidukung());
    return base::Error();
  }
  log.Info("card type: ", cardType);
  if (!loop1Occupied()) {
    log.Info("detected card number, but no vehicle detected");
    return base::Error();
  }
  if (!transaction.GetIsLprDetected()) {
    log.Info("detected card number, but LPR not detected");
    return base::Error();
  }
  if (flag.GetTransactionStatus()) {
    log.Info("detected card number, but transaction already created");
    return base::Error();
  }
  stiIn(cardType, cardNumber, 0);
  return base::Error();
}

// Any positive status is accepted and stamps the time of the last update; zero or negative is
// rejected.
base::Error Controller::serverUpdateNfcStatusHandler(std::int64_t status) {
  if (status <= 0) return base::Error("status should be 1");
  flag.SetNFCLastUpdate(api::GetTimestamp());
  return base::Error();
}

// Exit gates only, with a vehicle on loop 1 and a rate and fine a card can pay. A stay already
// paid by card is let out first. Otherwise the rate is written under the passage. A non-zero
// amount shows the payment screen and arms the card reader; an amount of zero takes the free exit
// path and reports it to the backend.
base::Error Controller::serverSetParkingRateHandler(
    std::int64_t parkingRate, std::int64_t fineRate, const std::string& qrisValue,
    const std::string& inDate, const std::string& outDate, const std::string& plateNumber,
    const std::string& lprData, const std::string& lpImg, const std::string& vhImg,
    const std::string& fcImg, const std::string& transactionId, bool generateQris) {
  if (gate.Get(&config::Gate::Type) == "in") {
    log.Error("security try to set parking rate in gate in");
    return base::Error("can not set parking rate in manless in");
  }
  if (!loop1Occupied()) {
    log.Error("security try to set parking rate, but there is no vehicle detected");
    return base::Error("there is no vehicle detected");
  }
  if (parkingRate < 0 || fineRate < 0) {
    log.Errorf("security try to set a negative parking rate: %d, fine: %d", parkingRate, fineRate);
    return base::Error("parking rate and fine can not be negative");
  }
  // The amount shown is the amount a card pays, and a card is charged no more than this at once.
  if (parkingRate > kMaxCardAmount || fineRate > kMaxCardAmount - parkingRate) {
    // The test above compares the fine with the room left instead of adding the two, so large
    // values cannot overflow. parkingRate is held to at most kMaxCardAmount first, so that room is
    // never negative.
    log.Errorf("security try to set a parking rate a card cannot pay: %d, fine: %d", parkingRate,
               fineRate);
    return base::Error(
        base::Sprintf("parking rate and fine can not be more than %d in all", kMaxCardAmount));
  }
  const PassageRef passage = passages.current();
  // A stay a card has paid already (its gate out kept or recovered) is let out, not charged
  // again at the operator's rate.
  if (letOutChargedExit(*passage, transactionId)) return base::Error();
  const std::int64_t amount = parkingRate + fineRate;
  // An amount of zero needs no recognised plate: a free exit may go on without one.
  if (amount > 0 && !transaction.GetIsLprDetected()) {
    log.Error("security try to set parking rate, but there is no LPR data");
    return base::Error("there is no LPR data, please set LPR first");
  }
  flag.SetCheckParkingRateErrorCode(0);

  std::string qrisText;
  std::string qrisMessage;
  const std::string total = formatRupiah(amount);
  // A false result from passages.with is reported below as no vehicle detected.
  const bool served = passages.with(*passage, [&] {
    transaction.Lock();
    transaction.UpdateTransactionId(transactionId);
    transaction.Price = parkingRate;
    transaction.Fine = fineRate;
    // A QRIS is generated when asked for or when none is supplied, but only for a non-zero amount.
    // With generateQris false, an empty qrisValue and an amount of 0, qrisText stays empty.
    if (generateQris || qrisValue.empty()) {
      if (amount > 0) {
        // The code is made on another task, with the gate-out state and loop 1 as callbacks. The
        // screen meanwhile shows "loading".
        tasks.spawn([this] {
          generateQRIS([this] { return flag.GetGateOutState(); },
                       [this] { return loop1Occupied(); }, false);
        });
        qrisText = "loading";
        qrisMessage = "QRIS dalam proses";
      }
    } else {
      transaction.QRIS = qrisValue;
      qrisText = qrisValue;
      qrisMessage = "Scan QRIS di bawah untuk pembayaran cashless";
    }
    transaction.InDate = inDate;
    transaction.OutDate = outDate;
    transaction.LicensePlate = plateNumber;
    transaction.LprData = lprData;
    transaction.LicensePlateImage = lpImg;
    transaction.VehicleImage = vhImg;
    transaction.FaceImage = fcImg;
    transaction.Unlock();
  });
  if (!served) {
    log.Error("security try to set parking rate, but there is no vehicle detected");
    return base::Error("there is no vehicle detected");
  }
  const std::string duration = getDuration(log, inDate, outDate);

  // The payment screen gets its own task, so the prompt and the payment checker do not wait on the
  // display request.
  if (amount != 0) {
    tasks.spawn([this, passage, plateNumber, inDate, outDate, duration,
                 price = formatRupiah(parkingRate), fine = formatRupiah(fineRate), qrisText,
                 qrisMessage, total, transactionId] {
      tasks.spawn([=, this] {
        (void)ui->Payment("Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", plateNumber,
                          inDate, outDate, duration, price, fine, qrisText, qrisMessage, total);
      });
      // When the driver has asked for help with cash, the QRIS prompt stays silent.
      if (flag.GetAskHelpType() != "payment_cash") play(audio::prompt::kUseQris);
      StartXenditChecker(transactionId);
      // If the passage has moved on, the rate is not marked checked and the card reader is left as
      // it is.
      if (!passages.with(*passage, [this] {
            flag.SetAskHelpType("");
            flag.SetParkingRateChecked(true);
          }))
        return;
      // The reader is set to deduct with ParkingPaid cleared, so the next tap pays this amount.
      if (!gate.Get(&config::Gate::STIDisable)) {
        if (const auto card = sti.load()) {
          card->SetParkingPaid(false);
          card->SetState(std::string(payment::kStateDeduct));
        }
      }
    });
    (void)sleep(platform.timings.remotePaymentSettle);
    return base::Error();
  }

  // The free exit path marks the rate checked and reads the transaction once. It shows it as paid,
  // claims the gate out as a free exit and reports it to the backend.
  tasks.spawn([this, passage] {
    if (!passages.with(*passage, [this] { flag.SetParkingRateChecked(true); })) return;
    // All fields are copied under one lock, so the screen and the backend call use one consistent
    // set.
    transaction.Lock();
    const std::string price = formatRupiah(transaction.Price),
                      fine = formatRupiah(transaction.Fine),
                      total = formatRupiah(static_cast<std::int64_t>(transaction.Price) +
                                           transaction.Fine),
                      plate = transaction.LicensePlate, in = transaction.InDate,
                      out = transaction.OutDate, trxId = transaction.TransactionId,
                      cardType = transaction.CardType, cardNumber = transaction.CardNumber,
                      inDateLocal = transaction.InDateLocal;
    transaction.Unlock();
    (void)ui->Payment("Transaksi sudah dibayar", plate, in, out, getDuration(log, in, out), price,
                      fine, "unavailable", "QRIS Tidak tersedia", total);
    // A failed claim means another way out holds the gate out; nothing is sent.
    if (!passages.claimGateOut(*passage, Claimant::kFreeExit)) {
      log.Error("gate out has taken by another process");
      return;
    }
    const api::GateOutResult r = apiClient->GateOut(gate.Get(&config::Gate::GateID), trxId, "",
                                                    cardType, cardNumber, plate, inDateLocal, "");
    if (r.err) {
      // On a backend error the claim is given back, so the gate out is not left held by this path.
      passages.releaseGateOut(*passage, Claimant::kFreeExit);
      return;
    }
    passages.with(*passage, [&] {
      transaction.Lock();
      transaction.UpdateTransactionId(r.transactionId);
      transaction.Unlock();
    });
    (void)transactionSuccess(*passage, Claimant::kFreeExit);
  });
  return base::Error();
}

// Refused only while the entry is processing; every other state resets. The gate id is not read.
base::Error Controller::serverResetTransaction(const std::string& gateId) {
  (void)gateId;
  if (flag.GetGateInState() == State::Processing) {
    return base::Error("GateIn transaction in progress");
  }
  resetControl();
  if (loop1Occupied()) {
    // The vehicle still waiting is served again from the start.
    cycleMonitor->Start();
    generateTrackingCode();
    tasks.spawn([this] { checkLPR(); });
  }
  return base::Error();
}

}  // namespace control
