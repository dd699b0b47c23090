#include "sim/soak_driver.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/gofmt.h"
#include "http/http.h"

namespace sim::soak {
namespace {

using namespace std::chrono_literals;
using testing_support::SimReader;

// How often the driver looks at the display, the barrier and the reader.
constexpr auto kLook = 15ms;

void Pause(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

std::size_t Charges(const SimReader& reader, const std::string& card) {
  std::size_t n = 0;
  for (const auto& c : reader.Ledger()) {
    if (c.cardNumber == card) ++n;
  }
  return n;
}

bool IsCardPlan(Plan p) {
  return p == Plan::kCard || p == Plan::kCardHold || p == Plan::kCardLow ||
         p == Plan::kTicketCard || p == Plan::kBackOffAtFee;
}

}  // namespace

// One pulling-up of the vehicle: what the driver has seen and done since.
struct Driver::Arrival {
  Clock::time_point at;
  std::uint64_t screens = 0;  // screens shown before it
  std::size_t charges = 0;    // charges on the card before it
  std::optional<Clock::time_point> prompted, rated, lastTap, cardOnSince, lastScan, lastQris;
  int readTaps = 0, payTaps = 0, scans = 0;
  bool cardOn = false, qrisPaid = false, cashGiven = false;

  bool Shown(const Watch& watch, const std::function<bool(const Screen&)>& match) const {
    for (const Screen& s : watch.ScreensAfter(screens)) {
      if (match(s)) return true;
    }
    return false;
  }
};

Driver::Driver(SimGate& gate, Watch& watch, FaultInjector& faults, DriverLimits limits)
    : gate_(gate), watch_(watch), faults_(faults), limits_(limits) {}

PassageRecord Driver::Run(const PassagePlan& plan) {
  PassageRecord rec;
  rec.start = Clock::now();
  rec.mark = gate_.timeline().Mark();
  restartDone_ = false;
  gate_.timeline().Post(Source::kSim, "passage", "soak passage " + plan.Summary());
  if (plan.gateType == "out") {
    runExit(plan, rec);
  } else {
    runEntry(plan, rec);
  }
  rec.left = Clock::now();
  return rec;
}

void Driver::note(const std::string& text) {
  gate_.timeline().Post(Source::kSim, "driver", text);
}

void Driver::arrive(Vehicle& car, Arrival& a) {
  a = Arrival{};
  a.at = Clock::now();
  a.screens = watch_.ScreenCount();
  car.ArriveAtLoop1();
}

void Driver::pullUpAgain(Vehicle& car, Arrival& a) {
  const std::size_t charges = a.charges;
  note("the display went blank: the driver backs off a little and pulls up again");
  Pause(250ms);
  car.BackAway();
  Pause(300ms);
  arrive(car, a);
  a.charges = charges;
}

bool Driver::look(Arrival& a, std::optional<Clock::time_point>& firstPrompt) {
  Pause(kLook);
  faults_.Tick();
  if (barrierMoving()) return true;
  if (!a.prompted && watch_.ScreenCount() > a.screens) {
    a.prompted = Clock::now();
    if (!firstPrompt) firstPrompt = a.prompted;
  }
  return false;
}

bool Driver::barrierMoving() const {
  const std::string s = gate_.world().barrier().State();
  return s == "rising" || s == "up";
}

bool Driver::maybeRestart(const PassagePlan& plan, PassageRecord& rec, Stage reached,
                          Clock::time_point reachedAt) {
  const FaultPlan* f = plan.Find(Fault::kRestart);
  if (restartDone_ || f == nullptr || f->stage != reached) return false;
  if (Clock::now() < reachedAt + f->delay) return false;
  restartDone_ = true;
  faults_.MarkHit(Fault::kRestart);
  ++rec.restarts;
  if (!StartAgain(gate_, base::Sprintf("planned restart, %s", std::string(Name(reached)))))
    rec.gateLost = true;
  return true;
}

bool StartAgain(SimGate& gate, const std::string& why) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (gate.Restart(attempt == 0 ? why
                                  : "start-up ended the program; the service manager "
                                    "starts it again"))
      return true;
  }
  return false;
}

