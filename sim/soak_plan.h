// What happens in one passage of the soak: the gate it takes place at, what the driver means to
// do, and the faults injected on the way. Everything is drawn from the run's seed and the
// passage's number alone, so that one passage can be played again by itself.
//
// The faults are what every actor around the gate can do to it: the backend, the card reader,
// the driver, slow or missing devices, the companion service, the power and the operator. Each
// fault has the step of the passage at which it strikes (a stage); a fault bound to a request or
// a command waits for it from the vehicle's arrival on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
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
// Whether the driver of `plan` pays (or means to pay) with a card.
bool IsCardPlan(Plan plan);
// Whether the driver of `plan` scans a ticket.
bool IsTicketPlan(Plan plan);

enum class Fault {
  // The backend.
  kBackendDown,     // requests of one path answered 502 by the proxy; the backend never sees them
  kBackendError,    // the backend answers one path with an internal error
  kBackendSlow,     // answers of one path come late, within the gate's time limit
  kBackendTimeout,  // answers of one path come after the gate gave up (the backend did act)
  // The card reader.
  kReaderLost,       // it carries out a command and its reply is lost
  kReaderDelayed,    // its reply to a command comes late, sometimes after the gate gave up
  kReaderIgnored,    // it neither carries out nor answers a command
  kReaderStatus,     // it answers a command with a status of its table or an unlisted one
  kReaderGarbled,    // it carries out a command and its reply is cut short or fails its check
  kReaderDuplicate,  // it sends its reply to a command twice
  kReaderSilent,     // it charges a card and then answers nothing for a while
  kReaderForeign,    // its records name other merchant and terminal ids than it reported
  // The driver.
  kDriverBacksOff,         // backs away at some step, maybe after paying; may pull up again
  kDriverScansTwice,       // scans the ticket a second time
  kDriverScansLastTicket,  // first scans the ticket of the vehicle before
  kDriverTapsAgain,        // taps the card again right after it paid
  kDriverPaysBoth,         // pays the QRIS code and taps the card at the same moment
  kDriverLeavesCard,       // leaves the card on the reader until the vehicle drives off
  // Slow and missing devices.
  kPrinterSlow,       // prints take nearly as long as the gate allows
  kPrinterUnplugged,  // the printer is gone for the passage
  kDisplaySlow,       // the display service answers late, within the gate's limit, for a while
  kDisplayHung,       // the display service answers after the gate's limit for a while
  kLoopFlicker,       // loop 2 comes on for a moment shorter than its debouncing
  // The companion service.
  kCompanionBusy,    // it works on the failed-transaction file itself for a while
  kCompanionSilent,  // it takes requests and answers none for a while
  kCompanionDeaf,    // it accepts no connection for a while: its backlog is full
  kCompanionGone,    // it is not running for a while: connections are refused
  // Power.
  kPowerStop,  // the program is stopped the orderly way and started again
  kPowerKill,  // the program is killed outright and started again
  // The operator, through the gate's local API.
  kOperatorOpen,   // opens the barrier
  kOperatorClose,  // closes the barrier
  kOperatorReset,  // resets the transaction
  kOperatorRate,   // sets another parking rate for the vehicle
  kOperatorFree,   // sets the parking rate 0: a free exit
  kOperatorCash,   // takes cash from the driver and scans the cash code
  kCount,
};
std::string_view Name(Fault fault);

// The steps of a passage at which a fault can strike. At an exit: the vehicle pulls up, the
// first screen for it, the fee on the display, the card being charged (the reader asked to
// deduct), the money paid (the card charged, the QRIS code paid, the cash handed over), the
// gate out on its way to the backend, the vehicle under the barrier, the vehicle gone and the
// barrier coming down. At an entry the fee is the driver's ticket button, the charge the gate-in
// request on its way, the payment its answer.
enum class Stage {
  kArrival,
  kPrompted,
  kRated,
  kCharging,
  kPaid,
  kRecording,
  kUnder,
  kLeaving,
  kCount,
};
std::string_view Name(Stage stage);

struct FaultPlan {
  Fault fault;
  Stage stage = Stage::kArrival;
  std::chrono::milliseconds delay{0};     // after the stage; how late or how long a peer is
  std::string path;                       // backend faults: the path they hit
  testing_support::SimReader::Cmd cmd{};  // reader faults: the command they hit
  std::string status;                     // reader-status: the status ("": reply code 2)
  bool carriedOut = false;                // reader-status: the command was carried out
  bool again = false;                     // driver-backs-off: pulls up again
  int variant = 0;                        // kinds that go more than one way: which
  std::int64_t amount = 0;                // operator-rate: the new rate
  int skip = 0;                           // matching requests let through first
  int count = 1;                          // requests or replies hit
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
  // "#12 out card-hold: reader-lost(deduct)@arrival, power-kill 40ms@paid"
  std::string Summary() const;
};

// The gate's limits the faults are measured against.
struct Limits {
  std::chrono::milliseconds backend;  // a backend exchange
  std::chrono::milliseconds reader;   // a reader's reply
  std::chrono::milliseconds display;  // a request to the display service
  std::chrono::milliseconds print;    // a ticket or receipt
};

// Passages come in segments played at one gate; a new gate (and working folder) starts each.
inline constexpr int kSegmentLength = 40;

// How a run draws its passages.
struct PlanOptions {
  std::uint64_t seed = 0;
  Limits limits;
  // Every passage's first fault walks the kinds in turn, and segments take turns at exit and
  // entry gates: a short run injects every kind.
  bool walk = false;
};

// The gate type of segment `segment`: mostly exits, where the money is.
std::string SegmentGateType(const PlanOptions& options, int segment);
// The plan of passage `index` (from 0), at a gate of `gateType`.
PassagePlan MakePlan(const PlanOptions& options, int index, const std::string& gateType);
// The fault kinds that can happen at a gate of `gateType`.
std::span<const Fault> FaultsAt(const std::string& gateType);

}  // namespace sim::soak
