/*
 * Derives each passage's plan from the run's seed and the passage index alone: the driver's way of
 * paying, the stay, fee, balance and injected faults. Because of that, any passage can be rebuilt
 * without playing the ones before it. MakePlan seeds a Random with Mix(seed, index), draws a
 * payment plan from weighted tables, then draws distinct fault kinds by the kKinds weights of its
 * gate and shapes each one with MakeFault. Fits and PlanFor pair a fault that needs a card or a
 * ticket with a plan that uses one. Random is a SplitMix64 generator, and the Name functions and
 * Summary render plans for timelines and tables.
 */
#include "sim/soak_plan.h"

#include <algorithm>

#include "base/gofmt.h"

namespace sim::soak {
namespace {

using Cmd = testing_support::SimReader::Cmd;
using std::chrono::milliseconds;

// Seeds a Random with `a` xor (`b` times the 64-bit golden-ratio constant) and returns its second
// output, so the seed with each small index 0, 1, 2 starts a well-mixed generator.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  Random r(a ^ (b * 0x9E3779B97F4A7C15ull));
  r.Next();
  return r.Next();
}

// Short names for Summary's reader details; a value outside the switch gives "?".
std::string_view CmdName(Cmd cmd) {
  switch (cmd) {
    case Cmd::kInitialize:
      return "init";
    case Cmd::kCheckBalance:
      return "balance";
    case Cmd::kDeduct:
      return "deduct";
    case Cmd::kCancelCorrection:
      return "cancel";
    case Cmd::kLastTransaction:
      return "last-trx";
  }
  return "?";
}

// A table row whose `value` is drawn with a chance of its weight over the table's total weight.
template <typename T>
struct Weighted {
  T value;
  int weight;
};

// Copies the weights and lets Pick choose a row. The exit plan table's weights total 100, so kCard
// (38) comes up 38% of the time.
template <typename T, std::size_t N>
T Draw(Random& r, const std::array<Weighted<T>, N>& table) {
  std::array<int, N> weights{};
  for (std::size_t i = 0; i < N; ++i)
    weights[i] = table[i].weight;
  return table[r.Pick(weights)].value;
}

// What a fault needs of the driver's plan to take effect.
enum class Needs { kAnything, kCard, kTicket };

// One row of kKinds: the fault, its weight at an exit gate and at an entry gate, and what the
// driver's plan must include for it to strike.
struct Kind {
  Fault fault;
  int exitWeight, entryWeight;
  Needs needs;
};

// How often each fault is drawn at each gate (0: it cannot happen there: an entry gate has no
// card reader, no ticket to scan and no failed-transaction file), and what it needs.
constexpr std::array<Kind, static_cast<std::size_t>(Fault::kCount)> kKinds{{
    {Fault::kBackendDown, 8, 12, Needs::kAnything},
    {Fault::kBackendError, 8, 12, Needs::kAnything},
    {Fault::kBackendSlow, 8, 10, Needs::kAnything},
    {Fault::kBackendTimeout, 6, 8, Needs::kAnything},
    {Fault::kReaderLost, 8, 0, Needs::kCard},
    {Fault::kReaderDelayed, 5, 0, Needs::kCard},
    {Fault::kReaderIgnored, 4, 0, Needs::kCard},
    {Fault::kReaderStatus, 8, 0, Needs::kCard},
    {Fault::kReaderGarbled, 4, 0, Needs::kCard},
    {Fault::kReaderDuplicate, 4, 0, Needs::kCard},
    {Fault::kReaderSilent, 4, 0, Needs::kCard},
    {Fault::kReaderForeign, 3, 0, Needs::kCard},
    {Fault::kDriverBacksOff, 6, 8, Needs::kAnything},
    {Fault::kDriverScansTwice, 3, 0, Needs::kTicket},
    {Fault::kDriverScansLastTicket, 3, 0, Needs::kTicket},
    {Fault::kDriverTapsAgain, 4, 0, Needs::kCard},
    {Fault::kDriverPaysBoth, 4, 0, Needs::kCard},
    {Fault::kDriverLeavesCard, 4, 0, Needs::kCard},
    {Fault::kPrinterSlow, 3, 10, Needs::kAnything},
    {Fault::kPrinterUnplugged, 2, 6, Needs::kAnything},
    {Fault::kDisplaySlow, 5, 8, Needs::kAnything},
    {Fault::kDisplayHung, 4, 6, Needs::kAnything},
    {Fault::kLoopFlicker, 4, 8, Needs::kAnything},
    {Fault::kCompanionBusy, 4, 0, Needs::kCard},
    {Fault::kCompanionSilent, 3, 0, Needs::kCard},
    {Fault::kCompanionDeaf, 3, 0, Needs::kCard},
    {Fault::kCompanionGone, 3, 0, Needs::kCard},
    {Fault::kPowerStop, 5, 6, Needs::kAnything},
    {Fault::kPowerKill, 6, 6, Needs::kAnything},
    {Fault::kOperatorOpen, 4, 4, Needs::kAnything},
    {Fault::kOperatorClose, 3, 4, Needs::kAnything},
    {Fault::kOperatorReset, 3, 4, Needs::kAnything},
    {Fault::kOperatorRate, 3, 0, Needs::kAnything},
    {Fault::kOperatorFree, 3, 0, Needs::kAnything},
    {Fault::kOperatorCash, 3, 0, Needs::kAnything},
}};

// kKinds is indexed by the Fault's value, so its rows must follow the enum's order, with exactly
// one row per kind before kCount.
const Kind& KindOf(Fault f) {
  return kKinds[static_cast<std::size_t>(f)];
}

// A card fault fits every card plan except kBackOffAtFee, even though IsCardPlan counts that one.
// A ticket fault fits the ticket plans, which include kCash. Every other fault fits anything.
bool Fits(Fault f, Plan plan) {
  switch (KindOf(f).needs) {
    case Needs::kCard:
      return IsCardPlan(plan) && plan != Plan::kBackOffAtFee;
    case Needs::kTicket:
      return IsTicketPlan(plan);
    case Needs::kAnything:
      break;
  }
  return true;
}

// A plan of the driver that gives `f` its chance.
Plan PlanFor(Random& r, Fault f, Plan drawn) {
  // The drawn plan stays when the fault fits it and the driver does not back off. Otherwise a card
  // fault gets kCard (60%) or kTicketCard, and a ticket fault gets kTicketCard or kTicketQris
  // evenly. Any other fault only swaps kBackOff for kCard, e.g. a walked display-slow with
  // back-off drawn plays kCard.
  if (Fits(f, drawn) && drawn != Plan::kBackOff) return drawn;
  switch (KindOf(f).needs) {
    case Needs::kCard:
      return r.Chance(0.6) ? Plan::kCard : Plan::kTicketCard;
    case Needs::kTicket:
      return r.Chance(0.5) ? Plan::kTicketCard : Plan::kTicketQris;
    case Needs::kAnything:
      break;
  }
  return drawn == Plan::kBackOff ? Plan::kCard : drawn;
}

// A stage of the passage at a gate, with `from` to `to` (inclusive) the ones a fault can take.
Stage StageBetween(Random& r, bool exit, Stage from, Stage to) {
  // Picks uniformly among the stages from `from` to `to` in enum order, leaving out kRated at an
  // entry gate. The range must keep at least one stage after that skip.
  std::vector<Stage> stages;
  for (int s = static_cast<int>(from); s <= static_cast<int>(to); ++s) {
    // An entry gate shows no fee: its steps are the ticket button and the gate-in.
    if (!exit && static_cast<Stage>(s) == Stage::kRated) continue;
    stages.push_back(static_cast<Stage>(s));
  }
  return stages[static_cast<std::size_t>(
      r.Between(0, static_cast<std::int64_t>(stages.size()) - 1))];
}

// A fault of kind `f` for passage `p`. A walked fault is made to strike: it hits what the
// driver's plan always uses, at a step every passage reaches.
FaultPlan MakeFault(Random& r, Fault f, bool exit, const PassagePlan& p, const Limits& limits,
                    bool walked) {
  // lastSure caps a walked fault's stage: kPaid at an exit, kCharging at an entry.
  FaultPlan fp;
  fp.fault = f;
  const Stage lastSure = exit ? Stage::kPaid : Stage::kCharging;
  // Draws a whole-millisecond span between lo and hi times `limit`, e.g. a 5000 ms limit with 0.1
  // and 0.8 gives 500 to 4000 ms.
  auto fraction = [&](milliseconds limit, double lo, double hi) {
    return milliseconds(r.Between(static_cast<std::int64_t>(limit.count() * lo),
                                  static_cast<std::int64_t>(limit.count() * hi)));
  };
  switch (f) {
    case Fault::kBackendDown:
    case Fault::kBackendError:
    case Fault::kBackendSlow:
    case Fault::kBackendTimeout: {
      static constexpr std::array<Weighted<const char*>, 5> kExit{{
          {"/api/v2/gate/out/check-lpr", 2},
          {"/api/v2/check-parking-rates", 4},
          {"/api/v2/gate/generate-qris", 2},
          {"/api/v2/gate/check-xendit-status", 2},
          {"/api/v2/gate/out", 5},
      }};
      static constexpr std::array<Weighted<const char*>, 2> kEntry{{
          {"/api/v2/gate/in/check-lpr", 1},
          {"/api/v2/gate/in", 2},
      }};
      // Exit targets weigh 2, 4, 2, 2 and 5 out of 15, so gate/out is hit a third of the time. At
      // an entry, check-lpr and gate-in split 1 to 2.
      fp.path = exit ? Draw(r, kExit) : Draw(r, kEntry);
      fp.skip = static_cast<int>(r.Between(0, 1));
      // A walked backend fault always strikes the rate check at an exit, or the gate-in at an
      // entry, with skip 0.
      if (walked) {
        fp.path = exit ? "/api/v2/check-parking-rates" : "/api/v2/gate/in";
        fp.skip = 0;
      }
      // The fault takes one or two hits. A slow backend waits 10 to 80% of limits.backend. A
      // timeout waits the limit plus 10 to 50%, so it always overruns a positive limit, e.g. a
      // 4000 ms limit gives 4400 to 6000 ms.
      fp.count = static_cast<int>(r.Between(1, 2));
      if (f == Fault::kBackendSlow) fp.delay = fraction(limits.backend, 0.1, 0.8);
      if (f == Fault::kBackendTimeout)
        fp.delay = limits.backend + fraction(limits.backend, 0.1, 0.5);
      break;
    }
    case Fault::kReaderLost:
    case Fault::kReaderDelayed:
    case Fault::kReaderIgnored:
    case Fault::kReaderGarbled:
    case Fault::kReaderDuplicate: {
      static constexpr std::array<Weighted<Cmd>, 3> kCmds{{
          {Cmd::kCheckBalance, 3},
          {Cmd::kDeduct, 6},
          {Cmd::kLastTransaction, 3},
      }};
      // The debit is drawn half the time (6 of 12); fp.skip is 1 to 3 in 30% of draws, else 0.
      fp.cmd = Draw(r, kCmds);
      fp.skip = static_cast<int>(r.Chance(0.3) ? r.Between(1, 3) : 0);
      // Late: sometimes after the gate gave up, when it is a stale reply on the line. A copy of
      // a reply comes after the reply has ended, by a gap the reader needs to tell it apart.
      if (f == Fault::kReaderDelayed) fp.delay = fraction(limits.reader, 0.1, 1.5);
      if (f == Fault::kReaderDuplicate) fp.delay = fraction(limits.reader, 0.1, 1.2);
      fp.variant = static_cast<int>(r.Between(0, 1));  // garbled: 0 check byte, 1 cut short
      if (walked) {
        fp.cmd = Cmd::kDeduct;
        fp.skip = 0;
      }
      break;
    }
    case Fault::kReaderStatus: {
      static constexpr std::array<Weighted<Cmd>, 3> kCmds{{
          {Cmd::kCheckBalance, 2},
          {Cmd::kDeduct, 6},
          {Cmd::kLastTransaction, 4},
      }};
      fp.cmd = Draw(r, kCmds);
      // Every status of the reader's table, some it does not list, and reply code 2 (""). A
      // last-transaction query that fails proves nothing about a charge.
      static constexpr std::array<const char*, 13> kDeduct{
          "011001", "011002", "011003", "011004", "011005", "011005", "011006",
          "011007", "011009", "011010", "011008", "0110fe", ""};
      static constexpr std::array<const char*, 6> kQuery{"011001", "011002", "011003",
                                                         "011008", "ffffff", ""};
      if (fp.cmd == Cmd::kDeduct) {
        // "011005" appears twice in kDeduct, so it is drawn 2 times in 13.
        fp.status = kDeduct[static_cast<std::size_t>(r.Between(0, kDeduct.size() - 1))];
        // An interrupted debit, or a status the table does not list, may have charged the card.
        const bool unlisted = fp.status == "011008" || fp.status == "0110fe";
        // Only an interrupted, unlisted or empty status can mark the debit carried out, and then
        // with an even chance. A listed status such as 011003 never does.
        fp.carriedOut = (fp.status == "011005" || unlisted || fp.status.empty()) && r.Chance(0.5);
      } else {
        // carriedOut is not set on this branch: a query's status marks no charge.
        fp.status = kQuery[static_cast<std::size_t>(r.Between(0, kQuery.size() - 1))];
      }
      fp.skip = static_cast<int>(r.Chance(0.3) ? r.Between(1, 2) : 0);
      if (walked) fp.skip = 0;
      break;
    }
    case Fault::kReaderSilent:
      fp.cmd = Cmd::kDeduct;
      // The silence lasts 0.3 to 3 s in 60% of draws, otherwise 5 to 12 s.
      fp.delay = milliseconds(r.Chance(0.6) ? r.Between(300, 3000) : r.Between(5000, 12000));
      break;
    case Fault::kReaderForeign:
      fp.variant = static_cast<int>(r.Between(0, 2));  // 0 merchant, 1 terminal, 2 both
      break;
    case Fault::kDriverBacksOff:
      // The driver backs off at a stage from arrival up to lastSure when walked; otherwise up to
      // kRecording at an exit or kPaid at an entry. `again` is set half the time and shows as
      // "returns" in Summary.
      fp.stage = StageBetween(r, exit, Stage::kArrival,
                              walked ? lastSure
                              : exit ? Stage::kRecording
                                     : Stage::kPaid);
      fp.delay = milliseconds(r.Between(0, 200));
      fp.again = r.Chance(0.5);
      break;
    case Fault::kDriverScansTwice:
      fp.stage = r.Chance(0.5) ? Stage::kPrompted : Stage::kRated;
      fp.delay = milliseconds(r.Between(50, 500));
      break;
    case Fault::kDriverScansLastTicket:
      fp.stage = Stage::kPrompted;
      break;
    case Fault::kDriverTapsAgain:
      fp.stage = Stage::kPaid;
      fp.delay = milliseconds(r.Between(0, 400));
      break;
    case Fault::kDriverPaysBoth:
      fp.stage = Stage::kRated;
      fp.delay = milliseconds(r.Between(200, 500));
      fp.variant = static_cast<int>(r.Between(0, 1));  // 0 QRIS first, 1 the card first
      break;
    case Fault::kDriverLeavesCard:
      break;
    case Fault::kPrinterSlow:
      fp.delay = fraction(limits.print, 0.5, 0.95);
      break;
    case Fault::kPrinterUnplugged:
      break;
    case Fault::kDisplaySlow:
      // The delay is 40 to 95% of limits.display, so a slow display always answers inside that
      // limit.
      fp.stage = StageBetween(r, exit, Stage::kArrival, walked ? lastSure : Stage::kUnder);
      fp.delay = fraction(limits.display, 0.4, 0.95);
      fp.count = static_cast<int>(r.Between(1000, 4000));  // ms it lasts
      break;
    case Fault::kDisplayHung:
      fp.stage = StageBetween(r, exit, Stage::kArrival, walked ? lastSure : Stage::kPaid);
      fp.delay = milliseconds(r.Between(500, 2000));
      break;
    case Fault::kLoopFlicker:
      // While the vehicle waits in front of the barrier, as the ticket or receipt task may hold
      // the gate's events: long enough for the sampler to see, shorter than the loop's
      // debouncing, as the gate expects of a glitch.
      fp.stage =
          walked ? Stage::kCharging
                 : StageBetween(r, exit, Stage::kCharging, exit ? Stage::kRecording : Stage::kPaid);
      fp.delay = milliseconds(r.Between(0, 300));
      fp.variant = static_cast<int>(r.Between(25, 50));  // ms the loop is on
      break;
    case Fault::kCompanionBusy:
    case Fault::kCompanionSilent:
    case Fault::kCompanionDeaf:
    case Fault::kCompanionGone:
      // Companion kinds have an entry weight of 0, so this range only ever runs at an exit. A
      // walked one is fixed at kRated, and the delay is 0.2 to 2.5 s in 70% of draws, else 4 to 10
      // s.
      fp.stage = StageBetween(r, exit, Stage::kRated, Stage::kPaid);
      if (walked) fp.stage = Stage::kRated;
      fp.delay = milliseconds(r.Chance(0.7) ? r.Between(200, 2500) : r.Between(4000, 10000));
      break;
    case Fault::kPowerStop:
    case Fault::kPowerKill:
      // A power fault may strike as late as kLeaving, within 150 ms of reaching its stage's point.
      fp.stage = StageBetween(r, exit, Stage::kArrival, walked ? lastSure : Stage::kLeaving);
      fp.delay = milliseconds(r.Between(0, 150));
      break;
    case Fault::kOperatorOpen:
    case Fault::kOperatorClose:
    case Fault::kOperatorReset:
      // Up to the vehicle under the barrier: an operator's command for a vehicle that has gone is
      // the next one's.
      fp.stage = StageBetween(r, exit, Stage::kArrival, walked ? lastSure : Stage::kUnder);
      fp.delay = milliseconds(r.Between(0, 150));
      break;
    case Fault::kOperatorRate:
    case Fault::kOperatorFree:
    case Fault::kOperatorCash:
      // A rate is set for a vehicle the gate knows: after its plate check.
      fp.stage =
          StageBetween(r, exit, Stage::kPrompted, walked ? Stage::kRated : Stage::kRecording);
      fp.delay = milliseconds(r.Between(0, 150));
      // The rate is the fee moved by -2000 to +4000 in steps of 1000, and never below 1000. Fee
      // 3000 with -2 gives 1000; fee 7000 with +4 gives 11000.
      fp.amount = std::max<std::int64_t>(1000, p.fee + 1000 * r.Between(-2, 4));
      // Now and then a rate past 32 bits, whose low bits are a small amount: a gate that keeps
      // rates in an int shows one amount and charges another.
      if (f == Fault::kOperatorRate && r.Chance(0.15)) fp.amount += std::int64_t{1} << 32;
      break;
    // kCount yields a FaultPlan with only `fault` set.
    case Fault::kCount:
      break;
  }
  return fp;
}

}  // namespace