bool Driver::restartIfEnded(PassageRecord& rec) {
  control::Controller& c = gate_.rig().controller();
  if (!c.exited()) return false;
  faults_.Replug();
  ++rec.restarts;
  if (!StartAgain(gate_, base::Sprintf("the program ended with status %d; the service manager "
                                       "starts it again",
                                       c.exitStatus())))
    rec.gateLost = true;
  return true;
}

bool SetGateState(SimGate& gate, const std::string& state) {
  const nlohmann::json body = {{"state", state}, {"reason", "operator"}};
  api::HttpRequest request;
  request.url = gate.ApiUrl() + "/api/v1/gate/set_state";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  const api::HttpClient client(std::chrono::seconds(3));
  const auto answer = client.Do(request, std::stop_token());
  bool ok = false;
  std::string outcome;
  if (!answer) {
    outcome = answer.error().text();
  } else {
    const auto j = nlohmann::json::parse(answer->body, nullptr, false);
    ok = j.is_object() && j.value("status", false);
    outcome = base::Sprintf("HTTP %d %s", answer->status, answer->body);
  }
  gate.timeline().Post(Source::kSim, "attendant",
                       "attendant -> gate API: set_state " + state + " -> " + outcome);
  return ok;
}

void Driver::attendantOpens(PassageRecord& rec) {
  rec.attendantOpened = true;
  note("the paid driver still waits behind the closed barrier: the attendant opens it remotely");
  auto opened = [&] {
    for (auto until = Clock::now() + 3s; Clock::now() < until; Pause(kLook)) {
      if (barrierMoving()) return true;
    }
    return false;
  };
  if (SetGateState(gate_, "open") && opened()) return;
  ++rec.restarts;
  if (!StartAgain(gate_, "the attendant starts the program again")) rec.gateLost = true;
  if (!rec.gateLost && SetGateState(gate_, "open") && opened()) return;
  gate_.world().barrier().MoveByHand(Barrier::Place::kUp);
}

void Driver::driveThrough(const PassagePlan& plan, Vehicle& car, PassageRecord& rec) {
  for (auto until = Clock::now() + 4s; Clock::now() < until; Pause(kLook)) {
    if (gate_.world().barrier().State() == "up") break;
  }
  car.ReachLoop2();
  Pause(150ms);
  if (plan.Has(Fault::kOperatorClose)) {
    faults_.Arm(Stage::kUnder);
    faults_.MarkHit(Fault::kOperatorClose);
    (void)SetGateState(gate_, "close");
    Pause(100ms);
  }
  car.LeaveLoop1();
  Pause(200ms);
  car.LeaveLoop2();
  if (plan.rollBack) {
    Pause(40ms);
    gate_.timeline().Post(Source::kWorld, "loop2-on",
                          "car " + plan.plate + " rolls back under the barrier (loop 2)");
    gate_.world().Occupy(World::Loop::k2);
    Pause(250ms);
    car.LeaveLoop2();
  }
  rec.drove = true;
}

