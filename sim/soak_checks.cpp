#include "sim/soak_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/gofmt.h"
#include "payment/payment.h"
#include "paymentreader/paymentreader.h"

namespace sim::soak {
namespace {

using config::State;

std::string Upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The settlements of the records in the failed-transaction file (its third column), in upper
// case. The gate writes hex settlements and texts without separators in them, so a plain split
// reads the file.
std::vector<std::string> FailedSettlements(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::ifstream in(folder / "log_failed_transaction.csv");
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ',');)
      fields.push_back(f);
    if (fields.size() > 2) out.push_back(Upper(fields[2]));
  }
  return out;
}

std::string Short(const std::string& settlement) {
  return settlement.size() > 16 ? settlement.substr(0, 16) + "..." : settlement;
}

}  // namespace

std::string_view Name(Invariant invariant) {
  switch (invariant) {
    case Invariant::kDoubleCharge:
      return "double-charge";
    case Invariant::kUnrecordedCharge:
      return "unrecorded-charge";
    case Invariant::kWrongGateOut:
      return "wrong-gate-out";
    case Invariant::kPaidLeftBehind:
      return "paid-left-behind";
    case Invariant::kCloseOnLoop2:
      return "close-on-loop2";
    case Invariant::kPassageEnd:
      return "passage-end";
    case Invariant::kThreads:
      return "threads";
    case Invariant::kMemory:
      return "memory";
    case Invariant::kCount:
      break;
  }
  return "?";
}

