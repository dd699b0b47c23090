// What a charged card leaves behind: the settlement record, the gate-out record kept in the
// failed-transaction file until the backend confirms, and the gate out itself; and the charges
// the card service finds only when it settles a deduction whose outcome was open (a lost reply,
// a restart in the middle of a payment).
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "api/client.h"
#include "control/companion.h"
#include "control/controller.h"
#include "records/records.h"

namespace control {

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
  // and stays there unless the backend confirms.
  if (service2) {
    service2->CsvStateWait(tasks.get_token());
    (void)service2->SetGetCsvState("busy");
  }
  bool recorded = false;
  if (logCSVService) {
    recorded = !logCSVService->WriteData({gateId, c.trxId, c.settlement, c.cardType, c.cardNumber,
                                          c.plate, c.inDateLocal, "", std::to_string(c.price),
                                          std::to_string(c.fine), total});
  }
  const api::GateOutResult out = apiClient->GateOut(gateId, c.trxId, c.settlement, c.cardType,
                                                    c.cardNumber, c.plate, c.inDateLocal, "");
  // Only this exit's own record goes: when it could not be written, the last record in the file
  // is an older exit that the backend has still not confirmed.
  if (!out.err && recorded) (void)logCSVService->RemoveLastData();
  if (service2) (void)service2->SetGetCsvState("idle");
  return out;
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
  const api::GateOutResult out = recordCardCharge(c);
  if (out.err) log.Errorf("gate out of the recovered card payment failed: %v", out.err);
  // The vehicle that paid may still be waiting behind the barrier, or have been let out by hand:
  // either way an attendant has to look.
  const std::string type = "help";
  logHelpSent(type, sendHelp(type, "Kartu sudah terpotong tanpa transaksi selesai di %s %s",
                             "Segera menuju ke %s %s", HelpSubject{c.plate, c.ticketId, c.trxId}));
}

}  // namespace control
