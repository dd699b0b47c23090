#include "sim/soak_plan.h"

#include <algorithm>

#include "base/gofmt.h"

namespace sim::soak {
namespace {

using Cmd = testing_support::SimReader::Cmd;

std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  Random r(a ^ (b * 0x9E3779B97F4A7C15ull));
  r.Next();
  return r.Next();
}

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

template <typename T>
struct Weighted {
  T value;
  int weight;
};

template <typename T, std::size_t N>
T Draw(Random& r, const std::array<Weighted<T>, N>& table) {
  std::array<int, N> weights{};
  for (std::size_t i = 0; i < N; ++i)
    weights[i] = table[i].weight;
  return table[r.Pick(weights)].value;
}

bool IsCardPlan(Plan p) {
  return p == Plan::kCard || p == Plan::kCardHold || p == Plan::kCardLow ||
         p == Plan::kTicketCard || p == Plan::kBackOffAtFee;
}

FaultPlan MakeFault(Random& r, Fault f, bool exit, std::chrono::milliseconds backendLimit) {
  using std::chrono::milliseconds;
  FaultPlan fp;
  fp.fault = f;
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
      fp.path = exit ? Draw(r, kExit) : Draw(r, kEntry);
      fp.skip = static_cast<int>(r.Between(0, 1));
      fp.count = static_cast<int>(r.Between(1, 2));
      if (f == Fault::kBackendSlow)
        fp.delay = milliseconds(r.Between(100, backendLimit.count() * 7 / 10));
      if (f == Fault::kBackendTimeout) fp.delay = backendLimit + milliseconds(r.Between(100, 500));
      break;
    }
    case Fault::kReaderLost:
    case Fault::kReaderDelayed:
    case Fault::kReaderIgnored: {
      static constexpr std::array<Weighted<Cmd>, 3> kCmds{{
          {Cmd::kCheckBalance, 3},
          {Cmd::kDeduct, 6},
          {Cmd::kLastTransaction, 3},
      }};
      fp.cmd = Draw(r, kCmds);
      fp.delay = milliseconds(r.Between(100, 900));
      break;
    }
    case Fault::kCompanionBusy:
      // Its own work on the file takes from a moment to longer than a driver waits.
      fp.count = static_cast<int>(r.Chance(0.7) ? r.Between(1, 25) : r.Between(100, 600));
      break;
    case Fault::kCompanionSilent:
      fp.stage = r.Chance(0.5) ? Stage::kRated : Stage::kDeducting;
      fp.delay = milliseconds(r.Chance(0.7) ? r.Between(300, 3000) : r.Between(10000, 20000));
      break;
    case Fault::kDisplayHung: {
      static constexpr std::array<Weighted<Stage>, 3> kStages{{
          {Stage::kArrival, 1},
          {Stage::kRated, 1},
          {Stage::kPaid, 1},
      }};
      fp.stage = Draw(r, kStages);
      fp.delay = milliseconds(r.Between(500, 2000));
      break;
    }
    case Fault::kPrinterUnplugged:
      break;
    case Fault::kRestart: {
      static constexpr std::array<Weighted<Stage>, 4> kExitStages{{
          {Stage::kArrival, 1},
          {Stage::kRated, 3},
          {Stage::kDeducting, 4},
          {Stage::kPaid, 4},
      }};
      static constexpr std::array<Weighted<Stage>, 2> kEntryStages{{
          {Stage::kRated, 1},
          {Stage::kPaid, 1},
      }};
      fp.stage = exit ? Draw(r, kExitStages) : Draw(r, kEntryStages);
      // In the middle of a payment: while the reader's reply to the charge is on its way (the
      // injector holds it back), or between the charge and its gate out.
      fp.delay = milliseconds(fp.stage == Stage::kDeducting ? r.Between(0, 150)
                              : fp.stage == Stage::kPaid    ? r.Between(0, 40)
                                                            : r.Between(0, 300));
      break;
    }
    case Fault::kOperatorClose:
      fp.stage = Stage::kUnder;
      break;
    case Fault::kCount:
      break;
  }
  return fp;
}

}  // namespace

std::uint64_t Random::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::int64_t Random::Between(std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) return lo;
  const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
  return lo + static_cast<std::int64_t>(Next() % span);
}

bool Random::Chance(double p) {
  return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p;
}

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
    case Fault::kCompanionBusy:
      return "companion-busy";
    case Fault::kCompanionSilent:
      return "companion-silent";
    case Fault::kDisplayHung:
      return "display-hung";
    case Fault::kPrinterUnplugged:
      return "printer-unplugged";
    case Fault::kRestart:
      return "restart";
    case Fault::kOperatorClose:
      return "operator-close";
    case Fault::kCount:
      break;
  }
  return "?";
}