void Driver::runExit(const PassagePlan& plan, PassageRecord& rec) {
  World& world = gate_.world();
  SimReader& reader = *gate_.rig().reader;
  rec.trxId = gate_.ParkedBefore(plan.plate, plan.ticket, plan.parked);
  // The driver's card: its balance is what the reader left on it.
  SimReader::Card card{paymentreader::CardType::Flazz, plan.cardNumber, plan.balance};
  Vehicle car(world, plan.plate);
  Arrival a;
  arrive(car, a);
  a.charges = Charges(reader, plan.cardNumber);
  const std::size_t deductsBefore = reader.Count(SimReader::Cmd::kDeduct);
  std::optional<Clock::time_point> promptedAt, ratedAt, deductingAt;
  bool gone = false;

  auto lift = [&] {
    if (!a.cardOn) return;
    if (const auto held = reader.card(); held && held->number == card.number)
      card.balance = held->balance;
    world.LiftCard();
    a.cardOn = false;
  };
  auto tap = [&] {
    world.TapCard(card);
    a.cardOn = true;
    a.cardOnSince = a.lastTap = Clock::now();
  };
  auto scan = [&](const std::string& code) {
    world.ScanCode(code);
    a.lastScan = Clock::now();
    ++a.scans;
  };
  auto payQris = [&] {
    const auto now = Clock::now();
    if (a.qrisPaid || (a.lastQris && now - *a.lastQris < 500ms)) return;
    a.lastQris = now;
    if (gate_.PayQris(rec.trxId).empty()) return;
    a.qrisPaid = true;
    if (!rec.paidAt) {
      rec.paidAt = now;
      faults_.Arm(Stage::kPaid);
    }
  };
  auto backAway = [&](const std::string& why) {
    lift();
    note(why);
    car.BackAway();
    gone = true;
  };

  while (!gone) {
    if (look(a, promptedAt)) break;
    const auto now = Clock::now();

    // What the gate has done so far.
    if (!a.rated && a.Shown(watch_, [](const Screen& s) { return s.path == "/payment"; })) {
      a.rated = now;
      if (!ratedAt) {
        ratedAt = now;
        faults_.Arm(Stage::kRated);
      }
    }
    if (!deductingAt && reader.Count(SimReader::Cmd::kDeduct) > deductsBefore) {
      deductingAt = now;
      faults_.Arm(Stage::kDeducting);
    }
    const std::size_t charges = Charges(reader, plan.cardNumber);
    if (charges > a.charges && !rec.paidAt) {
      rec.paidAt = now;
      faults_.Arm(Stage::kPaid);
    }
    const bool chargedNow = charges > a.charges;

    const bool restarted =
        restartIfEnded(rec) ||
        (promptedAt && maybeRestart(plan, rec, Stage::kArrival, *promptedAt)) ||
        (ratedAt && maybeRestart(plan, rec, Stage::kRated, *ratedAt)) ||
        (deductingAt && maybeRestart(plan, rec, Stage::kDeducting, *deductingAt)) ||
        (rec.paidAt && maybeRestart(plan, rec, Stage::kPaid, *rec.paidAt));
    if (restarted) {
      if (rec.gateLost) return;
      lift();
      a.charges = charges;
      pullUpAgain(car, a);
      continue;
    }

    // Patience.
    if (!rec.paidAt && now - a.at > limits_.patience) {
      backAway("the driver gives up waiting and backs away");
      break;
    }
    if (rec.paidAt && now - std::max(*rec.paidAt, a.at) > limits_.paidPatience) {
      lift();
      rec.strandedPaid = true;
      rec.strandedAt = now;
      attendantOpens(rec);
      break;
    }

    // The card stays on the reader for a moment, or until it has paid when held.
    if (a.cardOn) {
      const bool hold = plan.plan == Plan::kCardHold && !chargedNow &&
                        now - *a.cardOnSince < (a.rated ? 2500ms : 5000ms);
      // A driver lifts the card once the display shows the fee, or after a moment.
      if (!hold && (now - *a.cardOnSince > 400ms || (a.rated && *a.rated > *a.cardOnSince))) lift();
      continue;
    }

    switch (plan.plan) {
      case Plan::kBackOff:
        if ((a.prompted && now - *a.prompted > 200ms) || now - a.at > 1500ms)
          backAway("the driver changes their mind and backs away");
        break;
      case Plan::kTicketQris:
      case Plan::kCash:
        if (!a.rated) {
          if (a.prompted && a.scans < 3 && (!a.lastScan || now - *a.lastScan > 3s))
            scan(plan.ticket);
        } else if (plan.plan == Plan::kTicketQris) {
          payQris();
        } else if (!a.cashGiven && now - *a.rated > 300ms) {
          note("the driver pays the attendant in cash and scans the cash code");
          a.cashGiven = true;
          if (!rec.paidAt) {
            rec.paidAt = now;
            faults_.Arm(Stage::kPaid);
          }
          scan(base::Sprintf("QRCASH%08d", plan.index));
        }
        break;
      default: {
        if (!IsCardPlan(plan.plan)) break;
        if (!a.rated) {
          if (!a.prompted) break;
          if (plan.plan == Plan::kTicketCard) {
            if (a.scans < 3 && (!a.lastScan || now - *a.lastScan > 3s)) scan(plan.ticket);
          } else if (a.readTaps < 3 && (!a.lastTap || now - *a.lastTap > 1500ms)) {
            ++a.readTaps;
            tap();
          }
          break;
        }
        if (plan.plan == Plan::kBackOffAtFee) {
          if (now - *a.rated > 300ms) backAway("the driver sees the fee and backs away");
          break;
        }
        if (chargedNow || a.qrisPaid) break;
        const auto sinceTap =
            a.lastTap ? now - *a.lastTap : std::chrono::steady_clock::duration::max();
        const bool qrisAsked = a.Shown(watch_, [](const Screen& s) {
          return s.path == "/alert" && s.code == "911" &&
                 s.message.find("QRIS") != std::string::npos;
        });
        const bool lowBalance =
            a.Shown(watch_, [](const Screen& s) { return s.path == "/alert" && s.code == "612"; });
        if (qrisAsked || lowBalance || (a.payTaps >= 3 && sinceTap > 1500ms)) {
          payQris();
        } else if (a.payTaps < 3 && now - *a.rated > 250ms &&
                   (a.payTaps == 0 || sinceTap > 1200ms)) {
          ++a.payTaps;
          tap();
        }
        break;
      }
    }
  }
  lift();
  if (gone) return;
  if (plan.receipt && rec.paidAt) world.Press(World::Button::kTicket, 60ms);
  driveThrough(plan, car, rec);
}

