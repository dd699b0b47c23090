// The entry ticket and the exit receipt, printed within the print limit, and what a failed
// printout sets off.
#include <string>

#include "backend/client.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "control/money_and_time.h"
#include "display/ui.h"
#include "escpos/escpos.h"
#include "icons/icons.h"
#include "printer/printer.h"

namespace control {

base::Error Controller::printTicket() {
  if (!flag.GetPrinterState()) {
    log.Warn("Printer disabled, skip printing");
    return base::Error();
  }
  const config::Gate g = gate.Snapshot();
  const bool exit = g.Type == "out";
  config::Transaction source;
  tempTransactionTicket.Lock();
  const bool fromTicket = exit && !tempTransactionTicket.CardType.empty();
  if (fromTicket) source.Copy(tempTransactionTicket);
  tempTransactionTicket.Unlock();
  if (!fromTicket) {
    transaction.Lock();
    source.Copy(transaction);
    transaction.Unlock();
  }
  const std::string price = formatRupiah(static_cast<std::int64_t>(source.Price) + source.Fine);
  const std::string method = source.PaymentMethod.empty() ? "by system" : source.PaymentMethod;

  // The print runs on a task of its own. When the limit passes before the printer took the
  // printout, the printout is called off, so no ticket comes out for a gate-in that is then
  // cancelled; one that is being sent already is waited for (its transfer is bounded) and its
  // outcome counts.
  auto result = std::make_shared<base::Channel<base::Error>>(1);
  auto job = std::make_shared<printer::PrintJob>();
  const std::string ticketId = source.TicketId, inDate = source.InDate, outDate = source.OutDate,
                    plate = source.LicensePlate;
  if (g.Type == "in") {
    log.Info("print time in: " + inDate);
    tasks.spawn([result, job, ticketId, inDate, plate, g] {
      (void)result->try_push(
          printer::WriteIn(ticketId, g.Name, inDate, plate, g.LocationName, ticketId, job.get()));
    });
  } else if (exit) {
    const std::string duration = getDuration(log, inDate, outDate);
    log.Info("print time in: " + inDate + " | " + "time out:" + outDate);
    tasks.spawn([result, job, ticketId, inDate, outDate, plate, g, method, price, duration,
                 balance = formatRupiah(source.CardBalance),
                 cardNumber = source.CardNumber.empty() ? "-" : source.CardNumber,
                 cardType = source.CardType.empty() ? "-" : source.CardType, tid = source.TID,
                 mid = source.MID] {
      (void)result->try_push(printer::WriteOut(method, ticketId, g.Name + " " + g.Type, inDate,
                                               outDate, duration, price, g.VehicleType, plate,
                                               balance, cardNumber, cardType, tid, mid, job.get()));
    });
  }
  auto got = result->pop(tasks.get_token(), base::SteadyClock::now() + platform.timings.printLimit);
  if (!got && !job->Cancel()) {
    got = result->pop(tasks.get_token(), base::SteadyClock::now() + escpos::kTransferLimit +
                                             platform.timings.printLimit);
  }
  base::Error err;
  if (!got) {
    log.Error("print operation timed out");
    err = base::Error("print operation timed out");
  } else if (*got) {
    log.Infof("print operation error: %v", *got);
    err = *got;
  } else {
    log.Info("print operation success");
    flag.SetPrintedStatus(true);
    tempTransactionTicket.Reset();
    return base::Error();
  }

  // The driver is told and an attendant is called; at the entry the ticket's transaction is
  // withdrawn, since the driver has nothing to leave with.
  if (g.Type == "in") {
    transaction.Lock();
    const std::string trxId = transaction.TransactionId;
    transaction.Unlock();
    (void)apiClient->CancelGateIn(trxId, g.GateID);
    (void)ui->Alert(
        "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!",
        "419", icons::GagalCetakStrukIn());
  } else if (exit) {
    (void)ui->Alert("Struk gagal dicetak\nSedang memanggil petugas", "419",
                    icons::GagalCetakStrukOut());
  }
  if (flag.GetPrinterState()) {
    const base::Error help = sendHelp("emergency_printer", "Terjadi Error Printer di %s %s",
                                      "Segera menuju ke %s %s", currentHelpSubject());
    log.Info(std::string("ask help sent. ask type: ") + "emergency_printer" +
             "status: " + (help ? "failed" : "success"));
  } else {
    log.Warn("Printer disabled, skip AskHelp");
  }
  return err;
}

}  // namespace control
