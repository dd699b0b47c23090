// The end of a passage: the barrier opened for a served vehicle, a free exit, and the reset of the
// gate once the vehicle has gone.
#include <string>

#include "audio/audio.h"
#include "backend/client.h"
#include "control/controller.h"
#include "control/money_and_time.h"
#include "display/ui.h"
#include "payment/payment.h"

namespace control {

void Controller::initFlag() {
  flag.SetParkingRateChecked(false);
  flag.SetTransactionStatus(false);
  flag.SetLPRCheckedStatus(false);
  flag.SetGatePosition("opening");
}

void Controller::resetControl() {
  if (ui) (void)ui->Standby();
  // The passage ends here: what its handlers learn from now on stays out of the next vehicle's
  // records. The card deduction's copy and the receipt's copy belong to the vehicle that has
  // gone: left behind, the next vehicle would be charged, shown or printed the last one's amount.
  passages.next([this] {
    transaction.Reset();
    tempTransaction.Reset();
    tempTransactionTicket.Reset();
    flag.Reset();
  });
  {
    std::lock_guard lock(xenditCancelMu);
    if (xenditCheckerCancel) {
      xenditCheckerCancel->request_stop();
      xenditCheckerCancel.reset();
    }
  }
  if (apiClient) apiClient->SetTrackingCode("");
  // Also when loop 1 is free: a vehicle that backed off has ended its cycle, and its watch must
  // not call an attendant for it later.
  if (cycleMonitor && cycleMonitor->IsRunning()) {
    cycleMonitor->Stop("reset");
    if (loop1Occupied()) log.Error("there is no cycle monitor running");
  }
  log.Info("reset control.");
  const config::Gate g = gate.Snapshot();
  if (g.Type == "out" && !g.STIDisable) {
    if (const auto card = sti.load()) {
      card->SetChecked(false);
      card->SetState(std::string(payment::kStateReadCard));
      card->SetParkingPaid(false);
      card->ForgetGateOutClaim();
      card->CancelDeductCorrection();
    }
  }
  log.Info("UI memory check");
  tasks.spawn([this] { restartUI(); });
}

bool Controller::transactionSuccess(Passage& p, Claimant who) {
  const config::Gate g = gate.Snapshot();
  const bool exit = g.Type == "out";
  if (exit) noteLetOut(p);
  bool openHere = false;
  const bool let = passages.complete(p, who, [&] {
    // During shutdown no task starts: a payment completed while the program winds down (a card
    // charge recorded before the clients go) still gets its barrier opened, or the vehicle,
    // whose gate out the backend has, would wait behind the barrier after the restart.
    openHere = !tasks.spawn([this] { openGate(); });
  });
  if (!let) {
    log.Errorf("passage %s has ended or was let through already; nothing is opened", p.key());
    return false;
  }
  if (openHere) openGate();
  cycleMonitor->Stop("finish");
  tracking.Lock();
  tracking.SetOrder(TRACKING_STEP_2);
  tracking.Description.clear();
  tracking.SendTracking();
  tracking.Unlock();

  tempTransaction.Lock();
  // Only a deduction marks the copy paid by card; a card that was only read has a card type too.
  const bool cardPaid =
      exit && !tempTransaction.CardType.empty() && tempTransaction.PaymentMethod == "Prepaid Card";
  const std::string cardBalance =
      cardPaid ? formatRupiah(tempTransaction.CardBalance) : std::string();
  config::Transaction paid;
  if (cardPaid) paid.Copy(tempTransaction);
  tempTransaction.Unlock();

  // The values shown come from the card deduction's record when there was one, otherwise from
  // the vehicle's transaction.
  config::Transaction shown;
  if (cardPaid) {
    log.Info("temp transaction success ", paid.TransactionId);
    tempTransactionTicket.Lock();
    tempTransactionTicket.Copy(paid);
    tempTransactionTicket.Unlock();
    shown.Copy(paid);
  } else {
    transaction.Lock();
    shown.Copy(transaction);
    transaction.Unlock();
    log.Info("transaction success ", shown.TransactionId);
  }
  const std::string duration = getDuration(log, shown.InDate, shown.OutDate);
  const std::string priceText = "Rp " + std::to_string(shown.Price);
  const std::string total = formatRupiah(static_cast<std::int64_t>(shown.Price) + shown.Fine);

  if (exit && !g.STIDisable) {
    // The next vehicle's card is read again from the start.
    tasks.spawn([this] {
      if (const auto card = sti.load()) {
        card->SetChecked(true);
        card->SetState(std::string(payment::kStateReadCard));
      }
    });
  }
  log.Info("transaction:  | " + shown.LicensePlate + " | " + shown.InDate + " | " + shown.OutDate +
           " | " + priceText);
  if (g.Type == "in") {
    (void)ui->GateIn("Selamat Datang", shown.MemberName, shown.LicensePlate, shown.InDate,
                     shown.LicensePlateImage, shown.VehicleImage, shown.FaceImage);
    play(audio::prompt::kWelcome);
  } else if (exit) {
    (void)ui->GateOut("Selamat Jalan", shown.MemberName, cardBalance, shown.LicensePlate,
                      shown.InDate, shown.OutDate, priceText, total, duration,
                      shown.LicensePlateImage, shown.VehicleImage, shown.FaceImage);
    play(audio::prompt::kGoodbye);
  }
  passages.with(p, [this] { tempTransaction.Reset(); });
  return true;
}

void Controller::isFreeParking(Passage& p, std::int64_t pr) {
  if (pr > 0) return;
  if (!passages.claimGateOut(p, Claimant::kFreeExit)) {
    log.Error("gate out has taken by another process");
    return;
  }
  transaction.Lock();
  const std::string trxId = transaction.TransactionId;
  const std::string plate = transaction.LicensePlate;
  const std::string inDate = transaction.InDateLocal;
  transaction.Unlock();
  const api::GateOutResult out =
      apiClient->GateOut(gate.Get(&config::Gate::GateID), trxId, "", "", "", plate, inDate, "");
  if (out.err) {
    gateOutErrorHandler(out.err);
    passages.releaseGateOut(p, Claimant::kFreeExit);
    return;
  }
  passages.with(p, [&] {
    transaction.Lock();
    transaction.UpdateTransactionId(out.transactionId);
    transaction.Unlock();
  });
  (void)transactionSuccess(p, Claimant::kFreeExit);
}

}  // namespace control
