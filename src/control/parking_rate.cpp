// The exit's parking rate, shared by card taps and scanned tickets: storing the backend's answer,
// the payment screen, and what follows a rate check.
#include <string>

#include "backend/client.h"
#include "control/controller.h"
#include "control/money_and_time.h"
#include "display/ui.h"
#include "payment/payment.h"

namespace control {
namespace {

using config::State;

}  // namespace

// The display texts are built before any lock is taken. The in and out texts are formatted and
// then parsed again by getDuration, and the total shows pr + fine. The transaction is written only
// if p is still the current passage; otherwise this returns nullopt and the caller must not show
// the view.
std::optional<Controller::RateView> Controller::storeParkingRate(Passage& p,
                                                                 const api::ParkingRateResult& r,
                                                                 const std::string& ticketId,
                                                                 const CardRead* card) {
  RateView v;
  v.inDate = api::FormatTimeText(r.ti, true);
  v.outDate = api::FormatTimeText(r.to, true);
  v.duration = getDuration(log, v.inDate, v.outDate);
  v.price = formatRupiah(r.pr);
  v.fine = formatRupiah(r.fine);
  v.total = formatRupiah(r.pr + r.fine);
  // The rate flag and the transaction fields are set under the passages lock, so a switch to the
  // next vehicle cannot fall between them.
  const bool served = passages.with(p, [&] {
    flag.SetCheckParkingRateState(State::Done);
    transaction.Lock();
    // A card tap records the card's number, type and balance and keeps the arrival plate. A ticket
    // takes the backend's plate only when it is non-empty and differs.
    if (card != nullptr) {
      transaction.CardNumber = card->number;
      transaction.CardType = card->type;
      transaction.CardBalance = card->balance;
    } else if (!r.lp.empty() && r.lp != transaction.LicensePlate) {
      // The backend's plate replaces the one recognised at arrival.
      transaction.LicensePlate = r.lp;
    }
    transaction.TicketId = ticketId;
    transaction.InDate = v.inDate;
    transaction.OutDate = v.outDate;
    // Kept whole: the amount a card is charged is the amount the screen shows.
    transaction.Price = r.pr;
    transaction.Fine = r.fine;
    transaction.UpdateTransactionId(r.trxId);
    transaction.QRIS = r.qris;
    transaction.LicensePlateImage = r.lpImage;
    transaction.VehicleImage = r.vehicleImage;
    transaction.FaceImage = r.faceImage;
    // The e-wallet balance is narrowed to int here.
    transaction.EWalletBalance = static_cast<int>(r.eWalletBalance);
    transaction.MemberName = r.nameMember;
    transaction.EWalletType = r.eWalletType;
    transaction.Unlock();
  });
  if (!served) return std::nullopt;
  return v;
}

bool Controller::rateAnswerServed(Passage& p, const api::ParkingRateResult& r,
                                  const std::string* ticketId) {
  // Nothing is written when the answer has no trxId, yet the result is still true as long as p is
  // current. A passage that has moved on yields false and a log line.
  const bool served = passages.with(p, [&] {
    if (r.trxId.empty()) return;
    transaction.Lock();
    if (ticketId != nullptr) transaction.TicketId = *ticketId;
    transaction.TransactionId = r.trxId;
    transaction.Unlock();
  });
  if (!served)
    log.Errorf("the vehicle went while its parking rate was asked; the answer for %s is dropped",
               r.trxId);
  return served;
}

void Controller::showRateToPay(const api::ParkingRateResult& r, const RateView& v) {
  // Without a QRIS code from the rate answer, the screen shows a loading placeholder and
  // generation is started. Otherwise the code is shown at once.
  const bool fetch = r.qris.empty();
  (void)ui->Payment("Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", r.lp, v.inDate,
                    v.outDate, v.duration, v.price, v.fine, fetch ? "loading" : r.qris,
                    fetch ? "QRIS dalam proses" : "Scan QRIS di bawah untuk pembayaran cashless",
                    v.total);
  if (fetch) startGenerateQRIS(false);
}

// The order matters. An error goes to its handler first. letOutChargedExit may end the passage for
// an already charged transaction. A zero sum goes to free parking. Only then are the payment
// screen, the payment checker and the card deduction started.
void Controller::continueWithRate(Passage& p, const api::ParkingRateResult& r, const RateView& v) {
  if (r.err) {
    log.Error("Check parking rate failed");
    checkParkingRateErrorHandler(p, r.err);
    return;
  }
  if (letOutChargedExit(p, r.trxId)) return;
  if (r.pr + r.fine == 0) {
    isFreeParking(p, r.pr + r.fine);
    return;
  }
  showRateToPay(r, v);
  // trxId is copied into the task, so the checker does not depend on r outliving this call.
  tasks.spawn([this, trxId = r.trxId] { StartXenditChecker(trxId); });
  if (!gate.Get(&config::Gate::STIDisable)) setCardServiceState(std::string(payment::kStateDeduct));
}

}  // namespace control
