// The exit's payment flow that card taps and scanned tickets share: the backend's waiting hint,
// storing a parking rate, and the payment screen.
#include "payment/payment.h"

#include <string>

#include "api/client.h"
#include "api/ui.h"
#include "audio/audio.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "control/service2.h"
#include "control/utils.h"
#include "icons/icons.h"
#include "records/records.h"

namespace control {

// Spawns a task that shows the help hint once per period, for as long as the backend's answer is
// awaited. Sleeping comes before each alert, so with a time-out of 10 the first hint appears at 10
// s, then 20 s, and so on. The loop ends when SleepFor reports a stop, either from the task set's
// own token or from `done`, which the returned handle keeps.
Controller::ResponseWatchdog Controller::startResponseWatchdog() {
  auto done = std::make_shared<std::stop_source>();
  // A time-out of 0 or less would repeat the hint without pause; such a gate hints at the
  // backend client's fallback limit.
  const std::chrono::seconds period(serverTimeoutTime > 0 ? serverTimeoutTime : 30);
  tasks.spawn([this, done, period](std::stop_token stop) {
    // Joins both stops, so the hint ends either when the caller is done or when the task set is
    // stopped.
    base::LinkedStop ended{stop, done->get_token()};
    while (base::SleepFor(ended.get_token(), period)) {
      (void)ui->Alert("Silakan tekan tombol bantuan untuk memanggil petugas", "911",
                      icons::TekanTombolBantuan());
    }
  });
  return ResponseWatchdog(std::move(done));
}

// Copies the arrival data under the records' lock and calls the backend without holding it. On an
// error, gate-in goes back to Ready so a later card or ticket can try again. `sentLine` is logged
// after the call whether or not it failed.
void Controller::gateInWithCredential(const std::string& credentialsType,
                                      const std::string& credential, std::string_view sentLine) {
  transaction.Lock();
  const std::string lprData = transaction.LprData, trxId = transaction.TransactionId,
                    plate = transaction.LicensePlate, inDate = transaction.InDateLocal;
  transaction.Unlock();
  const config::Gate g = gate.Snapshot();
  const api::GateInResult in = apiClient->GateIn(g.GateID, credentialsType, credential,
                                                 g.VehicleType, lprData, trxId, plate, inDate);
  if (!sentLine.empty()) log.Info(sentLine);
  if (in.err) {
    gateInErrorHandler(in.err);
    flag.SetGateInState(config::State::Ready);
    return;
  }
  storeGateIn(in);
  finishGateIn();
}

// When the settle wait is cut short, the gate-in step is not set to Done.
void Controller::finishGateIn() {
  transactionSuccess();
  if (!sleep(platform.timings.gateInSettle)) return;
  flag.SetGateInState(config::State::Done);
}

// The backend's plate and images overwrite the ones recorded at arrival.
void Controller::storeGateIn(const api::GateInResult& in) {
  transaction.Lock();
  transaction.TicketId = in.ticketId;
  transaction.LicensePlateImage = in.lpImage;
  transaction.VehicleImage = in.vhImage;
  transaction.FaceImage = in.fcImage;
  transaction.LicensePlate = in.plateNumber;
  transaction.MemberName = in.nameMember;
  transaction.Unlock();
}

// Formats the display strings from the backend's rate and writes the whole stay into the records
// under one lock. The total is summed before formatting: pr 5000 and fine 2000 give
// formatRupiah(7000). Price, fine and e-wallet balance are narrowed to int. A card's number, type
// and balance are stored only when `card` is given, and in that case the recognised plate is kept.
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
  transaction.TransactionId = r.trxId;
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

// Without a QRIS code from the rate answer, the screen shows the "loading" placeholder and a fetch
// is started after it.
void Controller::showRateToPay(const api::ParkingRateResult& r, const RateView& v) {
  const bool fetch = r.qris.empty();
  (void)ui->Payment("Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", r.lp, v.inDate,
                    v.outDate, v.duration, v.price, v.fine, fetch ? "loading" : r.qris,
                    fetch ? "QRIS dalam proses" : "Scan QRIS di bawah untuk pembayaran cashless",
                    v.total);
  if (fetch) startGenerateQRIS(false);
}

void Controller::startGenerateQRIS(bool eWalletState) {
  // Started only once the screen with the placeholder is up: the display takes the fetched code
  // as an update of a payment screen and refuses it on any other screen, and a placeholder
  // shown after the code would replace it.
  tasks.spawn([this, eWalletState] {
    // The gate-out state and loop occupancy are passed as getters, so generateQRIS reads them live
    // rather than as they stood when it started.
    generateQRIS([this] { return flag.GetGateOutState(); }, [this] { return loop1Occupied(); },
                 eWalletState);
  });
}

}  // namespace control

