// What a charged card leaves behind: the settlement record, the gate-out record kept in the
// failed-transaction file until the backend confirms, and the gate out itself; and the charges
// the card service finds only when it settles a deduction whose outcome was open (a lost reply,
// a restart in the middle of a payment).
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "backend/client.h"
#include "control/controller.h"
#include "display/ui.h"
#include "icons/icons.h"
#include "maintenance/companion.h"
#include "payment/payment.h"
#include "records/records.h"

namespace control {
namespace {

// The gate's turn on the failed-transaction file, which the companion service also rewrites,
// held while in scope. Without a companion service the file is the gate's alone.
//
// The CSV state is the companion's lock as much as the gate's: the gate marks it "busy" only once
// it has seen it "idle", and back to "idle" only when it marked it "busy" itself. When the wait
// gives up (the companion stays busy, is silent or unreachable) the charged card's record is
// still written, without a turn, and the state is left as the companion set it: overwritten, it
// would end the companion's own turn while it may still be rewriting the file, and every later
// turn would stop waiting for it.
class CsvTurn {
 public:
  CsvTurn(maintenance::ManlessService2* companion, std::stop_token stop) {
    if (companion == nullptr || !companion->CsvStateWait(stop)) return;
    // A request that never reached the companion set nothing there.
    if (companion->SetGetCsvState("busy", stop)) companion_ = companion;
  }
  CsvTurn(const CsvTurn&) = delete;
  CsvTurn& operator=(const CsvTurn&) = delete;
  ~CsvTurn() {
    // Not cut short by a stop: a turn left "busy" would keep the companion off the file for good.
    if (companion_ != nullptr) (void)companion_->SetGetCsvState("idle");
  }

