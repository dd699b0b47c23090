// The invariants the soak holds the gate to after every passage, read from the card reader's own
// ledger, the backend's record of requests, the gate's record files, the relays and the world:
//
//   double-charge      a card charged more than once for one passage
//   unrecorded-charge  a charge with neither a gate out the backend took nor a record in
//                      "log_failed_transaction.csv" by the end of the next passage (a charge the
//                      gate learns of late is recorded late)
//   wrong-gate-out     a gate out that does not belong to the vehicle's own payment: a settlement
//                      the reader never charged, another card's, an amount that is not the stay's
//                      fee, a transaction id that is not the stay's, or a free exit for a stay that
//                      costs and that no operator made free
//   open-unpaid        the barrier opened for a vehicle whose passage had not paid or been freed
//                      (an entry's: issued a ticket)
//   paid-twice         a stay paid more than once (cards, QRIS, cash), or charged after an
//                      operator made its exit free; two payments the gate could not have told
//                      apart (within a moment of each other) count once
//   let-out-twice      two vehicles let out on one stay
//   empty-trx-id       a gate out, failed-transaction record or settlement line with an empty
//                      transaction id
//   paid-left-waiting  a paid vehicle that waited in front of the closed barrier longer than the
//                      bound (60 s on the board) without a help request
//   close-on-loop2     a close command while a vehicle stood under the barrier
//   passage-end        the gate not at rest (barrier down, state reset) within the bound after the
//                      vehicle left
//   companion-flag     the gate wrote the companion service's CSV state while the companion held
//                      the file itself
//   threads, memory    thread count and resident memory not flat over the run (run-wide)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_gate.h"
#include "sim/soak_driver.h"
#include "sim/soak_plan.h"
#include "sim/soak_watch.h"

namespace sim::soak {

enum class Invariant {
  kDoubleCharge,
  kUnrecordedCharge,
  kWrongGateOut,
  kOpenUnpaid,
  kPaidTwice,
  kLetOutTwice,
  kEmptyTrxId,
  kPaidLeftWaiting,
  kCloseOnLoop2,
  kPassageEnd,
  kCompanionFlag,
  kThreads,
  kMemory,
  kCount,
};
std::string_view Name(Invariant invariant);

struct Violation {
  Invariant invariant;
  std::string text;
};

// The stays of one gate's passages so far and what has happened to them.
struct Book {
  struct Stay {
    int passage = 0;
    std::string card;
    std::set<std::int64_t> fees;  // what a card may be charged: the fee, an operator's rate
    std::optional<Clock::time_point> freeExitAt;
    std::vector<std::pair<Clock::time_point, std::string>> payments;  // when, and how
    std::set<int> letOut;                                             // passages
    bool reported = false;                                            // paid twice, told once
  };
  std::map<std::string, Stay> stays;          // by transaction id
  std::map<std::string, std::string> byCard;  // card number: transaction id
  std::set<std::string> chargesBooked;        // settlements already set against a stay
  std::set<std::string> emptyRecordsSeen;     // records with no transaction id, told once
  // Charges with neither an accepted gate out nor a kept record yet, by settlement: the passage
  // and what to report if it stays so.
  std::map<std::string, std::pair<int, std::string>> unrecorded;
};

// How a passage is judged beyond what the watch and the book hold.
struct CheckContext {
  const PassagePlan& plan;
  const PassageRecord& rec;
  std::size_t closesBefore;        // close commands under a vehicle seen before it began
  bool companionStateOverwritten;  // see FaultInjector
  std::chrono::milliseconds helpBound;
};

// Waits up to `bound` for the gate to be at rest: barrier down, the flag's steps and statuses
// reset, no per-vehicle payment record left, the card service reading cards again. What is still
// not so at the end (empty when at rest).
std::vector<std::string> WaitForRest(SimGate& gate, std::chrono::milliseconds bound);

// The invariants of one passage that has ended; enters it in `book`.
std::vector<Violation> CheckPassage(SimGate& gate, const Watch& watch, const CheckContext& c,
                                    Book& book);

// The charges still unrecorded when a gate ends (its last passages' are judged here).
std::vector<Violation> UnrecordedAtEnd(Book& book);

// Threads of this process now, and its resident memory in KiB.
int ThreadCount();
long RssKiB();

}  // namespace sim::soak
