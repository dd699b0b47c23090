/*
 * Judges each finished passage against the gate's invariants, using the card reader's ledger, the
 * watch's gate outs, barrier opens, help requests and loop-2 closes, and the CSV record files in
 * the gate's working folder. CheckPassage writes each exit passage's stay into the Book, which
 * carries state from one passage to the next for a single gate: stays by transaction id, the
 * latest stay of each card, settlements already booked, and charges still waiting to be recorded.
 * A charge with no record is held for one passage before it is reported, and UnrecordedAtEnd
 * reports whatever is left when the gate ends. WaitForRest polls the controller until the gate is
 * at rest, and ThreadCount and RssKiB read /proc for the run-wide checks.
 */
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
#include "records/records.h"

namespace sim::soak {
namespace {

using config::State;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two payments of one stay closer than this are a race the gate could not have seen (a QRIS
// payment is known to the gate only once the gateway has settled it and the backend told it).
constexpr auto kPaymentKnown = 1500ms;

// Settlements from the ledger, the gate outs and both record files all pass through this before
// they are compared, so the case of the hex letters never decides a match.
std::string Upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The lines of a CSV file after its header, split on commas. The gate writes hex settlements
// and texts without separators in them, so a plain split reads its files.
std::vector<std::vector<std::string>> Rows(const fs::path& file, std::string_view firstHeader) {
  // A file that is missing or unreadable yields no rows, because the stream fails and the loop
  // never runs.
  std::vector<std::vector<std::string>> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ',');)
      fields.push_back(f);
    // getline drops a trailing empty field, so "a,b," would give two fields; this adds the third,
    // empty one back.
    if (line.ends_with(",")) fields.emplace_back();
    // Header rows are skipped wherever they appear, not only on the first line, and so are blank
    // lines.
    if (fields.empty() || fields[0] == firstHeader) continue;
    out.push_back(std::move(fields));
  }
  return out;
}

// The records of the failed-transaction file: transaction id and settlement (upper case).
std::vector<std::pair<std::string, std::string>> FailedRecords(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f :
       Rows(folder / "log_failed_transaction.csv", records::GateOutData::kHeader[0]))
    if (f.size() > 2) out.emplace_back(f[1], Upper(f[2]));
  return out;
}

