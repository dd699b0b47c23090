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

// How many charges found by settling are remembered for their vehicle's return.
constexpr std::size_t kRecoveredKept = 8;

// A record's decimal amount; `fallback` when the field holds none.
int AmountOf(const std::string& field, int fallback) {
  int value = 0;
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

std::optional<Controller::CardCharge> Controller::recoveredCharge(const std::string& trxId) {
  std::lock_guard lock(recoveredMu_);
  for (auto it = recovered_.rbegin(); it != recovered_.rend(); ++it)
    if (it->trxId == trxId) return *it;
  return std::nullopt;
}

bool Controller::letOutChargedExit(const std::string& trxId) {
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
  const std::optional<CardCharge> charged = recoveredCharge(trxId);
  auto first = find(false);
  if (!charged && first && !*first) return false;
  // A record seen once is a charge, also when it has been delivered by the time it is taken.
  const std::optional<records::GateOutData> seen = first ? *first : std::nullopt;
  transaction.Lock();
  // The vehicle being served now: a reset while the gate out goes out makes it another one.
  const std::string vehicle =
      transaction.TransactionId + "|" + transaction.LicensePlate + "|" + transaction.InDateLocal;
  const bool done = flag.GetTransactionStatus();
  transaction.Unlock();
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
    {
      std::lock_guard lock(recoveredMu_);
      if (!letOut_.insert(trxId).second) {
        // One stay leaves once: a kept record that keeps being refused does not let every later
        // vehicle with the same ticket out for free.
        log.Errorf("transaction %s was let out as paid before; it pays again", trxId);
        return false;
      }
    }
    // Completed already (an operator's open): nothing is opened a second time.
    if (done) return true;
    if (!flag.ClaimGateOutState()) {
      log.Error("gate out has taken by another process");
      return true;
    }
    const std::optional<records::GateOutData>& record = kept ? kept : seen;
    if (record) {
      price = AmountOf(record->ParkingRate, static_cast<int>(price));
      fine = AmountOf(record->AmountFine, static_cast<int>(fine));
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
  transaction.Lock();
  const bool same = vehicle == transaction.TransactionId + "|" + transaction.LicensePlate + "|" +
                                   transaction.InDateLocal;
  if (same) {
    if (kept && !out.err) transaction.UpdateTransactionId(out.transactionId);
    transaction.PaymentMethod = "Prepaid Card";
    // The goodbye shows what the card paid, not what the stay would cost now.
    transaction.Price = static_cast<int>(price);
    transaction.Fine = static_cast<int>(fine);
  }
  transaction.Unlock();
  if (!same) {
    log.Errorf("the vehicle of transaction %s went while its gate out was sent", trxId);
    return true;
  }
  (void)ui->Alert("Transaksi berhasil", "", icons::TransaksiBerhasil());
  transactionSuccess();
  flag.SetGateOutState(config::State::Done);
  return true;
}

std::string Controller::deductContext() {
  transaction.Lock();
  const nlohmann::json context = {{"transaction_id", transaction.TransactionId},
                                  {"ticket_id", transaction.TicketId},
                                  {"plate", transaction.LicensePlate},
                                  {"in_date_local", transaction.InDateLocal},
                                  {"out_date", transaction.OutDate},
                                  {"price", transaction.Price},
                                  {"fine", transaction.Fine}};
  transaction.Unlock();
  return context.dump();
}

bool Controller::isCurrentDeduction(const std::string& context) {
  // The vehicle, not its fee: an operator's new rate for the same vehicle keeps its charge its
  // own, while a reset or the next vehicle does not.
  const nlohmann::json j = nlohmann::json::parse(context, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  auto text = [&](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string id = text("transaction_id"), ticket = text("ticket_id"), plate = text("plate");
  // A gate reset since leaves nothing to match: an empty vehicle is nobody's.
  if (id.empty() && ticket.empty() && plate.empty()) return false;
  transaction.Lock();
  const bool same = id == transaction.TransactionId && ticket == transaction.TicketId &&
                    plate == transaction.LicensePlate &&
                    text("in_date_local") == transaction.InDateLocal;
  transaction.Unlock();
  return same;
}

void Controller::stiRecoveredHandler(const std::string& context, const std::string& cardType,
                                     const std::string& cardNumber, std::uint32_t cardBal,
                                     const std::string& settlement) {
  const nlohmann::json j = nlohmann::json::parse(context, nullptr, /*allow_exceptions=*/false);
  auto text = [&](const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>()
                                                                  : std::string();
  };
  auto number = [&](const char* key) -> std::int64_t {
    return j.is_object() && j.contains(key) && j[key].is_number_integer()
               ? j[key].get<std::int64_t>()
               : 0;
  };
  const CardCharge c{text("transaction_id"),
                     text("ticket_id"),
                     text("plate"),
                     text("in_date_local"),
                     text("out_date"),
                     number("price"),
                     number("fine"),
                     cardType,
                     cardNumber,
                     settlement};
  log.Errorf(
      "card %s was charged for transaction %s after its payment was given up, balance "
      "left Rp %d; recording it",
      cardNumber, c.trxId, cardBal);
  // Known before it is recorded: a rate check for the same stay from now on lets the vehicle
  // out instead of charging it again.
  if (!c.trxId.empty()) {
    std::lock_guard lock(recoveredMu_);
    if (recovered_.size() == kRecoveredKept) recovered_.pop_front();
    recovered_.push_back(c);
  }
  const api::GateOutResult out = recordCardCharge(c);
  if (out.err) log.Errorf("gate out of the recovered card payment failed: %v", out.err);
  // The vehicle that paid may still be waiting behind the barrier, or have been let out by hand:
  // either way an attendant has to look.
  const std::string type = "help";
  logHelpSent(type, sendHelp(type, "Kartu sudah terpotong tanpa transaksi selesai di %s %s",
                             "Segera menuju ke %s %s", HelpSubject{c.plate, c.ticketId, c.trxId}));
  // The same stay may be at the barrier again, its rate asked while this charge was recorded
  // (another card or a ticket, after a restart): it has paid. The card service is busy here, so
  // no second charge can have started; the claim taken now keeps the next one from starting.
  transaction.Lock();
  const bool served = transaction.TransactionId == c.trxId;
  transaction.Unlock();
  if (served && !c.trxId.empty() && flag.GetParkingRateChecked() && !flag.GetTransactionStatus())
    (void)letOutChargedExit(c.trxId);
}

}  // namespace control
