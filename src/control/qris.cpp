// QRIS payment at the exit: the payment screen with its code, fetching the code, and the checker
// that asks the backend whether the code was paid.
#include <chrono>
#include <string>

#include "backend/client.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "control/money_and_time.h"
#include "display/ui.h"

namespace control {

void Controller::showParkingRate(const std::string& parkingRateMessage) {
  transaction.Lock();
  const std::string inDate = transaction.InDate;
  const std::string outDate = transaction.OutDate;
  const std::int64_t price = transaction.Price;
  const std::int64_t fine = transaction.Fine;
  const std::string qris = transaction.QRIS;
  const std::string plate = transaction.LicensePlate;
  transaction.Unlock();
  const std::string duration = getDuration(log, inDate, outDate);
  const bool fetch = qris.empty();
  (void)ui->Payment(parkingRateMessage, plate, inDate, outDate, duration, formatRupiah(price),
                    formatRupiah(fine), fetch ? "loading" : qris,
                    fetch ? "QRIS dalam proses" : "Scan QRIS di bawah untuk pembayaran cashless",
                    formatRupiah(price + fine));
  if (fetch) startGenerateQRIS(false);
}

void Controller::generateQRIS(std::function<config::State()> gateOutState,
                              std::function<bool()> loop1State, bool eWalletState) {
  const std::string gateId = gate.Get(&config::Gate::GateID);
  // The code is fetched for the vehicle on the payment screen now; one fetched after it has gone
  // is nobody's, and never shown to the next vehicle.
  const PassageRef passage = passages.current();
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (gateOutState() != config::State::Ready) {
      log.Warn("generate QRIS stopped. gate out has taken by another process");
      return;
    }
    if (!loop1State()) {
      log.Warn("generate QRIS stopped. loop 1 is not active");
      return;
    }
    std::string trxId, outDate;
    auto served = [&](const std::function<void()>& fn) {
      if (passages.with(*passage, fn)) return true;
      log.Warn("generate QRIS stopped. the vehicle has gone");
      return false;
    };
    if (!served([&] {
          transaction.Lock();
          trxId = transaction.TransactionId;
          outDate = transaction.OutDate;
          transaction.Unlock();
        }))
      return;
    const auto qris = apiClient->GenerateQRIS(trxId, gateId, outDate);
    if (qris) {
      if (!served([&] {
            transaction.Lock();
            transaction.QRIS = *qris;
            transaction.Unlock();
            tempTransaction.Lock();
            tempTransaction.QRIS = *qris;
            tempTransaction.Unlock();
          }))
        return;
      showQris(*qris, "Scan QRIS di bawah untuk pembayaran cashless", eWalletState);
      return;
    }
    if (!sleep(platform.timings.qrisRetry)) return;
  }
  log.Error("failed generate QRIS for 5x attempts");
  showQris("unavailable", "QRIS Tidak tersedia", eWalletState);
}

void Controller::startGenerateQRIS(bool eWalletState) {
  // Started only once the screen with the placeholder is up: the display takes the fetched code
  // as an update of a payment screen and refuses it on any other screen, and a placeholder
  // shown after the code would replace it.
  tasks.spawn([this, eWalletState] {
    generateQRIS([this] { return flag.GetGateOutState(); }, [this] { return loop1Occupied(); },
                 eWalletState);
  });
}

void Controller::showQris(const std::string& payload, const std::string& qrisMessage,
                          bool eWalletState) {
  transaction.Lock();
  const std::string plate = transaction.LicensePlate;
  const std::string inDate = transaction.InDate;
  const std::string outDate = transaction.OutDate;
  const std::int64_t price = transaction.Price;
  const std::int64_t fine = transaction.Fine;
  const std::string eWalletType = transaction.EWalletType;
  const std::int64_t eWalletBalance = transaction.EWalletBalance;
  transaction.Unlock();
  const std::string duration = getDuration(log, inDate, outDate);
  if (eWalletState) {
    (void)ui->Payment(base::Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", eWalletType,
                                    formatRupiah(eWalletBalance)),
                      plate, inDate, outDate, duration, formatRupiah(price), formatRupiah(fine),
                      payload, qrisMessage, formatRupiah(price + fine));
  } else {
    (void)ui->ShowQRIS("Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", plate, inDate,
                       outDate, duration, formatRupiah(price), formatRupiah(fine), payload,
                       qrisMessage, formatRupiah(price + fine));
  }
}

void Controller::StartXenditChecker(const std::string& trxID) {
  auto cancel = std::make_shared<std::stop_source>();
  {
    // Stopping the old checker and taking the slot are one step: two checkers started together
    // must not both end up running.
    std::lock_guard lock(xenditCancelMu);
    if (xenditCheckerCancel) {
      log.Info("Stopping previous checker");
      xenditCheckerCancel->request_stop();
    }
    xenditCheckerCancel = cancel;
  }
  // A period of 0 or less (a missing or unreadable gate property) cannot drive a periodic check;
  // such a gate checks at the default period.
  const int seconds = gate.Get(&config::Gate::ManlessDelayCheckXendit);
  const base::Millis period =
      seconds > 0 ? base::Millis(std::chrono::seconds(seconds)) : platform.timings.qrisCheckDefault;
  // The barrier counts as let up for this vehicle only once it has moved since the checker
  // started: after start-up the position reads "opening" until the barrier's first cycle,
  // which would otherwise end the first vehicle's checker before its first question.
  const std::string startPosition = flag.GetGatePosition();
  tasks.spawn([this, cancel, period, trxID, startPosition](std::stop_token stop) {
    base::LinkedStop ended{stop, cancel->get_token()};
    base::Ticker ticker(period);
    // Ends this checker and frees its slot, unless a newer checker has taken the slot already.
    auto finish = [&] {
      cancel->request_stop();
      std::lock_guard lock(xenditCancelMu);
      if (xenditCheckerCancel == cancel) xenditCheckerCancel.reset();
    };
    for (;;) {
      if (!ticker.Wait(ended.get_token())) {
        log.Info("Xendit checker stopped");
        return;
      }
      const std::string position = flag.GetGatePosition();
      const bool paid = cardServiceParkingPaid();
      const bool barrierUp =
          position != startPosition && (position == "opening" || position == "opened");
      if (barrierUp || paid) {
        log.Infof("Stop checker, condition met: gate=%s, stiPaid=%v", position, paid);
        finish();
        return;
      }
      const api::XenditStatusResult r = apiClient->CheckXenditStatus(trxID);
      if (r.err) {
        log.Infof("Xendit check error: %v", r.err);
      } else if (r.code == 200) {
        log.Info("Xendit status PAID, stopping checker");
        finish();
        return;
      } else if (r.code == 404) {
        log.Info("Status PAID from Webhook, stopping checker");
        finish();
        return;
      }
    }
  });
}

}  // namespace control