// Each call advances the state by the golden-ratio constant and mixes it with two
// xor-shift-multiply rounds, so one seed always yields one sequence.
std::uint64_t Random::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Both ends are included: Between(1, 3) is 1 + Next() % 3. When hi <= lo it returns lo without
// advancing the state, so that case consumes no draw.
std::int64_t Random::Between(std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) return lo;
  const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
  return lo + static_cast<std::int64_t>(Next() % span);
}

// Takes the top 53 bits as a double in [0, 1). Chance(0.75) is true for three draws in four,
// Chance(1) always holds and Chance(0) never does.
bool Random::Chance(double p) {
  return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p;
}

// Walks the running total: with {25, 45, 22, 8}, a draw of 30 passes the first 25 and lands in
// index 1 with 5 left. A zero weight is never picked while the total is positive.
std::size_t Random::Pick(std::span<const int> weights) {
  int total = 0;
  for (const int w : weights)
    total += w;
  std::int64_t at = Between(0, total - 1);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (at < weights[i]) return i;
    at -= weights[i];
  }
  return weights.size() - 1;
}

// kTicketCard is both a card plan and a ticket plan, and kCash counts as a ticket plan.
bool IsCardPlan(Plan p) {
  return p == Plan::kCard || p == Plan::kCardHold || p == Plan::kCardLow ||
         p == Plan::kTicketCard || p == Plan::kBackOffAtFee;
}