void Driver::runEntry(const PassagePlan& plan, PassageRecord& rec) {
  World& world = gate_.world();
  Vehicle car(world, plan.plate);
  Arrival a;
  arrive(car, a);
  std::optional<Clock::time_point> promptedAt, issuedAt;
  Clock::time_point lastPress{};  // meaningful once pressed
  const std::size_t gateInsBefore = watch_.GateIns();
  int presses = 0;
  bool asked = false;
  for (;;) {
    if (look(a, promptedAt)) break;
    const auto now = Clock::now();
    if (promptedAt && !asked) {
      asked = true;
      faults_.Arm(Stage::kRated);
    }
    if (!issuedAt && watch_.GateIns() > gateInsBefore) {
      issuedAt = now;
      faults_.Arm(Stage::kPaid);
    }
    const bool restarted = restartIfEnded(rec) ||
                           (promptedAt && maybeRestart(plan, rec, Stage::kRated, *promptedAt)) ||
                           (issuedAt && maybeRestart(plan, rec, Stage::kPaid, *issuedAt));
    if (restarted) {
      if (rec.gateLost) return;
      pullUpAgain(car, a);
      presses = 0;
      continue;
    }
    if (now - a.at > limits_.patience) {
      note("the driver gives up waiting and backs away");
      car.BackAway();
      return;
    }
    if (!a.prompted || now - *a.prompted < 150ms) continue;
    if (plan.plan == Plan::kBackOff) {
      note("the driver changes their mind and backs away");
      car.BackAway();
      return;
    }
    if (presses < 3 && (presses == 0 || now - lastPress > 1200ms)) {
      ++presses;
      lastPress = now;
      world.Press(World::Button::kTicket, 60ms);
    }
  }
  driveThrough(plan, car, rec);
}

}  // namespace sim::soak
