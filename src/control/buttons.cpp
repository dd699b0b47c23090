// The driver's buttons: a ticket at the entry (or a receipt at the exit) and the help button.
#include <string>

#include "backend/client.h"
#include "control/controller.h"
#include "display/ui.h"
#include "icons/icons.h"

namespace control {
namespace {

using config::State;

}  // namespace

// At an exit gate a press prints a receipt, at most once and only after the transaction succeeded.
// At an entry gate it needs a detected plate, claims the gate-in step, sends the gate-in, stores
// the answer only if the same passage is still current, prints the ticket and finishes the
// gate-in.
void Controller::ticketButtonHandler() {
  if (!flag.GetTicketButtonState()) {
    log.Warn("Ticket button disabled, skip");
    return;
  }
  // One snapshot gives Type, GateID and VehicleType from the same version of the record, even
  // while a property update rewrites it.
  const config::Gate g = gate.Snapshot();
  if (g.Type == "out") {
    if (!flag.GetTransactionStatus()) return;
    if (flag.GetPrintedStatus()) {
      log.Error("ticket already been printed");
      return;
    }
    // The printed mark is set before printing, so a second press during a slow print is refused.
    // The mark stays set whatever printTicket returns.
    flag.SetPrintedStatus(true);
    (void)printTicket();
    return;
  }
  if (g.Type != "in") return;

  if (flag.GetTransactionStatus()) {
    log.Error("ticket already been printed");
    return;
  }
  transaction.Lock();
  const std::string inDate = transaction.InDateLocal;
  const std::string id =
      transaction.TicketId.empty() ? transaction.TransactionId : transaction.TicketId;
  const std::string lprData = transaction.LprData;
  const std::string plate = transaction.LicensePlate;
  const bool detected = transaction.LprDetected;
  transaction.Unlock();
  if (!detected) {
    log.Error("LPR not detected");
    return;
  }

  // The ticket entry.
  const PassageRef passage = passages.current();
  // The passage was taken before the claim, so an answer that arrives after this vehicle has left
  // cannot be stored on the next one.
  if (!flag.ClaimGateInState()) {
    log.Error("gate in process is taken by another process");
    return;
  }
  (void)ui->Wait("Transaksi sedang diproses. Mohon tunggu...", "");
  const api::GateInResult in =
      apiClient->GateIn(g.GateID, "ticket", "", g.VehicleType, lprData, id, plate, inDate);
  if (in.err) {
    // The step goes back to Ready, and the error is handled, only while the same passage is
    // current. Otherwise nothing is done for the departed vehicle.
    if (passages.with(*passage, [&] { flag.SetGateInState(State::Ready); }))
      gateInErrorHandler(in.err);
    return;
  }
  const bool served = passages.with(*passage, [&] {
    transaction.Lock();
    // Stores the id that was sent: the ticket id, or the transaction id when there is no ticket
    // id.
    transaction.TransactionId = id;
    transaction.Unlock();
    storeGateIn(in);
  });
  if (!served) {
    log.Errorf("the vehicle went while its gate in was sent; ticket %s is not printed",
               in.ticketId);
    return;
  }
  // A ticket that did not print has been handled (gate-in cancelled, attendant called); the
  // gate-in step stays taken until the gate resets.
  if (printTicket()) return;
  flag.SetPrintedStatus(true);
  finishGateIn(*passage);
}

void Controller::emergencyButtonHandler() {
  if (!flag.GetEmergencyButtonState()) {
    log.Warn("Emergency button disabled, skip");
    return;
  }
  transaction.Lock();
  const HelpSubject subject{transaction.LprData, transaction.TicketId, transaction.TransactionId};
  const std::string inDate = transaction.InDateLocal;
  const bool detected = transaction.LprDetected;
  transaction.Unlock();

  const std::string gateType = gate.Get(&config::Gate::Type);
  const bool checking = flag.GetCheckLprState() == State::Processing;
  std::string type;
  // "lpr" is chosen only when no plate was detected, no plate check is running and a transaction
  // id exists; in every other case "help" is chosen.
  if (gateType == "in") {
    type = detected || checking || subject.trxId.empty() ? "help" : "lpr";
  } else if (gateType == "out") {
    // Checks run in priority order. For example, with no plate check running, error code 0 and the
    // rate checked, the type is "payment_cash" even when a ticket id exists.
    if (checking) {
      type = "help";
    } else if (flag.GetCheckParkingRateErrorCode() == 313) {
      type = "plate_not_similiar";
    } else if (flag.GetParkingRateChecked()) {
      type = "payment_cash";
    } else if (!subject.ticketId.empty()) {
      type = "help";
    } else if (!detected) {
      type = "lpr_out";
    } else {
      type = "help";
    }
  }

  // For a gate type other than "in" or "out", type stays empty and the request is still sent.
  const bool cash = type == "payment_cash";
  if (cash) {
    // The payment screen stays, so the amount and the QRIS remain visible.
    showParkingRate("Sedang memanggil petugas. Mohon tunggu...");
    flag.SetAskHelpType("payment_cash");
  } else {
    (void)ui->Alert("Sedang memanggil petugas. Mohon tunggu...", "",
                    icons::ProsesMemanggilPetugas());
  }
  const base::Error err = apiClient->AskHelp(gate.Get(&config::Gate::GateID), type, "", "",
                                             subject.lpr, subject.ticketId, subject.trxId, inDate);
  logHelpSent(type, err);
  // The result appears on the same kind of screen chosen before sending: the rate screen for cash,
  // an alert otherwise.
  if (err) {
    if (cash) {
      showParkingRate("Gagal memanggil Petugas");
    } else {
      (void)ui->Alert("Gagal memanggil Petugas", "913", icons::GagalMemanggilPetugas());
    }
  } else if (cash) {
    showParkingRate("Berhasil memanggil petugas. Mohon tunggu...");
  } else {
    (void)ui->Alert("Berhasil memanggil petugas. Mohon tunggu...", "",
                    icons::BerhasilMemanggilPetugas());
  }
}

}  // namespace control