namespace control {
namespace {

using config::State;

}  // namespace

// An error goes to the rate error handler, and a zero total goes to the free-parking path.
// Otherwise the payment screen goes up first. Then the payment checker is started for the rate's
// transaction id, copied into the task. Finally, unless the card reader is disabled for this gate,
// the card service is switched to deducting.
void Controller::continueWithRate(const api::ParkingRateResult& r, const RateView& v) {
  if (r.err) {
    log.Error("Check parking rate failed");
    checkParkingRateErrorHandler(r.err);
    return;
  }
  if (r.pr + r.fine == 0) {
    isFreeParking(r.pr + r.fine);
    return;
  }
  showRateToPay(r, v);
  tasks.spawn([this, trxId = r.trxId] { StartXenditChecker(trxId); });
  if (!gate.Get(&config::Gate::STIDisable)) setCardServiceState(std::string(payment::kStateDeduct));
}

// Does nothing when no card service is loaded.
void Controller::setCardServiceState(const std::string& state) {
  if (const auto card = sti.load()) card->SetState(state);
}

// False when no card service is loaded.
bool Controller::cardServiceParkingPaid() {
  const auto card = sti.load();
  return card && card->GetParkingPaid();
}

// An exit card read starts the rate check. It runs only when the scanner is enabled, a plate was
// recognised and no rate has been checked in this stay. Otherwise the reader is told to read the
// card again.
void Controller::stiOut(const std::string& cardType, const std::string& cardNumber,
                        std::uint32_t balance) {
  if (!flag.GetEmoneyScannerState()) {
    log.Warn("STI out detected card, but STI is disabled");
    return;
  }
  const bool stiDisabled = gate.Get(&config::Gate::STIDisable);
  transaction.Lock();
  const std::string inDate = transaction.InDateLocal, lprData = transaction.LprData,
                    plate = transaction.LicensePlate;
  const bool detected = transaction.LprDetected;
  transaction.Unlock();
  // Read the card again on a later pass.
  const auto card = sti.load();
  auto readAgain = [&] {
    if (!stiDisabled && card) card->SetChecked(false);
  };
  if (!detected) {
    log.Error("pre-paid card detected, but LPR not detected");
    readAgain();
    return;
  }
  if (flag.GetParkingRateChecked()) {
    log.Error("pre-paid card detected, but has already checked parking rate");
    readAgain();
    return;
  }
  // The rate-checked flag is set before the call, so a second card read while the backend answers
  // is refused.
  ResponseWatchdog watchdog = startResponseWatchdog();
  flag.SetParkingRateChecked(true);
  flag.SetCheckParkingRateState(State::Processing);
  (void)ui->Wait(base::Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", plate, cardNumber), "");
  const api::ParkingRateResult r = apiClient->CheckParkingRates(
      gate.Get(&config::Gate::GateID), cardNumber, balance, plate, lprData, inDate);
  watchdog.Stop();
  log.Info("transaction id from check parking rate: ", r.trxId);
  // The id is stored even when the answer carries an error, so the error handlers see it.
  if (!r.trxId.empty()) {
    transaction.Lock();
    transaction.TicketId = cardNumber;
    transaction.TransactionId = r.trxId;
    transaction.Unlock();
  }
  // An error that checkParkingRateErrorIdentification accepts falls through to continueWithRate,
  // which passes it to checkParkingRateErrorHandler. A refused one resets the reader and both
  // flags so that a new tap starts over.
  if (r.err && !checkParkingRateErrorIdentification(r.err, r.lp, cardNumber)) {
    log.Error("check parking rate failed");
    if (!stiDisabled && card) {
      card->SetChecked(false);
      card->SetState(std::string(payment::kStateReadCard));
    }
    flag.SetParkingRateChecked(false);
    flag.SetCheckParkingRateState(State::Ready);
    return;
  }
  flag.SetCheckParkingRateState(State::Done);
  // `read` lives on this stack; storeParkingRate only copies from it before returning.
  const CardRead read{cardType, cardNumber, balance};
  continueWithRate(r, storeParkingRate(r, cardNumber, &read));
}

// Handles the card service's deduction result using the stay's snapshot in tempTransaction. Errors
// only change the screen or play a prompt. A successful charge is first written to the settlement
// file, then gate-out is claimed, and then the exit is recorded and sent to the backend.
void Controller::stiDeductHandler(const std::string& cardType, const std::string& cardNumber,
                                  std::uint32_t cardBal, const std::string& settlement,
                                  const base::Error& err) {
  if (!flag.GetEmoneyScannerState()) {
    log.Warn("STI deduct handler called, but STI is disabled");
    return;
  }
  tempTransaction.Lock();
  const std::string inDateLocal = tempTransaction.InDateLocal, plate = tempTransaction.LicensePlate,
                    inDate = tempTransaction.InDate, outDate = tempTransaction.OutDate,
                    tempQris = tempTransaction.QRIS, trxId = tempTransaction.TransactionId,
                    ticketId = tempTransaction.TicketId;
  const std::int64_t price = tempTransaction.Price, fine = tempTransaction.Fine;
  tempTransaction.Unlock();
  const std::string duration = getDuration(log, inDate, outDate);
  transaction.Lock();
  const std::string currentQris = transaction.QRIS;
  const std::int64_t currentBalance = transaction.CardBalance;
  transaction.Unlock();
  log.Infof("temp QRIS: %s", tempQris);
  log.Infof("transaction QRIS: %s", currentQris);
  // The QRIS code is looked up when a payment screen goes up, so that one fetched meanwhile
  // (the low-balance alert stays a while first) is shown. A missing one is fetched only for a
  // payment screen: this handler also runs for every pass that finds no card on the reader,
  // and fetching on each of them would ask the backend without end while it cannot make one.
  auto payment = [&](const std::string& message, bool alwaysScanMessage) {
    tempTransaction.Lock();
    const std::string qris = tempTransaction.QRIS;
    tempTransaction.Unlock();
    const std::string scan = "Scan QRIS di bawah untuk pembayaran cashless";
    (void)ui->Payment(message, plate, inDate, outDate, duration, formatRupiah(price),
                      formatRupiah(fine), qris.empty() ? "loading" : qris,
                      qris.empty() && !alwaysScanMessage ? "QRIS dalam proses" : scan,
                      formatRupiah(price + fine));
    if (qris.empty()) startGenerateQRIS(false);
  };

  if (err) {
    const std::string code = err.text();
    // These codes mean no card, or a read that gives nothing to show: the screen stays as it is.
    if (code == "no-card" || code == "011007" || code == "011008" || code == "011009") {
      return;
    }
    if (code == "011002") {
      payment("Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", true);
      play(audio::prompt::kTapCardAgain);
    } else if (code == "011004") {
      play(audio::prompt::kBalanceTooLow);
      (void)ui->Alert("Saldo Anda tidak cukup", "612", icons::SaldoTidakCukup());
      if (!sleep(platform.timings.cardAlertPause)) return;
      payment(base::Sprintf(
                  "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s",
                  formatRupiah(currentBalance)),
              false);
    } else if (code == "011001" || code == "011003" || code == "read timeout") {
      (void)ui->Alert("Silahkan melakukan pembayaran menggunakan QRIS", "911",
                      icons::PembayaranQRIS());
      if (!sleep(platform.timings.cardAlertPause)) return;
      payment("Silahkan melakukan pembayaran menggunakan QRIS", false);
    } else if (code == "011005" || code == "011006" || code == "011010") {
      (void)ui->Alert("Mohon tap kembali kartu sebelumnya", code, icons::TapKartuKembali());
    } else {
      play(audio::prompt::kTapCardAgain);
    }
    return;
  }

  // The charged card is kept with the stay's snapshot, not in the served transaction.
  tempTransaction.Lock();
  tempTransaction.CardType = cardType;
  tempTransaction.CardNumber = cardNumber;
  tempTransaction.CardBalance = cardBal;
  tempTransaction.Unlock();

  const config::Gate g = gate.Snapshot();
  const std::string file = records::SettlementFileName(g.GateID, std::chrono::system_clock::now());
  // Raw digits, not formatted: price 5000 and fine 2000 give "7000".
  const std::string total = std::to_string(price + fine);
  // The settlement line is saved before the gate-out claim, so a charge is recorded even when
  // another path has taken gate-out.
  if (auto saveErr = records::SaveSettlementData(
          std::string(records::kSettlementFolder), file,
          {trxId, ticketId, outDate, cardType, cardNumber, std::to_string(price),
           std::to_string(fine), total, settlement, file},
          log)) {
    log.Errorf("Failed to save settlement data: %s", saveErr.text());
  }

  // Only a Ready step is taken: another path that has set Processing or Done keeps the exit.
  if (flag.GetGateOutState() != State::Ready) {
    log.Error("gate out has taken by another process");
    return;
  }
  flag.SetGateOutState(State::Processing);
  log.Info("transaction ID: ", trxId);
  log.Info("card type: ", cardType);
  log.Info("card number: ", cardNumber);
  log.Info("plate number: ", plate);
  log.Info("settlement: ", settlement);
  (void)ui->Wait("Proses transaksi", "");

  ResponseWatchdog watchdog = startResponseWatchdog();
  // The card has been charged: the gate-out record is on disk before the backend hears of it,
  // and stays there unless the backend confirms.
  if (service2) {
    // The CSV service is marked busy across the write, send and remove, and set back to idle
    // afterwards.
    service2->CsvStateWait(tasks.get_token());
    (void)service2->SetGetCsvState("busy");
  }
  // False when there is no CSV service or WriteData reports an error; it then blocks the removal
  // below.
  bool recorded = false;
  if (logCSVService) {
    recorded = !logCSVService->WriteData({g.GateID, trxId, settlement, cardType, cardNumber, plate,
                                          inDateLocal, "", std::to_string(price),
                                          std::to_string(fine), total});
  }
  const api::GateOutResult out =
      apiClient->GateOut(g.GateID, trxId, settlement, cardType, cardNumber, plate, inDateLocal, "");
  // Only this exit's own record goes: when it could not be written, the last record in the file
  // is an older exit that the backend has still not confirmed.
  if (!out.err && recorded) (void)logCSVService->RemoveLastData();
  if (service2) (void)service2->SetGetCsvState("idle");
  watchdog.Stop();

  (void)ui->Alert("Transaksi berhasil", "", icons::TransaksiBerhasil());
  // The success alert, the backend's id and the Done step follow the backend's answer even when it
  // carried an error. An unconfirmed exit is then represented only by the record left on disk.
  tempTransaction.Lock();
  tempTransaction.TransactionId = out.transactionId;
  tempTransaction.PaymentMethod = "Prepaid Card";
  tempTransaction.Unlock();
  transaction.Lock();
  transaction.TransactionId = out.transactionId;
  transaction.PaymentMethod = "Prepaid Card";
  transaction.Unlock();
  transactionSuccess();
  flag.SetGateOutState(State::Done);
}

// An entry card is accepted only when the NFC scanner is enabled, no transaction exists yet and
// gate-in is Ready. It claims Processing before the backend call.
void Controller::stiIn(const std::string& cardType, const std::string& cardNumber,
                       std::uint32_t balance) {
  if (!flag.GetNFCScannerState()) {
    log.Warn("NFC detected card, but NFC is disabled");
    return;
  }
  log.Infof("detected card type: %s | number: %s | balance: Rp %d \n", cardType, cardNumber,
            balance);
  if (flag.GetTransactionStatus()) {
    log.Error("detected card number, but transaction already created");
    return;
  }
  if (flag.GetGateInState() != State::Ready) {
    log.Error("gate in process is taken by another process");
    return;
  }
  flag.SetGateInState(State::Processing);
  (void)ui->Wait("Proses transaksi", "");
  gateInWithCredential("paymentcard", cardNumber);
}

// When askHelpForDevice returns false, the handler returns and the process keeps running;
// otherwise the disconnect alert is shown and the process exits with status 1.
void Controller::paymentSerialErrorHandler(const base::Error& err) {
  (void)ui->Indicator(true, true, true, true, true, false, true, true, true, true);
  log.Errorf("Payment read serial error: %v", err);
  if (!askHelpForDevice("emergency_emoneyscannerdisconnected",
                        "Emoney scanner tidak terhubung pada %s %s", HelpSubject{}))
    return;
  (void)ui->Alert("Emoney scanner tidak terhubung", "717", icons::ScannerTidakTerhubung());
  exitProcess(1);
}

}  // namespace control
