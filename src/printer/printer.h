// The two printouts of the gate on the USB receipt printer: the entry ticket and the exit
// payment receipt, plus the question whether the printer is attached.
//
// One mutex (the printer mutex) is held for the whole of CheckConnection, WriteIn and WriteOut,
// so printouts and connection probes never overlap on the USB device. A printout that is late
// keeps the mutex until its transfer ends (bounded by escpos::kTransferLimit), so a later
// printout or probe waits for it.
//
// Each printout logs its outcome through a "PRINTER" logger of its own, "Print error: %v" or
// "Write success", into the day's log file of the gate.
//
// Thread-safety: every function may be called from any task.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "usb/usb.h"

namespace printer {

// The printer's USB vendor and product identifiers (the pin-out's PrinterVID and PrinterPID).
void SetVID(int vid);
void SetPID(int pid);

// The USB access of every printout and probe. Until one is set the real libusb access is used;
// tests and the simulator put a fake device here.
void SetUsb(std::shared_ptr<usb::Usb> usb);

// A printout that its caller may call off until the printer starts taking it. A ticket handed
// out after the gate gave up on it would look valid for a transaction that no longer exists, so
// the caller either stops the printout before any byte goes out or waits for its outcome.
class PrintJob {
 public:
  // The printer's side, holding the device, right before sending: false when called off.
  bool Start();
  // The caller's side: true when the printout will not print; false when it is being sent
  // already (its outcome then comes as usual, within the transfer limit).
  bool Cancel();

 private:
  enum class Stage { kWaiting, kSending, kCancelled };
  std::mutex mu_;
  Stage stage_ = Stage::kWaiting;  // guarded by mu_
};

// True when the printer vid:pid is attached and opens; any failure counts as false.
bool CheckConnection();

// The entry ticket ("TIKET MASUK") with a QR code of `qr`. With a `job`, nothing is sent once
// the job was called off ("print cancelled").
base::Error WriteIn(const std::string& id, const std::string& pintu, const std::string& waktu,
                    const std::string& plat, const std::string& kantor, const std::string& qr,
                    PrintJob* job = nullptr);

// The exit payment receipt ("BUKTI PEMBAYARAN PARKIR"). The card lines are printed only when
// `paymentMethod` is exactly "Prepaid Card"; every text is printed as given.
base::Error WriteOut(const std::string& paymentMethod, const std::string& trxId,
                     const std::string& gateName, const std::string& inDate,
                     const std::string& outDate, const std::string& duration,
                     const std::string& price, const std::string& vehicleType,
                     const std::string& licensePlate, const std::string& balance,
                     const std::string& cardNumber, const std::string& cardType,
                     const std::string& terminalId, const std::string& MerchantId,
                     PrintJob* job = nullptr);

}  // namespace printer