std::vector<std::string> WaitForRest(SimGate& gate, std::chrono::milliseconds bound) {
  control::Controller& c = gate.rig().controller();
  auto unmet = [&] {
    std::vector<std::string> out;
    const std::string barrier = gate.world().barrier().State();
    if (barrier != "down") out.push_back("barrier " + barrier);
    if (c.flag.GetTransactionStatus()) out.push_back("transaction status still set");
    if (c.flag.GetLPRCheckedStatus()) out.push_back("plate still checked");
    if (c.flag.GetParkingRateChecked()) out.push_back("rate still checked");
    if (c.flag.GetCheckParkingRateState() != State::Ready) out.push_back("rate check step taken");
    if (c.flag.GetGateInState() != State::Ready) out.push_back("gate-in step taken");
    if (c.flag.GetGateOutState() != State::Ready) out.push_back("gate-out step taken");
    c.tempTransaction.Lock();
    const std::string tempId = c.tempTransaction.TransactionId;
    const std::int64_t tempAmount =
        static_cast<std::int64_t>(c.tempTransaction.Price) + c.tempTransaction.Fine;
    const std::string tempCard = c.tempTransaction.CardNumber;
    c.tempTransaction.Unlock();
    if (!tempId.empty() || tempAmount != 0 || !tempCard.empty())
      out.push_back(
          base::Sprintf("payment record of a gone vehicle kept (%s, Rp %d)", tempId, tempAmount));
    if (const auto card = c.sti.load()) {
      if (card->GetState() != payment::kStateReadCard)
        out.push_back("card service in state " + card->GetState());
      if (card->GetParkingPaid()) out.push_back("card service still marked paid");
    }
    return out;
  };
  const auto deadline = Clock::now() + bound;
  for (;;) {
    auto out = unmet();
    if (out.empty() || Clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<Violation> CheckPassage(SimGate& gate, const Watch& watch, const PassagePlan& plan,
                                    const PassageRecord& rec, const Stays& stays,
                                    std::size_t closesBefore) {
  std::vector<Violation> out;
  auto add = [&](Invariant i, std::string text) { out.push_back({i, std::move(text)}); };

  // Charges on this vehicle's card, and every charge by its settlement text.
  std::vector<testing_support::SimReader::Charge> charges;
  std::map<std::string, testing_support::SimReader::Charge> bySettlement;
  if (const auto* reader = gate.rig().reader.get()) {
    for (auto& c : reader->Ledger()) {
      if (c.cardNumber == plan.cardNumber) charges.push_back(c);
      bySettlement.emplace(Upper(paymentreader::Hex(c.record)), c);
    }
  }
  const std::vector<GateOutSeen> gateOuts = watch.GateOuts();

  if (charges.size() > 1) {
    std::string amounts;
    for (const auto& c : charges)
      amounts += base::Sprintf(" Rp %d", c.amount);
    add(Invariant::kDoubleCharge,
        base::Sprintf("card %s charged %d times:%s (fee Rp %d)", plan.cardNumber, charges.size(),
                      amounts, plan.fee));
  }

  const std::vector<std::string> failed = FailedSettlements(gate.rig().dir.path());
  for (const auto& c : charges) {
    const std::string settlement = Upper(paymentreader::Hex(c.record));
    const bool sent = std::any_of(gateOuts.begin(), gateOuts.end(), [&](const GateOutSeen& g) {
      return g.accepted && Upper(g.settlement) == settlement;
    });
    const bool kept = std::find(failed.begin(), failed.end(), settlement) != failed.end();
    if (!sent && !kept) {
      add(Invariant::kUnrecordedCharge,
          base::Sprintf("charge of Rp %d on card %s (settlement %s) has no accepted gate out and "
                        "no record in log_failed_transaction.csv",
                        c.amount, c.cardNumber, Short(settlement)));
    }
  }

  // Gate outs sent while this passage played.
  for (const GateOutSeen& g : gateOuts) {
    if (g.at < rec.start || g.at > rec.left + std::chrono::seconds(30)) continue;
    if (!g.settlement.empty()) {
      const auto charge = bySettlement.find(Upper(g.settlement));
      if (charge == bySettlement.end()) {
        add(Invariant::kWrongGateOut,
            base::Sprintf("gate out for %s carries settlement %s that the reader never charged "
                          "(an old or another transaction's record)",
                          g.trxId, Short(g.settlement)));
        continue;
      }
      const auto stay = stays.find(charge->second.cardNumber);
      if (stay == stays.end()) continue;
      // Each stay's own gate out is judged in its own passage.
      if (stay->second.passage != plan.index && g.trxId == stay->second.trxId) continue;
      if (g.trxId != stay->second.trxId)
        add(Invariant::kWrongGateOut,
            base::Sprintf("gate out names transaction %s for the charge on card %s, whose stay is "
                          "%s (passage #%d)",
                          g.trxId, charge->second.cardNumber, stay->second.trxId,
                          stay->second.passage));
      if (charge->second.amount != stay->second.fee)
        add(Invariant::kWrongGateOut,
            base::Sprintf("card %s was charged Rp %d for a stay that costs Rp %d",
                          charge->second.cardNumber, charge->second.amount, stay->second.fee));
    } else if (g.qr.empty() && plan.gateType == "out") {
      add(Invariant::kWrongGateOut,
          base::Sprintf("free exit sent for %s, a stay that costs Rp %d", g.trxId, plan.fee));
    } else if (!g.qr.empty() && g.trxId != rec.trxId) {
      add(Invariant::kWrongGateOut,
          base::Sprintf("cash gate out names transaction %s; the vehicle's stay is %s", g.trxId,
                        rec.trxId));
    }
  }

  if (rec.strandedPaid && rec.paidAt) {
    const auto helps = watch.Helps();
    const bool asked = std::any_of(helps.begin(), helps.end(), [&](const HelpSeen& h) {
      return h.at >= *rec.paidAt && h.at <= rec.strandedAt;
    });
    if (!asked)
      add(Invariant::kPaidLeftBehind,
          base::Sprintf("%s paid and waited %.1f s behind the closed barrier; the gate sent no "
                        "help request",
                        plan.plate,
                        std::chrono::duration<double>(rec.strandedAt - *rec.paidAt).count()));
  }

  const auto closes = watch.ClosesOnLoop2();
  for (std::size_t i = closesBefore; i < closes.size(); ++i)
    add(Invariant::kCloseOnLoop2,
        base::Sprintf("close pulse while a vehicle had been under the barrier for %d ms",
                      closes[i].occupiedFor.count()));
  return out;
}

int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace sim::soak