bool IsTicketPlan(Plan p) {
  return p == Plan::kTicketQris || p == Plan::kTicketCard || p == Plan::kCash;
}

// Names for summaries and tables; kCount, or any value outside the enum, gives "?".
std::string_view Name(Plan plan) {
  switch (plan) {
    case Plan::kCard:
      return "card";
    case Plan::kCardHold:
      return "card-hold";
    case Plan::kCardLow:
      return "card-low";
    case Plan::kTicketQris:
      return "ticket-qris";
    case Plan::kTicketCard:
      return "ticket-card";
    case Plan::kCash:
      return "cash";
    case Plan::kBackOff:
      return "back-off";
    case Plan::kBackOffAtFee:
      return "back-off-at-fee";
    case Plan::kEntryTicket:
      return "entry-ticket";
    case Plan::kCount:
      break;
  }
  return "?";
}

std::string_view Name(Fault fault) {
  switch (fault) {
    case Fault::kBackendDown:
      return "backend-down";
    case Fault::kBackendError:
      return "backend-error";
    case Fault::kBackendSlow:
      return "backend-slow";
    case Fault::kBackendTimeout:
      return "backend-timeout";
    case Fault::kReaderLost:
      return "reader-lost";
    case Fault::kReaderDelayed:
      return "reader-delayed";
    case Fault::kReaderIgnored:
      return "reader-ignored";
    case Fault::kReaderStatus:
      return "reader-status";
    case Fault::kReaderGarbled:
      return "reader-garbled";
    case Fault::kReaderDuplicate:
      return "reader-duplicate";
    case Fault::kReaderSilent:
      return "reader-silent";
    case Fault::kReaderForeign:
      return "reader-foreign";
    case Fault::kDriverBacksOff:
      return "driver-backs-off";
    case Fault::kDriverScansTwice:
      return "driver-scans-twice";
    case Fault::kDriverScansLastTicket:
      return "driver-scans-last-ticket";
    case Fault::kDriverTapsAgain:
      return "driver-taps-again";
    case Fault::kDriverPaysBoth:
      return "driver-pays-both";
    case Fault::kDriverLeavesCard:
      return "driver-leaves-card";
    case Fault::kPrinterSlow:
      return "printer-slow";
    case Fault::kPrinterUnplugged:
      return "printer-unplugged";
    case Fault::kDisplaySlow:
      return "display-slow";
    case Fault::kDisplayHung:
      return "display-hung";
    case Fault::kLoopFlicker:
      return "loop-flicker";
    case Fault::kCompanionBusy:
      return "companion-busy";
    case Fault::kCompanionSilent:
      return "companion-silent";
    case Fault::kCompanionDeaf:
      return "companion-deaf";
    case Fault::kCompanionGone:
      return "companion-gone";
    case Fault::kPowerStop:
      return "power-stop";
    case Fault::kPowerKill:
      return "power-kill";
    case Fault::kOperatorOpen:
      return "operator-open";
    case Fault::kOperatorClose:
      return "operator-close";
    case Fault::kOperatorReset:
      return "operator-reset";
    case Fault::kOperatorRate:
      return "operator-rate";
    case Fault::kOperatorFree:
      return "operator-free";
    case Fault::kOperatorCash:
      return "operator-cash";
    case Fault::kCount:
      break;
  }
  return "?";
}

