// What happens in one passage of the soak: the gate it takes place at, what the driver means to
// do, and the faults injected on the way. Everything is drawn from the run's seed and the
// passage's number alone, so that one passage can be played again by itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/sim_reader.h"

namespace sim::soak {

// A pseudo-random sequence (splitmix64) that draws the same numbers on every platform and
// standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  // Uniform in [lo, hi].
  std::int64_t Between(std::int64_t lo, std::int64_t hi);
  bool Chance(double p);
  // An index drawn with the given weights.
  std::size_t Pick(std::span<const int> weights);

 private:
  std::uint64_t state_;
};

// What the driver means to do.
enum class Plan {
  kCard,          // exit: taps a card to see the fee, taps again to pay
  kCardHold,      // exit: holds the card on the reader until the barrier opens
  kCardLow,       // exit: the card's balance is short of the fee; pays by QRIS instead
  kTicketQris,    // exit: scans the parking ticket and pays the QRIS code
  kTicketCard,    // exit: scans the parking ticket and pays by card
  kCash,          // exit: scans the ticket, pays the attendant and scans the cash code
  kBackOff,       // exit or entry: pulls up and backs away before doing anything
  kBackOffAtFee,  // exit: sees the fee and backs away without paying
  kEntryTicket,   // entry: takes a ticket with the button
  kCount,
};
std::string_view Name(Plan plan);

enum class Fault {
  kBackendDown,       // requests of one path answered 502 by the proxy; the backend never sees them
  kBackendError,      // the backend answers one path with an internal error
  kBackendSlow,       // answers of one path come late, within the gate's time limit
  kBackendTimeout,    // answers of one path come after the gate gave up (the backend did act)
  kReaderLost,        // the reader carries out a command and its reply is lost
  kReaderDelayed,     // the reader's reply to a command comes late
  kReaderIgnored,     // the reader neither carries out nor answers a command
  kCompanionBusy,     // the companion service holds the failed-transaction file for a while
  kCompanionSilent,   // the companion service takes requests and answers none for a while
  kDisplayHung,       // the display service takes requests and answers late for a while
  kPrinterUnplugged,  // the printer is gone for the passage
  kRestart,           // the gate's program ends and is started again in the middle of the passage
  kOperatorClose,     // an operator closes the barrier remotely while the vehicle is under it
  kCount,
};
std::string_view Name(Fault fault);

// Where in the passage a fault is armed.
enum class Stage {
  kArrival,    // as the vehicle pulls up
  kRated,      // once the fee is on the display
  kDeducting,  // once the reader has been asked to charge the card
  kPaid,       // right after the vehicle paid
  kUnder,      // while the vehicle is under the barrier
};
std::string_view Name(Stage stage);

struct FaultPlan {
  Fault fault;
  Stage stage = Stage::kArrival;
  std::string path;                       // backend faults: the path they hit
  testing_support::SimReader::Cmd cmd{};  // reader faults: the command they hit
  int skip = 0;                           // matching requests let through first
  int count = 1;                          // requests, replies or companion queries hit
  std::chrono::milliseconds delay{0};     // slow answers; how long a display or companion hangs
};

struct PassagePlan {
  std::uint64_t seed = 0;
  int index = 0;
  std::string gateType;  // "in" or "out"
  Plan plan = Plan::kCard;
  std::vector<FaultPlan> faults;
  std::string plate, ticket, cardNumber;
  std::chrono::minutes parked{0};  // exit: how long the vehicle has been in
  std::int64_t fee = 0;            // exit: what the stay costs
  std::uint32_t balance = 0;       // exit: the card's balance
  bool rollBack = false;           // the vehicle rolls back onto loop 2 once it has left it
  bool receipt = false;            // exit: the driver asks for a receipt after paying

  bool Has(Fault fault) const;
  const FaultPlan* Find(Fault fault) const;
  // "#12 out card-hold: reader-lost(deduct)@arrival, restart@paid"
  std::string Summary() const;
};

// Passages come in segments played at one gate; a new gate (and working folder) starts each.
inline constexpr int kSegmentLength = 40;
// The gate type of segment `segment`: mostly exits, where the money is.
std::string SegmentGateType(std::uint64_t seed, int segment);
// The plan of passage `index` (from 0), at a gate of `gateType`, whose backend time limit is
// `backendLimit`.
PassagePlan MakePlan(std::uint64_t seed, int index, const std::string& gateType,
                     std::chrono::milliseconds backendLimit);

}  // namespace sim::soak
