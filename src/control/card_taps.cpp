// Prepaid cards: a card read at the exit asks for the rate, the next tap pays it; a card at the
// entry reader is a gate-in credential; the reader's own failure.
#include <chrono>
#include <string>

#include "audio/audio.h"
#include "backend/client.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "control/money_and_time.h"
#include "display/ui.h"
#include "icons/icons.h"
#include "maintenance/companion.h"
#include "payment/payment.h"
#include "records/records.h"

namespace control {
namespace {

using config::State;

}  // namespace

base::Result<std::uint32_t> Controller::GetTemporaryData() {
  auto valid = [](const config::Transaction& t) {
    return !t.TransactionId.empty() && !t.InDateLocal.empty() && !t.LicensePlate.empty() &&
           t.LprDetected && static_cast<std::int64_t>(t.Price) + t.Fine != 0;
  };
  // Both records, always in this order: the vehicle's transaction, then the deduction's copy.
  transaction.Lock();
  tempTransaction.Lock();
  const std::int64_t tempAmount =
      static_cast<std::int64_t>(tempTransaction.Price) + tempTransaction.Fine;
  const bool current = valid(transaction);
  const bool temp = valid(tempTransaction);
  std::optional<std::int64_t> amount;
  std::string line;
  std::string error;
  if (!loop1Occupied()) {
    error = "loop 1 no vehicle";
  } else if (!current && !temp) {
    line = "both transaction not valid";
    error = "temporary session is invalid";
  } else if (!current) {
    // The vehicle's own fee is what a card pays: a copy from before its rate changed (an
    // operator's free exit, say) is never charged instead.
    line = "there's no temporary session update. new transaction is invalid";
    error = "temporary session is invalid";
  } else if (transaction.Compare(&tempTransaction)) {
    amount = tempAmount;
  } else {
    line = "update temporary data";
    tempTransaction.Copy(transaction);
    amount = static_cast<std::int64_t>(tempTransaction.Price) + tempTransaction.Fine;
  }
  tempTransaction.Unlock();
  transaction.Unlock();
  if (!line.empty()) log.Info(line);
  if (!amount) return base::Fail(error);
  // A negative total (a faulty answer) would wrap to billions on the card.
  if (*amount <= 0 || *amount > kMaxCardAmount) {
    log.Errorf("invalid amount to deduct: %d", *amount);
    return base::Fail("invalid amount");
  }
  return static_cast<std::uint32_t>(*amount);
}

void Controller::setCardServiceState(const std::string& state) {
  if (const auto card = sti.load()) card->SetState(state);
}

bool Controller::cardServiceParkingPaid() {
  const auto card = sti.load();
  return card && card->GetParkingPaid();
}

void Controller::stiOut(const std::string& cardType, const std::string& cardNumber,
                        std::uint32_t balance) {
  if (!flag.GetEmoneyScannerState()) {
    log.Warn("STI out detected card, but STI is disabled");
    return;
  }
  const bool stiDisabled = gate.Get(&config::Gate::STIDisable);
  const PassageRef passage = passages.current();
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
  // A scanned ticket may be asking for the rate at this moment: the claim is what decides.
  if (flag.GetParkingRateChecked() || !flag.ClaimCheckParkingRateState()) {
    log.Error("pre-paid card detected, but has already checked parking rate");
    readAgain();
    return;
  }
  ResponseWatchdog watchdog = startResponseWatchdog();
  flag.SetParkingRateChecked(true);
  (void)ui->Wait(base::Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", plate, cardNumber), "");
  const api::ParkingRateResult r = apiClient->CheckParkingRates(
      gate.Get(&config::Gate::GateID), cardNumber, balance, plate, lprData, inDate);
  watchdog.Stop();
  log.Info("transaction id from check parking rate: ", r.trxId);
  if (!rateAnswerServed(*passage, r, &cardNumber)) return;
  if (r.err && !checkParkingRateErrorIdentification(r.err, r.lp, cardNumber)) {
    log.Error("check parking rate failed");
    if (!stiDisabled && card) {
      card->SetChecked(false);
      card->SetState(std::string(payment::kStateReadCard));
    }
    passages.with(*passage, [&] {
      flag.SetParkingRateChecked(false);
      flag.SetCheckParkingRateState(State::Ready);
    });
    return;
  }
  const CardRead read{cardType, cardNumber, balance};
  if (const auto view = storeParkingRate(*passage, r, cardNumber, &read))
    continueWithRate(*passage, r, *view);
}

void Controller::stiDeductHandler(const std::string& cardType, const std::string& cardNumber,
                                  std::uint32_t cardBal, const std::string& settlement,
                                  const base::Error& err) {
  if (!flag.GetEmoneyScannerState()) {
    log.Warn("STI deduct handler called, but STI is disabled");
    return;
  }
  if (!err) {
    // A charge goes to stiChargeHandler with the deduction's own context; nothing else can say
    // which vehicle it paid for.
    log.Errorf("%s %s charged (balance left Rp %d, record %s) without its deduction's context",
               cardType, cardNumber, cardBal, settlement);
    return;
  }
  tempTransaction.Lock();
  const std::string plate = tempTransaction.LicensePlate, inDate = tempTransaction.InDate,
                    outDate = tempTransaction.OutDate, tempQris = tempTransaction.QRIS;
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

  const std::string code = err.text();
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
  } else if (code == "011001" || code == "011003" || code == "read timeout" ||
             code == payment::kDeductNotNoted) {
    (void)ui->Alert("Silahkan melakukan pembayaran menggunakan QRIS", "911",
                    icons::PembayaranQRIS());
    if (!sleep(platform.timings.cardAlertPause)) return;
    payment("Silahkan melakukan pembayaran menggunakan QRIS", false);
  } else if (code == "011005" || code == "011006" || code == "011010") {
    (void)ui->Alert("Mohon tap kembali kartu sebelumnya", code, icons::TapKartuKembali());
  } else if (code == payment::kDeductUnresolved) {
    // The card may have been charged: the driver keeps to this card (the reader's own code for
    // "the card of the previous transaction") while the service settles it with the reader,
    // and is not sent to pay a second time by QRIS.
    (void)ui->Alert("Mohon tap kembali kartu sebelumnya", "011006", icons::TapKartuKembali());
  } else {
    play(audio::prompt::kTapCardAgain);
  }
}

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
  const PassageRef passage = passages.current();
  if (!flag.ClaimGateInState()) {
    log.Error("gate in process is taken by another process");
    return;
  }
  (void)ui->Wait("Proses transaksi", "");
  gateInWithCredential(*passage, "paymentcard", cardNumber);
}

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