std::string_view Name(Stage stage) {
  switch (stage) {
    case Stage::kArrival:
      return "arrival";
    case Stage::kRated:
      return "rated";
    case Stage::kDeducting:
      return "deducting";
    case Stage::kPaid:
      return "paid";
    case Stage::kUnder:
      return "under";
  }
  return "?";
}

bool PassagePlan::Has(Fault fault) const {
  return Find(fault) != nullptr;
}

const FaultPlan* PassagePlan::Find(Fault fault) const {
  for (const FaultPlan& f : faults) {
    if (f.fault == fault) return &f;
  }
  return nullptr;
}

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
    if (!f.path.empty()) {
      out += "(" + f.path.substr(f.path.rfind("/v2/") + 4);
      if (f.skip > 0) out += base::Sprintf(" after %d", f.skip);
      if (f.count > 1) out += base::Sprintf(" x%d", f.count);
      out += ")";
    }
    if (f.fault == Fault::kReaderLost || f.fault == Fault::kReaderDelayed ||
        f.fault == Fault::kReaderIgnored)
      out += "(" + std::string(CmdName(f.cmd)) + ")";
    if (f.fault == Fault::kCompanionBusy) out += base::Sprintf("(%d queries)", f.count);
    if (f.delay.count() > 0) out += base::Sprintf(" %dms", f.delay.count());
    out += "@" + std::string(Name(f.stage));
  }
  return out;
}

std::string SegmentGateType(std::uint64_t seed, int segment) {
  Random r(Mix(seed, 0x5E6000000ull + static_cast<std::uint64_t>(segment)));
  return r.Chance(0.75) ? "out" : "in";
}

PassagePlan MakePlan(std::uint64_t seed, int index, const std::string& gateType,
                     std::chrono::milliseconds backendLimit) {
  Random r(Mix(seed, static_cast<std::uint64_t>(index)));
  PassagePlan p;
  p.seed = seed;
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
  p.plate = base::Sprintf("B %d SOK", 1000 + index);
  p.ticket = base::Sprintf("TIK%08d", 50000000 + index);
  p.cardNumber = base::Sprintf("6013%012d", index);
  const int hours = static_cast<int>(r.Between(0, 5));
  p.parked = std::chrono::minutes(60 * hours + r.Between(10, 45));
  p.fee = hours == 0 ? 3000 : 3000 + 2000 * hours;
  p.balance = static_cast<std::uint32_t>(p.plan == Plan::kCardLow ? r.Between(0, p.fee - 1)
                                                                  : p.fee + r.Between(0, 40000));
  p.rollBack = r.Chance(0.12);
  p.receipt = exit && IsCardPlan(p.plan) && r.Chance(0.2);

  static constexpr std::array<Weighted<Fault>, 13> kExitFaults{{
      {Fault::kBackendDown, 10},
      {Fault::kBackendError, 10},
      {Fault::kBackendSlow, 10},
      {Fault::kBackendTimeout, 8},
      {Fault::kReaderLost, 12},
      {Fault::kReaderDelayed, 8},
      {Fault::kReaderIgnored, 6},
      {Fault::kCompanionBusy, 6},
      {Fault::kCompanionSilent, 5},
      {Fault::kDisplayHung, 6},
      {Fault::kPrinterUnplugged, 3},
      {Fault::kRestart, 10},
      {Fault::kOperatorClose, 4},
  }};
  static constexpr std::array<Weighted<Fault>, 8> kEntryFaults{{
      {Fault::kBackendDown, 12},
      {Fault::kBackendError, 12},
      {Fault::kBackendSlow, 10},
      {Fault::kBackendTimeout, 8},
      {Fault::kDisplayHung, 8},
      {Fault::kPrinterUnplugged, 12},
      {Fault::kRestart, 10},
      {Fault::kOperatorClose, 6},
  }};
  static constexpr std::array<int, 3> kHowMany{30, 50, 20};
  const std::size_t n = r.Pick(kHowMany);
  while (p.faults.size() < n) {
    const Fault f = exit ? Draw(r, kExitFaults) : Draw(r, kEntryFaults);
    if (p.Has(f)) continue;
    p.faults.push_back(MakeFault(r, f, exit, backendLimit));
  }
  return p;
}

}  // namespace sim::soak