std::string_view Name(Stage stage) {
  switch (stage) {
    case Stage::kArrival:
      return "arrival";
    case Stage::kPrompted:
      return "prompted";
    case Stage::kRated:
      return "rated";
    case Stage::kCharging:
      return "charging";
    case Stage::kPaid:
      return "paid";
    case Stage::kRecording:
      return "recording";
    case Stage::kUnder:
      return "under";
    case Stage::kLeaving:
      return "leaving";
    case Stage::kCount:
      break;
  }
  return "?";
}

bool PassagePlan::Has(Fault fault) const {
  return Find(fault) != nullptr;
}

// Returns the first fault of that kind; MakePlan adds each kind at most once.
const FaultPlan* PassagePlan::Find(Fault fault) const {
  for (const FaultPlan& f : faults) {
    if (f.fault == fault) return &f;
  }
  return nullptr;
}

// A one-hour card passage reads like "#7 out card fee 5000 balance 12000:
// driver-backs-off(returns) 150ms@paid". Fee and balance are left out for entry tickets and
// back-offs.
std::string PassagePlan::Summary() const {
  std::string out = base::Sprintf("#%d %s %s", index, gateType, std::string(Name(plan)));
  if (plan != Plan::kEntryTicket && plan != Plan::kBackOff)
    out += base::Sprintf(" fee %d balance %d", fee, balance);
  if (rollBack) out += " roll-back";
  if (receipt) out += " receipt";
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const FaultPlan& f = faults[i];
    out += i == 0 ? ": " : ", ";
    out += std::string(Name(f.fault));
    std::vector<std::string> details;
    if (!f.path.empty()) {
      // A backend fault shows its path after "/v2/" with its skip and count, e.g.
      // "check-parking-rates after 1 x2".
      std::string d = f.path.substr(f.path.rfind("/v2/") + 4);
      if (f.skip > 0) d += base::Sprintf(" after %d", f.skip);
      if (f.count > 1) d += base::Sprintf(" x%d", f.count);
      details.push_back(d);
    }
    switch (f.fault) {
      case Fault::kReaderLost:
      case Fault::kReaderDelayed:
      case Fault::kReaderIgnored:
      case Fault::kReaderDuplicate:
      case Fault::kReaderGarbled:
      case Fault::kReaderStatus: {
        std::string d(CmdName(f.cmd));
        if (f.fault == Fault::kReaderGarbled) d += f.variant == 0 ? " bad check" : " cut short";
        if (f.fault == Fault::kReaderStatus) {
          d += " " + (f.status.empty() ? std::string("resp 2") : f.status);
          if (f.carriedOut) d += " charged";
        }
        if (f.skip > 0) d += base::Sprintf(" after %d", f.skip);
        details.push_back(d);
        break;
      }
      case Fault::kReaderForeign:
        details.push_back(f.variant == 0 ? "merchant" : f.variant == 1 ? "terminal" : "both");
        break;
      case Fault::kDriverBacksOff:
        if (f.again) details.push_back("returns");
        break;
      case Fault::kDriverPaysBoth:
        details.push_back(f.variant == 0 ? "QRIS first" : "card first");
        break;
      case Fault::kDisplaySlow:
        details.push_back(base::Sprintf("for %dms", f.count));
        break;
      case Fault::kLoopFlicker:
        details.push_back(base::Sprintf("%dms", f.variant));
        break;
      case Fault::kOperatorRate:
        details.push_back(base::Sprintf("Rp %d", f.amount));
        break;
      default:
        break;
    }
    for (std::size_t d = 0; d < details.size(); ++d)
      out += (d == 0 ? "(" : ", ") + details[d] + (d + 1 == details.size() ? ")" : "");
    if (f.delay.count() > 0) out += base::Sprintf(" %dms", f.delay.count());
    out += "@" + std::string(Name(f.stage));
  }
  return out;
}

