/*
 * Prints entry tickets and exit receipts on a USB ESC/POS printer. Vendor and product ids are
 * process-wide atomics that each printout reads when it starts. The USB access object is created
 * through libusb on first use unless SetUsb has supplied one. PrinterMutex serialises
 * CheckConnection and every printout, while UsbMutex guards only the holder. A PrintJob lets a
 * caller cancel a printout until sending begins: Finish calls Start just before sending, and after
 * that Cancel refuses.
 */
#include "printer/printer.h"

#include <atomic>
#include <mutex>

#include "config/global.h"
#include "escpos/escpos.h"
#include "logger/sync.h"

namespace printer {
namespace {

// Every printout: configuration 1, interface 0, alternate setting 0.
constexpr int kConfiguration = 1;
constexpr int kInterface = 0;
constexpr int kAltSetting = 0;

// Both are 0 until SetVID/SetPID. A change applies to the next printout or check, not to one
// already running.
std::atomic<int> gVid{0};
std::atomic<int> gPid{0};

// Serialises all USB use of the printer.
std::mutex& PrinterMutex() {
  static std::mutex mu;
  return mu;
}

// Guards the USB access holder only; held for a copy, never across a transfer.
std::mutex& UsbMutex() {
  static std::mutex mu;
  return mu;
}
// Callers get shared_ptr copies, so a printout keeps its USB object alive even if SetUsb replaces
// the slot during a transfer.
std::shared_ptr<usb::Usb>& UsbSlot() {
  static std::shared_ptr<usb::Usb> slot;
  return slot;
}

std::shared_ptr<usb::Usb> CurrentUsb() {
  std::lock_guard lock(UsbMutex());
  // Creation happens under UsbMutex, so two first callers receive the same object.
  if (!UsbSlot()) UsbSlot() = usb::NewLibusb();
  return UsbSlot();
}

escpos::Writer NewPrintout() {
  escpos::Writer w = escpos::NewWriter(static_cast<std::uint16_t>(gVid.load()),
                                       static_cast<std::uint16_t>(gPid.load()), kConfiguration,
                                       kInterface, kAltSetting, CurrentUsb());
  w.SetUpsideDown(false);
  w.SetLeftMargin(0.23622);  // 6 mm
  w.SetAreaWidth(2.75591);   // 70 mm
  w.SetCharCode(0);
  return w;
}

// Prints, cuts, sends, and logs the outcome. Composing errors (a text with a character that code
// page 437 lacks) leave that one line out and do not stop the printout.
base::Error Finish(escpos::Writer& w, std::uint8_t feed, PrintJob* job) {
  w.Print(feed);
  w.Cut();
  // The cancel check comes only after composing. A Cancel before this point drops the whole
  // printout unsent, while one after Start succeeds cannot stop it. With a null job the printout
  // is always sent.
  base::Error err = job && !job->Start() ? base::Error("print cancelled") : w.Done();

  // Each printout builds a fresh logger that writes files under the global log path and gate id.
  logger::LoggerSync log("PRINTER", false);
  log.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log.SetDefaultStyle();
  if (err) {
    log.Errorf("Print error: %v", err);
  } else {
    log.Info("Write success");
  }
  return err;
}

}  // namespace

bool PrintJob::Start() {
  std::lock_guard lock(mu_);
  // Start succeeds repeatedly unless cancelled, and it fails for good after any successful Cancel.
  if (stage_ == Stage::kCancelled) return false;
  stage_ = Stage::kSending;
  return true;
}

bool PrintJob::Cancel() {
  std::lock_guard lock(mu_);
  // Cancel succeeds at any stage except sending, including a second cancel.
  if (stage_ == Stage::kSending) return false;
  stage_ = Stage::kCancelled;
  return true;
}

void SetVID(int vid) {
  gVid.store(vid);
}

void SetPID(int pid) {
  gPid.store(pid);
}

void SetUsb(std::shared_ptr<usb::Usb> usb) {
  std::lock_guard lock(UsbMutex());
  UsbSlot() = std::move(usb);
}

bool CheckConnection() {
  // Takes the same lock as printouts, so the check never opens the device while a printout is
  // being composed or sent.
  std::lock_guard lock(PrinterMutex());
  auto device = CurrentUsb()->Open(static_cast<std::uint16_t>(gVid.load()),
                                   static_cast<std::uint16_t>(gPid.load()));
  return device.has_value();
}

base::Error WriteIn(const std::string& id, const std::string& pintu, const std::string& waktu,
                    const std::string& plat, const std::string& kantor, const std::string& qr,
                    PrintJob* job) {
  // The lock is held across composing and sending, so printouts from two tasks never interleave. A
  // job waiting here can still be cancelled, because Start is checked only in Finish.
  std::lock_guard lock(PrinterMutex());
  escpos::Writer w = NewPrintout();

  w.SetAlign("center");
  w.SetBold(true);
  (void)w.Textln("TIKET MASUK");
  w.NewLine();
  w.SetAlign("left");
  (void)w.Textln(kantor);
  w.SetBold(false);
  (void)w.Textf("ID           : %s\n", id);
  (void)w.Textf("Pintu        : %s\n", pintu);
  (void)w.Textf("Waktu Masuk  : %s\n", waktu);
  (void)w.Textf("Plat Nomor   : %s\n", plat);
  w.NewLine();
  w.SetAlign("center");
  w.Qr(qr, 8);
  w.NewLine();
  (void)w.Textln("JANGAN TINGGALKAN STRUK DAN");
  (void)w.Textln("BARANG BERHARGA DI DALAM KENDARAAN ANDA");

  return Finish(w, 5, job);
}

base::Error WriteOut(const std::string& paymentMethod, const std::string& trxId,
                     const std::string& gateName, const std::string& inDate,
                     const std::string& outDate, const std::string& duration,
                     const std::string& price, const std::string& vehicleType,
                     const std::string& licensePlate, const std::string& balance,
                     const std::string& cardNumber, const std::string& cardType,
                     const std::string& terminalId, const std::string& MerchantId, PrintJob* job) {
  std::lock_guard lock(PrinterMutex());
  escpos::Writer w = NewPrintout();

  // Bold from the title to the end.
  w.SetAlign("center");
  w.SetBold(true);
  (void)w.Textln("BUKTI PEMBAYARAN PARKIR");
  w.NewLine();
  w.NewLine();
  w.NewLine();
  w.SetAlign("left");
  (void)w.Textf("Kode Transaksi : %s\n", trxId);
  (void)w.Textf("Pintu          : %s\n", gateName);
  (void)w.Textf("Masuk          : %s\n", inDate);
  (void)w.Textf("Keluar         : %s\n", outDate);
  (void)w.Textf("Durasi         : %s\n", duration);
  (void)w.Textf("Biaya Parkir   : %s\n", price);
  (void)w.Textf("Kendaraan      : %s\n", vehicleType);
  (void)w.Textf("Plat Nomor     : %s\n", licensePlate);
  (void)w.Textf("Pembayaran     : %s\n", paymentMethod);
  // Only this exact text prints the card fields. Any other method prints three blank lines
  // instead.
  if (paymentMethod == "Prepaid Card") {
    (void)w.Textf("Sisa Saldo     : %s\n", balance);
    (void)w.Textf("No Kartu       : %s\n", cardNumber);
    (void)w.Textf("jenis Kartu    : %s\n", cardType);
    (void)w.Textf("Terminal ID    : %s\n", terminalId);
    (void)w.Textf("Merchant ID    : %s\n", MerchantId);
  } else {
    w.NewLine();
    w.NewLine();
    w.NewLine();
  }
  w.NewLine();
  w.SetAlign("center");
  (void)w.Textln("TERIMA KASIH");

  return Finish(w, 4, job);
}

}  // namespace printer