// Every line of the settlement files: transaction id and settlement (upper case).
std::vector<std::pair<std::string, std::string>> SettlementLines(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  // The error_code form means a missing settlement folder gives no lines instead of an exception,
  // and iteration stops at the first error.
  for (auto it = fs::directory_iterator(folder / records::kSettlementFolder, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    for (const auto& f : Rows(it->path(), records::SettlementData::kHeader[0]))
      if (f.size() > 8) out.emplace_back(f[0], Upper(f[8]));
  }
  return out;
}

std::string Short(const std::string& settlement) {
  // A 40-character settlement prints as its first 16 characters followed by "...".
  return settlement.size() > 16 ? settlement.substr(0, 16) + "..." : settlement;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

// kCount and any value outside the enum fall through to "?".
std::string_view Name(Invariant invariant) {
  switch (invariant) {
    case Invariant::kDoubleCharge:
      return "double-charge";
    case Invariant::kUnrecordedCharge:
      return "unrecorded-charge";
    case Invariant::kWrongGateOut:
      return "wrong-gate-out";
    case Invariant::kOpenUnpaid:
      return "open-unpaid";
    case Invariant::kPaidTwice:
      return "paid-twice";
    case Invariant::kLetOutTwice:
      return "let-out-twice";
    case Invariant::kEmptyTrxId:
      return "empty-trx-id";
    case Invariant::kPaidLeftWaiting:
      return "paid-left-waiting";
    case Invariant::kCloseOnLoop2:
      return "close-on-loop2";
    case Invariant::kPassageEnd:
      return "passage-end";
    case Invariant::kCompanionFlag:
      return "companion-flag";
    case Invariant::kThreads:
      return "threads";
    case Invariant::kMemory:
      return "memory";
    case Invariant::kCount:
      break;
  }
  return "?";
}

// Re-checks every 25 ms until nothing is unmet or the bound has passed, then returns the last
// list. The conditions are checked at least once, even when the bound is zero.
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
    // The transaction record is locked only long enough to copy its fields, so the three values
    // come from one consistent moment.
    c.tempTransaction.Lock();
    const std::string tempId = c.tempTransaction.TransactionId;
    // Price is widened to 64 bits before Fine is added, so the sum is computed in 64 bits.
    const std::int64_t tempAmount =
        static_cast<std::int64_t>(c.tempTransaction.Price) + c.tempTransaction.Fine;
    const std::string tempCard = c.tempTransaction.CardNumber;
    c.tempTransaction.Unlock();
    if (!tempId.empty() || tempAmount != 0 || !tempCard.empty())
      out.push_back(
          base::Sprintf("payment record of a gone vehicle kept (%s, Rp %d)", tempId, tempAmount));
    // The card service is judged only when one is loaded; when none is, these two conditions are
    // not checked.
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
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::vector<Violation> CheckPassage(SimGate& gate, const Watch& watch, const CheckContext& c,
                                    Book& book) {
  const PassagePlan& plan = c.plan;
  const PassageRecord& rec = c.rec;
  std::vector<Violation> out;
  auto add = [&](Invariant i, std::string text) { out.push_back({i, std::move(text)}); };
  const fs::path folder = gate.rig().dir.path();
  // Only exit passages create or update stays. Entry passages still have their charges, gate outs,
  // opens and waits checked.
  const bool exit = plan.gateType == "out";

  // The passage's stay, with what the driver and the operator did to it.
  if (exit) {
    // The entry is created when it does not exist. Its fees are reset to the plan's fee plus any
    // rate the operator set, so a charge of either amount is accepted.
    Book::Stay& stay = book.stays[rec.trxId];
    stay.passage = plan.index;
    stay.card = plan.cardNumber;
    stay.fees = {plan.fee};
    if (rec.rate) stay.fees.insert(*rec.rate);
    stay.freeExitAt = rec.freeExitAt;
    for (const auto& at : rec.qrisPaid)
      stay.payments.emplace_back(at, "QRIS");
    for (const auto& at : rec.cashPaid)
      stay.payments.emplace_back(at, "cash");
    // A card always points at the latest stay that used it; a later passage with the same card
    // replaces the mapping.
    book.byCard[plan.cardNumber] = rec.trxId;
  }

  // Charges on this vehicle's card, and every charge by its settlement text.
  std::vector<testing_support::SimReader::Charge> charges;
  std::map<std::string, testing_support::SimReader::Charge> bySettlement;
  // Without a reader both maps stay empty. emplace keeps the first charge when two ledger entries
  // share a settlement.
  if (const auto* reader = gate.rig().reader.get()) {
    for (auto& ch : reader->Ledger()) {
      if (ch.cardNumber == plan.cardNumber) charges.push_back(ch);
      bySettlement.emplace(Upper(paymentreader::Hex(ch.record)), ch);
    }
  }
  const std::vector<GateOutSeen> gateOuts = watch.GateOuts();
  const auto failed = FailedRecords(folder);

  // Every ledger entry carrying this card number is counted, with no filter on time.
  if (charges.size() > 1) {
    std::string amounts;
    for (const auto& ch : charges)
      amounts += base::Sprintf(" Rp %d", ch.amount);
    add(Invariant::kDoubleCharge,
        base::Sprintf("card %s charged %d times:%s (fee Rp %d)", plan.cardNumber, charges.size(),
                      amounts, plan.fee));
  }

  for (const auto& ch : charges) {
    const std::string settlement = Upper(paymentreader::Hex(ch.record));
    const bool sent = std::any_of(gateOuts.begin(), gateOuts.end(), [&](const GateOutSeen& g) {
      return g.accepted && Upper(g.settlement) == settlement;
    });
    const bool kept = std::any_of(failed.begin(), failed.end(),
                                  [&](const auto& f) { return f.second == settlement; });
    // A charge the gate could not know of yet (a reader silent after it) is judged once the next
    // passage has ended, or at the end of the gate (UnrecordedAtEnd).
    if (!sent && !kept && !book.unrecorded.contains(settlement))
      book.unrecorded[settlement] = {
          plan.index,
          base::Sprintf("charge of Rp %d on card %s (settlement %s, passage #%d) has no "
                        "accepted gate out and no record in "
                        "log_failed_transaction.csv",
                        ch.amount, ch.cardNumber, Short(settlement), plan.index)};
  }
  // Resolved charges are dropped, charges from an earlier passage are reported now, and this
  // passage's own charges wait. For example, an unmatched charge found in passage #4 survives the
  // check of #4 and is reported by #5 if it is still unmatched.
  for (auto it = book.unrecorded.begin(); it != book.unrecorded.end();) {
    const auto& [settlement, charge] = *it;
    const bool sent = std::any_of(gateOuts.begin(), gateOuts.end(), [&](const GateOutSeen& g) {
      return g.accepted && Upper(g.settlement) == settlement;
    });
    const bool kept = std::any_of(failed.begin(), failed.end(),
                                  [&](const auto& f) { return f.second == settlement; });
    if (sent || kept) {
      it = book.unrecorded.erase(it);
    } else if (charge.first < plan.index) {
      add(Invariant::kUnrecordedCharge, charge.second);
      it = book.unrecorded.erase(it);
    } else {
      ++it;
    }
  }

  // Gate outs sent while this passage played.
  const auto inPassage = [&](Clock::time_point t) {
    // The window runs up to 30 s after the vehicle left, so gate outs sent late for this passage
    // are still judged here.
    return t >= rec.start && t <= rec.left + std::chrono::seconds(30);
  };
  for (const GateOutSeen& g : gateOuts) {
    if (!inPassage(g.at)) continue;
    if (g.trxId.empty()) {
      add(Invariant::kEmptyTrxId,
          base::Sprintf("gate out with no transaction id (card %s, settlement %s, cash code %s)",
                        g.cardNumber, Short(g.settlement), g.qr));
    }
    if (!g.settlement.empty()) {
      const auto charge = bySettlement.find(Upper(g.settlement));
      if (charge == bySettlement.end()) {
        add(Invariant::kWrongGateOut,
            base::Sprintf("gate out for %s carries settlement %s that the reader never charged "
                          "(an old or another transaction's record)",
                          g.trxId, Short(g.settlement)));
        // A settlement the reader never charged skips the owner and fee checks, which need the
        // ledger entry.
        continue;
      }
      const auto owner = book.byCard.find(charge->second.cardNumber);
      // A charge on a card that no exit stay has used yet is not judged here.
      if (owner == book.byCard.end()) continue;
      const Book::Stay& stay = book.stays[owner->second];
      // Each stay's own gate out is judged in its own passage.
      if (stay.passage != plan.index && g.trxId == owner->second) continue;
      if (g.trxId != owner->second)
        add(Invariant::kWrongGateOut,
            base::Sprintf("gate out names transaction %s for the charge on card %s, whose stay is "
                          "%s (passage #%d)",
                          g.trxId, charge->second.cardNumber, owner->second, stay.passage));
      // The smallest accepted fee is printed, and it can be an operator's rate rather than the
      // plan's fee.
      if (!stay.fees.contains(charge->second.amount))
        add(Invariant::kWrongGateOut,
            base::Sprintf("card %s was charged Rp %d for a stay that costs Rp %d",
                          charge->second.cardNumber, charge->second.amount, *stay.fees.begin()));
    } else if (g.qr.empty() && exit && !rec.freeExitAt) {
      add(Invariant::kWrongGateOut,
          base::Sprintf("free exit sent for %s, a stay that costs Rp %d", g.trxId, plan.fee));
    } else if (!g.qr.empty() && g.trxId != rec.trxId) {
      add(Invariant::kWrongGateOut,
          base::Sprintf("cash gate out names transaction %s; the vehicle's stay is %s", g.trxId,
                        rec.trxId));
    }
  }

  // Records with no transaction id: a real backend refuses them for ever.
  auto emptyRecord = [&](const std::string& where, const std::string& settlement) {
    // The key is the place plus the settlement, so each empty-id record is reported once across
    // all passages of the gate.
    if (!book.emptyRecordsSeen.insert(where + settlement).second) return;
    add(Invariant::kEmptyTrxId,
        base::Sprintf("%s holds a record with no transaction id (settlement %s)", where,
                      Short(settlement)));
  };
  for (const auto& [trxId, settlement] : failed)
    if (trxId.empty()) emptyRecord("log_failed_transaction.csv", settlement);
  for (const auto& [trxId, settlement] : SettlementLines(folder))
    if (trxId.empty()) emptyRecord("the settlement file", settlement);

  // Every charge is set against the stay it paid: the one its gate out or kept record names,
  // otherwise its card's.
  std::set<std::string> touched;
  if (exit) touched.insert(rec.trxId);
  for (const auto& [settlement, ch] : bySettlement) {
    // Each settlement is booked exactly once across passages. The last gate out naming it with an
    // id wins; failing that, the first failed record with an id; failing that, the card's stay.
    if (book.chargesBooked.contains(settlement)) continue;
    std::string trxId;
    for (const GateOutSeen& g : gateOuts)
      if (Upper(g.settlement) == settlement && !g.trxId.empty()) trxId = g.trxId;
    for (const auto& f : failed)
      if (trxId.empty() && f.second == settlement && !f.first.empty()) trxId = f.first;
    if (trxId.empty()) {
      const auto owner = book.byCard.find(ch.cardNumber);
      if (owner == book.byCard.end()) continue;  // a card of a passage still to be entered
      trxId = owner->second;
    }
    book.chargesBooked.insert(settlement);
    book.stays[trxId].payments.emplace_back(
        ch.at, "card " + ch.cardNumber + base::Sprintf(" Rp %d", ch.amount));
    touched.insert(trxId);
  }
  for (const std::string& trxId : touched) {
    Book::Stay& stay = book.stays[trxId];
    if (stay.reported) continue;
    auto payments = stay.payments;
    std::sort(payments.begin(), payments.end());
    std::string why;
    // Each payment is measured against the earliest one, not against its neighbour. With payments
    // at 0 s, 1.0 s and 2.0 s, the one at 2.0 s is reported, 2.0 s after the first.
    for (std::size_t i = 1; i < payments.size() && why.empty(); ++i) {
      if (payments[i].first - payments[0].first > kPaymentKnown)
        why = base::Sprintf("stay %s (passage #%d) paid by %s and again %.1f s later by %s", trxId,
                            stay.passage, payments[0].second,
                            Seconds(payments[i].first - payments[0].first), payments[i].second);
    }
    for (const auto& [at, how] : payments) {
      // Only card charges made more than 1.5 s after the free exit count here; QRIS and cash made
      // after it do not.
      if (why.empty() && stay.freeExitAt && at > *stay.freeExitAt + kPaymentKnown &&
          how.starts_with("card"))
        why = base::Sprintf("stay %s (passage #%d) made free by the operator and then paid by %s",
                            trxId, stay.passage, how);
    }
    if (why.empty()) continue;
    // Reported is set so that a stay is reported at most once, however many later passages touch
    // it.
    stay.reported = true;
    add(Invariant::kPaidTwice, why);
  }

  // The barrier opens for a vehicle once it has paid, been freed or issued a ticket.
  const auto released = rec.ReleasedAt();
  for (const auto& open : watch.Opens()) {
    if (open < rec.start || open > rec.left) continue;
    if (released && open >= *released) continue;
    add(Invariant::kOpenUnpaid,
        base::Sprintf(
            "the barrier opened %.1f s into the passage for %s, which %s",
            Seconds(open - rec.start), plan.plate,
            released ? base::Sprintf("was let through only %.1f s later", Seconds(*released - open))
                     : std::string("had neither paid nor been let through")));
    break;
  }

  // The stays a vehicle that drove through left on: those its gate outs named, or its own.
  // A vehicle that paid for its own stay or was freed left on it: the gate outs of other stays
  // meanwhile are their late bookkeeping (a charge found after its vehicle went).
  if (exit && rec.drove && rec.underAt) {
    std::set<std::string> onStays;
    // When the vehicle's own release came before it reached loop 2, it left on its own stay, and
    // any other gate outs in between are ignored.
    const bool ownRelease = released && *released <= *rec.underAt;
    for (const GateOutSeen& g : gateOuts)
      if (!ownRelease && g.at >= rec.start && g.at <= *rec.underAt && !g.trxId.empty())
        onStays.insert(g.trxId);
    if (onStays.empty()) onStays.insert(rec.trxId);
    for (const std::string& trxId : onStays) {
      Book::Stay& stay = book.stays[trxId];
      stay.letOut.insert(plan.index);
      // The message is produced exactly when a second passage is added, so a third passage on the
      // same stay is not reported again.
      if (stay.letOut.size() == 2)
        add(Invariant::kLetOutTwice,
            base::Sprintf("stay %s (passage #%d) let a vehicle out in passages #%d and #%d", trxId,
                          stay.passage, *stay.letOut.begin(), *stay.letOut.rbegin()));
    }
  }

  const auto helps = watch.Helps();
  for (const PassageRecord::Wait& w : rec.paidWaits) {
    // Only waits longer than the bound are judged. A help request must arrive within the bound of
    // the wait's start.
    if (w.until - w.from <= c.helpBound) continue;
    const bool asked = std::any_of(helps.begin(), helps.end(), [&](const HelpSeen& h) {
      return h.at >= w.from && h.at <= w.from + c.helpBound;
    });
    if (!asked)
      add(Invariant::kPaidLeftWaiting,
          base::Sprintf("%s paid and waited %.1f s in front of the closed barrier; the gate sent "
                        "no help request within %.0f s",
                        plan.plate, Seconds(w.until - w.from), Seconds(c.helpBound)));
  }

  const auto closes = watch.ClosesOnLoop2();
  // Closes recorded before the passage began, counted in closesBefore, are skipped so they are not
  // reported again.
  for (std::size_t i = c.closesBefore; i < closes.size(); ++i)
    add(Invariant::kCloseOnLoop2,
        base::Sprintf("close pulse while a vehicle had been under the barrier for %d ms",
                      closes[i].occupiedFor.count()));

  if (c.companionStateOverwritten)
    add(Invariant::kCompanionFlag,
        "the gate set the companion service's CSV state while the companion held the file");
  return out;
}

// Counts the entries of /proc/self/task, one per thread, and gives 0 when the folder cannot be
// read.
int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  // statm's second field is resident pages. With 4096-byte pages, 1000 pages gives 4000 KiB, and a
  // failed read leaves 0.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Every pending charge is reported whatever its passage, and the map is cleared so that nothing is
// carried into the next gate's book.
std::vector<Violation> UnrecordedAtEnd(Book& book) {
  std::vector<Violation> out;
  for (const auto& [settlement, charge] : book.unrecorded)
    out.push_back({Invariant::kUnrecordedCharge, charge.second + " when the gate ended"});
  book.unrecorded.clear();
  return out;
}

}  // namespace sim::soak