// Both lists are built once per process from kKinds in table order, keeping the kinds whose weight
// at that gate is positive: 35 at an exit and 15 at an entry. Any gate type other than "out" gets
// the entry list.
std::span<const Fault> FaultsAt(const std::string& gateType) {
  static const auto list = [](bool exit) {
    std::vector<Fault> out;
    for (const Kind& k : kKinds) {
      if ((exit ? k.exitWeight : k.entryWeight) > 0) out.push_back(k.fault);
    }
    return out;
  };
  static const std::vector<Fault> exit = list(true), entry = list(false);
  return gateType == "out" ? exit : entry;
}

std::string SegmentGateType(const PlanOptions& o, int segment) {
  // Walk mode makes even segments exits and odd ones entries. Otherwise each segment's own
  // generator makes it an exit three times in four, and the offset keeps that generator from being
  // the one for passage `segment`.
  if (o.walk) return segment % 2 == 0 ? "out" : "in";
  Random r(Mix(o.seed, 0x5E6000000ull + static_cast<std::uint64_t>(segment)));
  return r.Chance(0.75) ? "out" : "in";
}

PassagePlan MakePlan(const PlanOptions& o, int index, const std::string& gateType) {
  // Every draw from `r` below happens in a fixed order. Adding, removing or reordering a draw
  // changes all later ones, so a seed would no longer replay the passages it produced before.
  Random r(Mix(o.seed, static_cast<std::uint64_t>(index)));
  PassagePlan p;
  p.seed = o.seed;
  p.index = index;
  p.gateType = gateType;
  const bool exit = gateType == "out";
  if (exit) {
    static constexpr std::array<Weighted<Plan>, 8> kPlans{{
        {Plan::kCard, 38},
        {Plan::kCardHold, 10},
        {Plan::kCardLow, 8},
        {Plan::kTicketQris, 14},
        {Plan::kTicketCard, 8},
        {Plan::kCash, 6},
        {Plan::kBackOff, 6},
        {Plan::kBackOffAtFee, 10},
    }};
    p.plan = Draw(r, kPlans);
  } else {
    static constexpr std::array<Weighted<Plan>, 2> kPlans{{
        {Plan::kEntryTicket, 85},
        {Plan::kBackOff, 15},
    }};
    p.plan = Draw(r, kPlans);
  }
  // A walk gives each passage's first fault in turn, and the driver a plan it can strike.
  const std::span<const Fault> kinds = FaultsAt(gateType);
  std::optional<Fault> walked;
  if (o.walk) {
    // The walked kind cycles with the passage's position in its segment, wrapping when the segment
    // holds more passages than the gate has kinds.
    walked = kinds[static_cast<std::size_t>(index % kSegmentLength) % kinds.size()];
    // A walked entry passage always takes a ticket and never backs off.
    p.plan = exit ? PlanFor(r, *walked, p.plan) : Plan::kEntryTicket;
  }
  // Passage 7 gets plate "B 1007 SOK", ticket TIK50000007 and card 6013000000000007.
  p.plate = base::Sprintf("B %d SOK", 1000 + index);
  p.ticket = base::Sprintf("TIK%08d", 50000000 + index);
  p.cardNumber = base::Sprintf("6013%012d", index);
  const int hours = static_cast<int>(r.Between(0, 5));
  // A stay is `hours` (0 to 5) plus 10 to 45 minutes. The fee is 3000 below an hour, else 3000
  // plus 2000 per hour, e.g. hours 2 gives 130 to 165 minutes and a fee of 7000.
  p.parked = std::chrono::minutes(60 * hours + r.Between(10, 45));
  p.fee = hours == 0 ? 3000 : 3000 + 2000 * hours;
  // kCardLow always holds less than the fee (0 to fee - 1); every other plan holds the fee plus up
  // to 40000.
  p.balance = static_cast<std::uint32_t>(p.plan == Plan::kCardLow ? r.Between(0, p.fee - 1)
                                                                  : p.fee + r.Between(0, 40000));
  p.rollBack = r.Chance(0.12);
  // A receipt is asked for only at an exit on a card plan, in one passage of five.
  p.receipt = exit && IsCardPlan(p.plan) && r.Chance(0.2);

  std::vector<int> weights;
  for (const Fault f : kinds)
    weights.push_back(exit ? KindOf(f).exitWeight : KindOf(f).entryWeight);
  static constexpr std::array<int, 4> kHowMany{25, 45, 22, 8};
  // The index drawn from kHowMany is the fault count: none 25%, one 45%, two 22%, three 8%. A
  // walked passage has at least one.
  const std::size_t n = std::max<std::size_t>(r.Pick(kHowMany), walked ? 1 : 0);
  if (walked) {
    p.faults.push_back(MakeFault(r, *walked, exit, p, o.limits, true));
    // A receipt is what an exit prints.
    if (*walked == Fault::kPrinterSlow && exit) p.receipt = true;
  }
  // Faults that cannot strike the driver's plan are drawn again, a few times at most.
  for (int draws = 0; p.faults.size() < n && draws < 20; ++draws) {
    const Fault f = kinds[r.Pick(weights)];
    if (p.Has(f) || !Fits(f, p.plan)) continue;
    p.faults.push_back(MakeFault(r, f, exit, p, o.limits, false));
  }
  return p;
}

}  // namespace sim::soak
