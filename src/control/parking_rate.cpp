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

Controller::RateView Controller::storeParkingRate(const api::ParkingRateResult& r,
                                                  const std::string& ticketId,
                                                  const CardRead* card) {
  RateView v;
  v.inDate = api::FormatTimeText(r.ti, true);
  v.outDate = api::FormatTimeText(r.to, true);
  v.duration = getDuration(log, v.inDate, v.outDate);
  v.price = formatRupiah(r.pr);
  v.fine = formatRupiah(r.fine);
  v.total = formatRupiah(r.pr + r.fine);
  transaction.Lock();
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
  transaction.Price = static_cast<int>(r.pr);
  transaction.Fine = static_cast<int>(r.fine);
  transaction.UpdateTransactionId(r.trxId);
  transaction.QRIS = r.qris;
  transaction.LicensePlateImage = r.lpImage;
  transaction.VehicleImage = r.vehicleImage;
  transaction.FaceImage = r.faceImage;
  transaction.EWalletBalance = static_cast<int>(r.eWalletBalance);
  transaction.MemberName = r.nameMember;
  transaction.EWalletType = r.eWalletType;
  transaction.Unlock();
  return v;
}

void Controller::showRateToPay(const api::ParkingRateResult& r, const RateView& v) {
  const bool fetch = r.qris.empty();
  (void)ui->Payment("Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", r.lp, v.inDate,
                    v.outDate, v.duration, v.price, v.fine, fetch ? "loading" : r.qris,
                    fetch ? "QRIS dalam proses" : "Scan QRIS di bawah untuk pembayaran cashless",
                    v.total);
  if (fetch) startGenerateQRIS(false);
}

void Controller::continueWithRate(const api::ParkingRateResult& r, const RateView& v) {
  if (r.err) {
    log.Error("Check parking rate failed");
    checkParkingRateErrorHandler(r.err);
    return;
  }
  if (letOutChargedExit(r.trxId)) return;
  if (r.pr + r.fine == 0) {
    isFreeParking(r.pr + r.fine);
    return;
  }
  showRateToPay(r, v);
  tasks.spawn([this, trxId = r.trxId] { StartXenditChecker(trxId); });
  if (!gate.Get(&config::Gate::STIDisable)) setCardServiceState(std::string(payment::kStateDeduct));
}

}  // namespace control
