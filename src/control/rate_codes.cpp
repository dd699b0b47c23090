// What the gate shows, says and does for each refusal code of the parking-rate check, and a
// failed gate out.
#include <string>

#include "audio/audio.h"
#include "backend/client.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "control/money_and_time.h"
#include "display/ui.h"
#include "icons/icons.h"

namespace control {
namespace {

using config::State;

}  // namespace

// Returns whether the caller goes on with the rate. ticketID is not used.
bool Controller::checkParkingRateErrorIdentification(const base::Error& err,
                                                     const std::string& licensePlate,
                                                     const std::string& ticketID) {
  (void)ticketID;
  log.Infof("plate number gate in: %s", licensePlate);
  const std::string code = err.text();
  // Any text that is not exactly three characters, such as a transport error, returns false
  // without recording or showing anything.
  if (code.size() != 3) return false;
  const std::string notFound =
      "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat "
      "masuk\n" +
      licensePlate;
  const std::string noPlate =
      "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas";
  // recorded: the code is kept in the flags. message: the alert text. proceed: what the method
  // returns.
  struct Row {
    const char* code;
    bool recorded;
    std::string message;  // empty: no alert
    std::string icon;
    bool proceed;
  };
  // A code missing from the table returns false and records nothing. "413" is refused silently and
  // not recorded. The four codes that proceed are handled by checkParkingRateErrorHandler.
  const Row rows[] = {
      {"114", false,
       "Plat nomor kendaraan Anda tidak sesuai dengan QR Code\nSilakan tekan tombol bantuan untuk "
       "memanggil petugas",
       icons::LPRTidakTerdeteksi(), false},
      {"311", true, noPlate, icons::LPRTidakTerdeteksi(), false},
      {"312", true,
       "Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas",
       icons::LPRTidakTerdeteksi(), false},
      {"313", true,
       "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas",
       icons::LPRTidakTerdeteksi(), false},
      {"400", true, notFound, icons::TransaksiTidakDitemukan(), false},
      {"411", true, notFound, icons::TransaksiTidakDitemukan(), false},
      {"412", true, notFound, icons::TiketKartuSudahDigunakan(), false},
      {"413", false, "", "", false},
      {"415", true, notFound, icons::TiketKartuSudahDigunakan(), false},
      {"421", true, "Kode QOV tidak valid!", icons::TiketKartuSudahDigunakan(), false},
      {"422", true, "Kode QOV sudah tidak aktif atau sudah digunakan!",
       icons::TiketKartuSudahDigunakan(), false},
      {"423", true, "Kode QOV sudah kedaluwarsa (Expired)!", icons::TiketKartuSudahDigunakan(),
       false},
      {"424", true, "", "", true},
      {"611", true, "", "", true},
      {"612", true, "", "", true},
      {"615", true, "", "", true},
  };
  for (const Row& row : rows) {
    if (code != row.code) continue;
    // stoi cannot fail here, since the code equals a table entry made of digits.
    if (row.recorded) flag.SetCheckParkingRateErrorCode(std::stoi(code));
    if (!row.message.empty()) (void)ui->Alert(row.message, code, row.icon);
    return row.proceed;
  }
  return false;
}

void Controller::checkParkingRateErrorHandler(Passage& p, const base::Error& err) {
  // "424" ends as a success. "612" and "615" show the payment screen. "611" means the backend
  // already has the payment. Any other code does nothing here.
  const std::string code = err.text();
  if (code == "424") {
    (void)transactionSuccess(p);
    return;
  }
  if (code == "612" || code == "615") {
    // "615" reports the e-wallet's balance and "612" the card's. The flag also reaches the QRIS
    // fetch, which keeps the e-wallet message when it shows the code.
    const bool eWallet = code == "615";
    play(audio::prompt::kBalanceTooLow);
    transaction.Lock();
    const std::string plate = transaction.LicensePlate, inDate = transaction.InDate,
                      outDate = transaction.OutDate, qris = transaction.QRIS,
                      eWalletType = transaction.EWalletType;
    const std::int64_t price = transaction.Price, fine = transaction.Fine,
                       cardBalance = transaction.CardBalance,
                       eWalletBalance = transaction.EWalletBalance;
    transaction.Unlock();
    const bool fetch = qris.empty();
    const std::string message =
        eWallet
            ? base::Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", eWalletType,
                            formatRupiah(eWalletBalance))
            : base::Sprintf(
                  "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s",
                  formatRupiah(cardBalance));
    (void)ui->Payment(message, plate, inDate, outDate, getDuration(log, inDate, outDate),
                      formatRupiah(price), formatRupiah(fine), fetch ? "loading" : qris,
                      fetch ? "QRIS dalam proses" : "Scan QRIS di bawah untuk pembayaran cashless",
                      formatRupiah(price + fine));
    if (fetch) startGenerateQRIS(eWallet);
    // Unless the card service is disabled, it is set to deduct, so a card tap can pay the
    // shortfall.
    if (!gate.Get(&config::Gate::STIDisable)) setCardServiceState("deduct");
    return;
  }
  if (code != "611") return;

  // The backend has the payment already: show the amount while the gate out goes through.
  transaction.Lock();
  const std::string trxId = transaction.TransactionId, cardType = transaction.CardType,
                    cardNumber = transaction.CardNumber, plate = transaction.LicensePlate,
                    inDateLocal = transaction.InDateLocal, inDate = transaction.InDate,
                    outDate = transaction.OutDate, qris = transaction.QRIS;
  const std::int64_t price = transaction.Price, fine = transaction.Fine;
  transaction.Unlock();
  const std::string duration = getDuration(log, inDate, outDate);
  log.Infof("Parking price: %s", formatRupiah(price));
  // The screen offers the payment should the gate out fail: with the vehicle's QRIS code, or the
  // placeholder until one is fetched.
  tasks.spawn([this, plate, inDate, outDate, duration, price, fine, qris] {
    (void)ui->Payment(
        "Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran", plate, inDate, outDate, duration,
        formatRupiah(price), formatRupiah(fine), qris.empty() ? "loading" : qris,
        qris.empty() ? "QRIS dalam proses" : "Scan QRIS di bawah untuk pembayaran cashless",
        formatRupiah(price + fine));
  });
  // The checker runs on its own task. Starting it stops any checker still running for an earlier
  // transaction.
  tasks.spawn([this, trxId] { StartXenditChecker(trxId); });
  // Only one gate out per vehicle. If another path holds it, the payment screen and the checker
  // stay up for that path.
  if (!passages.claimGateOut(p, Claimant::kSettled)) {
    log.Info("gate out has taken by another process");
    return;
  }
  const api::GateOutResult out = apiClient->GateOut(gate.Get(&config::Gate::GateID), trxId, "",
                                                    cardType, cardNumber, plate, inDateLocal, "");
  if (out.err) {
    // The handler does nothing with the error; only the claim release and the payment fallbacks
    // below act on it.
    gateOutErrorHandler(out.err);
    passages.releaseGateOut(p, Claimant::kSettled);
    // The driver can still pay: a card tap is charged, and the QRIS code is fetched when the
    // vehicle has none yet.
    if (qris.empty()) startGenerateQRIS(false);
    if (!gate.Get(&config::Gate::STIDisable)) setCardServiceState("deduct");
    return;
  }
  // The backend's transaction id is kept only if the vehicle is still the one served.
  passages.with(p, [&] {
    transaction.Lock();
    transaction.UpdateTransactionId(out.transactionId);
    transaction.Unlock();
  });
  (void)transactionSuccess(p, Claimant::kSettled);
}

void Controller::gateOutErrorHandler(const base::Error&) {}

}  // namespace control