 private:
  maintenance::ManlessService2* companion_ = nullptr;  // set while the turn is the gate's
};

// A record's decimal amount; `fallback` when the field holds none.
std::int64_t AmountOf(const std::string& field, std::int64_t fallback) {
  std::int64_t value = 0;
  const auto [end, err] = std::from_chars(field.data(), field.data() + field.size(), value);
  return err == std::errc() && end == field.data() + field.size() ? value : fallback;
}

}  // namespace

api::GateOutResult Controller::recordCardCharge(const CardCharge& c) {
  const std::string gateId = gate.Get(&config::Gate::GateID);
  const std::string file = records::SettlementFileName(gateId, std::chrono::system_clock::now());
  const std::string total = std::to_string(c.price + c.fine);
  if (auto saveErr = records::SaveSettlementData(
          std::string(records::kSettlementFolder), file,
          {c.trxId, c.ticketId, c.outDate, c.cardType, c.cardNumber, std::to_string(c.price),
           std::to_string(c.fine), total, c.settlement, file},
          log)) {
    log.Errorf("Failed to save settlement data: %s", saveErr.text());
  }

  // The card has been charged: the gate-out record is on disk before the backend hears of it,
  // and stays there unless the backend confirms. The whole sequence is the gate's only one on
  // the file at a time, also when the companion's turn had to be given up on.
  const std::lock_guard records(recordsMu_);
  const CsvTurn turn(service2.get(), tasks.get_token());
  bool recorded = false;
  if (logCSVService) {
    recorded = !logCSVService->WriteData({gateId, c.trxId, c.settlement, c.cardType, c.cardNumber,
                                          c.plate, c.inDateLocal, "", std::to_string(c.price),
                                          std::to_string(c.fine), total});
  }
  const api::GateOutResult out = apiClient->GateOut(gateId, c.trxId, c.settlement, c.cardType,
                                                    c.cardNumber, c.plate, c.inDateLocal, "");
  // Only this exit's own record goes, found by its transaction: the last record in the file may
  // be another exit's that the backend has still not confirmed.
  if (!out.err && recorded) (void)logCSVService->RemoveData(c.trxId);
  return out;
}

bool Controller::noteLetOut(const std::string& trxId) {
  if (const auto card = sti.load()) return card->NoteLetOut(trxId);
  return stays_.noteLetOut(trxId);
}

void Controller::noteLetOut(Passage& p) {
  // Noted before the barrier moves, so that a kept record of the stay's card charge never lets a
  // second vehicle out, also after a restart.
  if (!passages.isCurrent(p) || passages.completed(p)) return;
  transaction.Lock();
  const std::string trxId = transaction.TransactionId;
  transaction.Unlock();
  if (!trxId.empty()) (void)noteLetOut(trxId);
}

bool Controller::wasLetOut(const std::string& trxId) {
  if (const auto card = sti.load()) return card->WasLetOut(trxId);
  return stays_.wasLetOut(trxId);
}

bool Controller::letOutChargedExit(Passage& p, const std::string& trxId) {
  if (trxId.empty()) return false;
  // An unreadable file (the companion in the middle of rewriting it) is read again under its
  // turn before it counts as holding nothing.
  auto find = [&](bool last) -> base::Result<std::optional<records::GateOutData>> {
    if (!logCSVService) return std::nullopt;
    auto found = logCSVService->FindData(trxId);
    if (!found && last)
      log.Errorf("cannot look for a kept gate out of transaction %s: %v", trxId, found.error());
    return found;
  };
  // Nearly every exit has neither: the file is first looked at without the companion service's
  // turn, which spares it a turn per vehicle.
  const std::optional<CardCharge> charged = stays_.find(trxId);
  auto first = find(false);
  if (!charged && first && !*first) return false;
  // A record seen once is a charge, also when it has been delivered by the time it is taken.
  const std::optional<records::GateOutData> seen = first ? *first : std::nullopt;
  std::int64_t price = charged ? charged->price : 0, fine = charged ? charged->fine : 0;
  std::optional<records::GateOutData> kept;
  api::GateOutResult out;
  {
    const std::lock_guard records(recordsMu_);
    const CsvTurn turn(service2.get(), tasks.get_token());
    // The companion service, or the recording of a charge found meanwhile, may have delivered
    // it since the first look.
    auto again = find(true);
    if (again) kept = std::move(*again);
    if (!charged && !kept && !seen) return false;
    // One stay leaves once, the vehicle that paid included: a kept record that keeps being
    // refused does not let every later vehicle with the same ticket out for free.
    if (wasLetOut(trxId)) {
      log.Errorf("transaction %s was let out as paid before; it pays again", trxId);
      return false;
    }
    // Let through already (an operator's open): nothing is opened a second time.
    if (passages.completed(p)) return true;
    if (!passages.claimGateOut(p, Claimant::kSettled)) {
      log.Error("gate out has taken by another process");
      return true;
    }
    const std::optional<records::GateOutData>& record = kept ? kept : seen;
    if (record) {
      price = AmountOf(record->ParkingRate, price);
      fine = AmountOf(record->AmountFine, fine);
    }
    log.Errorf("transaction %s was paid by card %s before (Rp %d); letting the vehicle out", trxId,
               record ? record->PaymentcardNumber : charged->cardNumber, price + fine);
    if (kept) {
      out = apiClient->GateOut(kept->GateId, kept->TrxId, kept->Settlement, kept->PaymentcardType,
                               kept->PaymentcardNumber, kept->PlateNumber, kept->Date, kept->Qr);
      // Unconfirmed again, the record stays for the companion service: the vehicle has paid
      // either way.
      if (out.err) {
        log.Errorf("gate out of the paid transaction %s failed again, its record is kept: %v",
                   trxId, out.err);
      } else {
        (void)logCSVService->RemoveData(trxId);
      }
    }
  }
  const bool served = passages.with(p, [&] {
    transaction.Lock();
    if (kept && !out.err) transaction.UpdateTransactionId(out.transactionId);
    transaction.PaymentMethod = "Prepaid Card";
    // The goodbye shows what the card paid, not what the stay would cost now.
    transaction.Price = price;
    transaction.Fine = fine;
    transaction.Unlock();
  });
  if (!served) {
    log.Errorf("the vehicle of transaction %s went while its gate out was sent", trxId);
    return true;
  }
  (void)ui->Alert("Transaksi berhasil", "", icons::TransaksiBerhasil());
  (void)transactionSuccess(p, Claimant::kSettled);
  return true;
}

std::string Controller::deductContext() {
  const PassageRef p = passages.current();
  transaction.Lock();
  std::string context = DeductContext(*p, transaction);
  transaction.Unlock();
  return context;
}

bool Controller::isCurrentDeduction(const std::string& context) {
  const auto parsed = ParseDeductContext(context);
  return parsed && passages.isCurrent(parsed->passage);
}

bool Controller::claimCardGateOut(const std::string& context, std::uint32_t amount) {
  const auto parsed = ParseDeductContext(context);
  const PassageRef p = passages.current();
  if (!parsed || parsed->passage != p->key()) return false;
  // The fee charged is the one the context records, and still the vehicle's: a rate changed
  // since the amount was asked for is charged on a later pass, at the new rate.
  if (parsed->charge.price + parsed->charge.fine != amount) return false;
  bool same = false;
  if (!passages.with(*p,
                     [&] {
                       transaction.Lock();
                       same = transaction.Price + transaction.Fine == amount;
                       transaction.Unlock();
                     }) ||
      !same)
    return false;
  return passages.claimGateOut(*p, Claimant::kCard);
}

void Controller::releaseCardGateOut(const std::string& context) {
  const auto parsed = ParseDeductContext(context);
  const PassageRef p = passages.current();
  if (parsed && parsed->passage == p->key()) passages.releaseGateOut(*p, Claimant::kCard);
}

void Controller::stiChargeHandler(const std::string& context, const std::string& cardType,
                                  const std::string& cardNumber, std::uint32_t cardBal,
                                  const std::string& settlement) {
  const auto parsed = ParseDeductContext(context);
  CardCharge c = parsed ? parsed->charge : CardCharge{};
  c.cardType = cardType;
  c.cardNumber = cardNumber;
  c.settlement = settlement;
  const PassageRef p = passages.current();
  // The passage the charge was made for, while it is served and nobody else lets it out: the card
  // takes its gate out now if it gave it back (an attendant was called meanwhile).
  const bool own =
      parsed && parsed->passage == p->key() && !passages.completed(*p) &&
      (passages.holds(*p, Claimant::kCard) || passages.claimGateOut(*p, Claimant::kCard));
  if (own) {
    log.Info("transaction ID: ", c.trxId);
    log.Info("card type: ", cardType);
    log.Info("card number: ", cardNumber);
    log.Info("plate number: ", c.plate);
    log.Info("settlement: ", settlement);
    (void)ui->Wait("Proses transaksi", "");
    ResponseWatchdog watchdog = startResponseWatchdog();
    const api::GateOutResult out = recordCardCharge(c);
    watchdog.Stop();
    // The values the goodbye screen and the receipt show are the charge's.
    const bool served = passages.with(*p, [&] {
      tempTransaction.Lock();
      tempTransaction.TransactionId = c.trxId;
      tempTransaction.TicketId = c.ticketId;
      tempTransaction.LicensePlate = c.plate;
      tempTransaction.InDateLocal = c.inDateLocal;
      tempTransaction.OutDate = c.outDate;
      tempTransaction.Price = c.price;
      tempTransaction.Fine = c.fine;
      tempTransaction.CardType = cardType;
      tempTransaction.CardNumber = cardNumber;
      tempTransaction.CardBalance = cardBal;
      tempTransaction.UpdateTransactionId(out.transactionId);
      tempTransaction.PaymentMethod = "Prepaid Card";
      tempTransaction.Unlock();
      transaction.Lock();
      transaction.UpdateTransactionId(out.transactionId);
      transaction.PaymentMethod = "Prepaid Card";
      transaction.Unlock();
    });
    if (served) {
      (void)ui->Alert("Transaksi berhasil", "", icons::TransaksiBerhasil());
      if (transactionSuccess(*p, Claimant::kCard)) {
        if (settlement.empty()) {
          // Only the card's balance showed the charge: its settlement has to be fetched by hand.
          const std::string type = "help";
          logHelpSent(
              type, sendHelp(type, "Kartu sudah terpotong tanpa data transaksi di %s %s",
                             "Segera menuju ke %s %s", HelpSubject{c.plate, c.ticketId, c.trxId}));
        }
        return;
      }
    }
    // The vehicle went while the charge was recorded (a reset, the vehicle backing off).
    log.Errorf("the vehicle of transaction %s went while its card charge was recorded", c.trxId);
    stays_.remember(c);
  } else {
    log.Errorf(
        "card %s was charged for transaction %s after its payment was given up, balance "
        "left Rp %d; recording it",
        cardNumber, c.trxId, cardBal);
    // Known before it is recorded: a rate check for the same stay from now on lets the vehicle
    // out instead of charging it again.
    stays_.remember(c);
    const api::GateOutResult out = recordCardCharge(c);
    if (out.err) log.Errorf("gate out of the recovered card payment failed: %v", out.err);
  }
  // The vehicle that paid may still be waiting behind the barrier, have been let out by hand or
  // have paid another way: either way an attendant has to look.
  const std::string type = "help";
  logHelpSent(type, sendHelp(type, "Kartu sudah terpotong tanpa transaksi selesai di %s %s",
                             "Segera menuju ke %s %s", HelpSubject{c.plate, c.ticketId, c.trxId}));
  // The same stay may be at the barrier again, its rate asked while this charge was recorded
  // (another card or a ticket, after a restart): it has paid. The card service is busy here, so
  // no second charge can have started; the claim taken now keeps the next one from starting.
  const PassageRef now = passages.current();
  bool again = false;
  passages.with(*now, [&] {
    transaction.Lock();
    again = !c.trxId.empty() && transaction.TransactionId == c.trxId;
    transaction.Unlock();
  });
  if (again && flag.GetParkingRateChecked() && !passages.completed(*now))
    (void)letOutChargedExit(*now, c.trxId);
}

void Controller::stiUnresolvedHandler(const std::string& context, const std::string& cardNumber,
                                      std::uint32_t amount) {
  const auto parsed = ParseDeductContext(context);
  const CardCharge c = parsed ? parsed->charge : CardCharge{};
  log.Errorf(
      "whether card %s was charged Rp %d for transaction %s cannot be told yet; calling an "
      "attendant",
      cardNumber, amount, c.trxId);
  const bool waiting = parsed && passages.isCurrent(parsed->passage);
  if (waiting)
    (void)ui->Alert("Sedang memanggil petugas. Mohon tunggu...", "",
                    icons::ProsesMemanggilPetugas());
  const std::string type = "help";
  logHelpSent(type, sendHelp(type, "Pembayaran kartu belum dapat dipastikan di %s %s",
                             "Segera menuju ke %s %s", HelpSubject{c.plate, c.ticketId, c.trxId}));
}

}  // namespace control
