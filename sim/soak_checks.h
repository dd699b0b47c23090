// The invariants the soak holds the gate to after every passage, read from the card reader's own
// ledger, the backend's record of requests, the failed-transaction file and the world:
//
//   double-charge      a card charged more than once for one passage
//   unrecorded-charge  a charge with neither a gate out the backend took nor a record in
//                      "log_failed_transaction.csv"
//   wrong-gate-out     a gate out that does not belong to the vehicle's own payment: a settlement
//                      the reader never charged, another card's, an amount that is not the fee, a
//                      transaction id that is not the stay's, or a free exit for a stay that costs
//   paid-left-behind   a paid vehicle kept behind the closed barrier with no help request
//   close-on-loop2     a close command while a vehicle stood under the barrier
//   passage-end        the gate not at rest (barrier down, state reset) within the bound after the
//                      vehicle left
//   threads, memory    thread count and resident memory not flat over the run (run-wide)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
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
  kPaidLeftBehind,
  kCloseOnLoop2,
  kPassageEnd,
  kThreads,
  kMemory,
  kCount,
};
std::string_view Name(Invariant invariant);

struct Violation {
  Invariant invariant;
  std::string text;
};

// The exit passages of the gate so far, by card number: whose a charge on a card is.
struct Stay {
  int passage = 0;
  std::string trxId;
  std::int64_t fee = 0;
};
using Stays = std::map<std::string, Stay>;

// Waits up to `bound` for the gate to be at rest: barrier down, the flag's steps and statuses
// reset, no per-vehicle payment record left, the card service reading cards again. What is still
// not so at the end (empty when at rest).
std::vector<std::string> WaitForRest(SimGate& gate, std::chrono::milliseconds bound);

// The invariants of one passage that has ended; `closesBefore` is the number of close commands
// under a vehicle seen before it began.
std::vector<Violation> CheckPassage(SimGate& gate, const Watch& watch, const PassagePlan& plan,
                                    const PassageRecord& rec, const Stays& stays,
                                    std::size_t closesBefore);

// Threads of this process now, and its resident memory in KiB.
int ThreadCount();
long RssKiB();

}  // namespace sim::soak
