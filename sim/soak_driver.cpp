/*
 * Plays one simulated vehicle through a passage. Run resets the per-passage state, places a car,
 * runs runExit or runEntry, then takes the card back, closes any paid wait and returns the
 * PassageRecord that CheckPassage judges. The exit and entry loops poll every 25 ms the watch's
 * screens and requests, the reader's ledger and the barrier. They mark stages with reach, which
 * arms the fault injector, and fire planned acts through actsDue once a stage plus its delay has
 * passed. The Arrival state holds what has happened since the latest pull-up; freshLook resets it,
 * so screens from before a restart or reset stop counting. Each loop ends when the barrier moves,
 * the driver leaves or the gate is lost, and driveThrough then works the loops in order.
 */
#include "sim/soak_driver.h"

#include <algorithm>
#include <thread>

#include "base/gofmt.h"

namespace sim::soak {
namespace {

using namespace std::chrono_literals;
using testing_support::SimReader;

// How often the driver looks at the display, the barrier and the reader.
constexpr auto kLook = 25ms;

void Pause(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// The charges on `card` so far, and the last one's moment.
struct CardCharges {
  // The time of the card's last ledger entry in ledger order; it stays at the zero time point when
  // the card has no charges.
  std::size_t count = 0;
  Clock::time_point last{};
};
// Scans the whole ledger on every call; callers compare the count with a baseline taken at arrival
// to tell which charges are new.
CardCharges ChargesOf(const SimReader& reader, const std::string& card) {
  CardCharges out;
  for (const auto& c : reader.Ledger()) {
    if (c.cardNumber != card) continue;
    ++out.count;
    out.last = c.at;
  }
  return out;
}

// The exit loop takes any screen on this path as the fee being shown (Stage::kRated).
bool IsPayment(const Screen& s) {
  return s.path == "/payment";
}

}  // namespace

// Returns the earliest of the three times that are set, or nothing if none is. With paid at 5 s
// and freed at 3 s, the result is 3 s.
std::optional<Clock::time_point> PassageRecord::ReleasedAt() const {
  std::optional<Clock::time_point> out;
  for (const auto& t : {paidAt, freedAt, issuedAt}) {
    if (t && (!out || *t < *out)) out = t;
  }
  return out;
}

bool Driver::Arrival::Shown(const Watch& watch,
                            const std::function<bool(const Screen&)>& match) const {
  // Only screens after the count saved at the latest freshLook are considered, so screens from
  // before a pull-up or reset never match.
  for (const Screen& s : watch.ScreensAfter(screens)) {
    if (match(s)) return true;
  }
  return false;
}

Driver::Driver(SimGate& gate, Watch& watch, FaultInjector& faults, Power& power,
               DriverLimits limits)
    : gate_(gate),
      watch_(watch),
      faults_(faults),
      power_(power),
      operator_(gate),
      limits_(limits) {}

PassageRecord Driver::Run(const PassagePlan& plan) {
  plan_ = &plan;
  // Every per-passage field is reset before the car appears, so nothing carries over from the
  // previous passage.
  rec_ = PassageRecord{};
  rec_.start = Clock::now();
  rec_.mark = gate_.timeline().Mark();
  reached_ = {};
  // One flag per planned fault, so each planned act fires at most once per passage.
  actDone_.assign(plan.faults.size(), false);
  gone_ = underNow_ = false;
  pullUps_ = 0;
  waitingSince_.reset();
  // Request counts are taken before the car arrives, so only requests sent during this passage
  // count as its own.
  gateOutsBefore_ = watch_.GateOuts().size();
  gateInsBefore_ = watch_.GateIns().size();
  gate_.timeline().Post(Source::kSim, "passage", "soak passage " + plan.Summary());
  car_.emplace(gate_.world(), plan.plate);
  if (plan.gateType == "out") {
    runExit();
  } else {
    runEntry();
  }
  // The driver takes the card with them, whatever happened.
  lift();
  // This closes a paid wait still open when the loop ended, so CheckPassage sees it in paidWaits.
  waiting(false);
  // An entry's ticket is issued once the gate-in request has gone out; the barrier may open
  // before the driver has looked.
  if (const auto ins = watch_.GateIns(); plan.gateType == "in" && ins.size() > gateInsBefore_)
    rec_.issuedAt = ins[gateInsBefore_];
  rec_.left = Clock::now();
  car_.reset();
  return rec_;
}

void Driver::note(const std::string& text) {
  gate_.timeline().Post(Source::kSim, "driver", text);
}

// Only the first arrival at a stage is recorded and arms faults; later calls keep the earlier
// time.
void Driver::reach(Stage stage) {
  auto& at = reached_[static_cast<std::size_t>(stage)];
  if (at) return;
  at = Clock::now();
  faults_.Arm(stage);
}

void Driver::arrive() {
  // The baseline is taken before the car reaches loop 1, so the gate's first reaction counts as
  // new.
  freshLook();
  car_->ArriveAtLoop1();
  reach(Stage::kArrival);
}

void Driver::freshLook() {
  a_ = Arrival{};
  a_.at = Clock::now();
  a_.screens = watch_.ScreenCount();
  // The charge baseline lets chargedNow tell a charge made in this arrival from earlier ones.
  if (const auto* reader = gate_.rig().reader.get())
    a_.charges = ChargesOf(*reader, plan_->cardNumber).count;
}

void Driver::pullUpAgain(const std::string& why) {
  // The card is lifted first so its remaining balance is kept. The new arrival afterwards resets
  // the Arrival state.
  lift();
  note(why);
  Pause(250ms);
  car_->BackAway();
  Pause(300ms);
  arrive();
}

void Driver::backAway(const std::string& why) {
  lift();
  note(why);
  car_->BackAway();
  waiting(false);
  // Setting gone_ ends the exit and entry loops and makes atBarrier false for every later act.
  gone_ = true;
}

bool Driver::forgotten() {
  const auto last = watch_.LastScreen();
  const auto now = Clock::now();
  // At most two such pull-ups per passage, and only after the standby screen and the current
  // arrival have both lasted 1.5 s.
  if (pullUps_ >= 2 || !last || last->path != "/standby" || now - last->at < 1500ms ||
      now - a_.at < 1500ms)
    return false;
  ++pullUps_;
  pullUpAgain(
      "the gate shows its standby screen: the driver backs off a little and pulls up again");
  return true;
}

void Driver::pressHelpWhenAsked() {
  // The button is pressed at most once per arrival, when an alert shown since that arrival carries
  // the help text.
  if (a_.helpPressed || !a_.Shown(watch_, [](const Screen& s) {
        return s.path == "/alert" && s.message.find("tombol bantuan") != std::string::npos;
      }))
    return;
  a_.helpPressed = true;
  note("the display asks for the help button: the driver presses it");
  gate_.world().Press(World::Button::kHelp, 60ms);
}

bool Driver::atBarrier() const {
  // False once the driver has left, is under the barrier or has driven through, so acts that need
  // a waiting driver do nothing.
  return !gone_ && !underNow_ && !rec_.drove;
}

bool Driver::look() {
  Pause(kLook);
  // A rising or up barrier ends the waiting loops at once.
  if (barrierMoving()) return true;
  // The first new screen after arrival marks the moment the driver was prompted.
  if (!a_.prompted && watch_.ScreenCount() > a_.screens) a_.prompted = Clock::now();
  return false;
}

bool Driver::barrierMoving() const {
  const std::string s = gate_.world().barrier().State();
  return s == "rising" || s == "up";
}

void Driver::paid(Clock::time_point at) {
  // Only the first payment counts; it sets paidAt and reaches Stage::kPaid.
  if (rec_.paidAt) return;
  rec_.paidAt = at;
  reach(Stage::kPaid);
}

void Driver::waiting(bool now) {
  // Repeated true calls keep the first start time; a false call closes the span into paidWaits.
  if (now && !waitingSince_) waitingSince_ = Clock::now();
  if (!now && waitingSince_) {
    rec_.paidWaits.push_back({*waitingSince_, Clock::now()});
    waitingSince_.reset();
  }
}

void Driver::tap() {
  gate_.world().TapCard(card_);
  a_.cardOn = true;
  a_.cardOnSince = a_.lastTap = Clock::now();
}

void Driver::lift() {
  if (!a_.cardOn) return;
  // The card's balance is what the reader left on it.
  if (const auto held = gate_.rig().reader->card(); held && held->number == card_.number)
    card_.balance = held->balance;
  gate_.world().LiftCard();
  a_.cardOn = false;
}

void Driver::payQris() {
  const auto now = Clock::now();
  // Only one QRIS payment per passage, with attempts at least 500 ms apart.
  if (!rec_.qrisPaid.empty() || (a_.lastQris && now - *a_.lastQris < 500ms)) return;
  a_.lastQris = now;
  // An empty answer means the payment did not go through; a later loop round can try again.
  if (gate_.PayQris(rec_.trxId).empty()) return;
  rec_.qrisPaid.push_back(now);
  paid(now);
}

void Driver::scan(const std::string& code) {
  gate_.world().ScanCode(code);
  a_.lastScan = Clock::now();
  ++a_.scans;
}

bool Driver::restartIfEnded() {
  control::Controller& c = gate_.rig().controller();
  // When the program has exited it is replugged and started again; the method returns true even
  // when the restart fails, and then the gate is marked lost.
  if (!c.exited()) return false;
  faults_.Replug();
  ++rec_.restarts;
  if (!StartAgain(gate_, base::Sprintf("the program ended with status %d; the service manager "
                                       "starts it again",
                                       c.exitStatus())))
    rec_.gateLost = true;
  return true;
}

// Returns true when an act changed the arrival, so the caller begins a fresh loop round. Non-act
// faults are skipped here.
bool Driver::actsDue() {
  bool again = false;
  for (std::size_t i = 0; i < plan_->faults.size(); ++i) {
    const FaultPlan& f = plan_->faults[i];
    if (actDone_[i] || !IsAct(f.fault)) continue;
    const auto& at = reached_[static_cast<std::size_t>(f.stage)];
    if (!at || Clock::now() < *at + f.delay) continue;
    // The act is marked done before it runs, so an act that fails is not retried.
    actDone_[i] = true;
    faults_.MarkHit(f.fault);
    again = act(f) || again;
    // Stops after an act that made the driver leave or lost the gate; later due acts stay pending.
    if (gone_ || rec_.gateLost) break;
  }
  return again;
}

// Returns true only when the driver pulled up again or took a fresh look.
bool Driver::act(const FaultPlan& f) {
  const std::string at(Name(f.stage));
  const StayFacts stay{rec_.trxId, plan_->plate, plan_->parked};
  switch (f.fault) {
    case Fault::kPowerStop:
    case Fault::kPowerKill: {
      // The restart is counted before the outcome is known; a false result from power means the
      // gate is lost.
      ++rec_.restarts;
      const bool up = f.fault == Fault::kPowerKill ? power_.Kill("killed, " + at)
                                                   : power_.Stop("stopped, " + at);
      if (!up) {
        rec_.gateLost = true;
        return false;
      }
      if (!atBarrier()) return false;
      pullUpAgain("the display went blank: the driver backs off a little and pulls up again");
      return true;
    }
    case Fault::kOperatorOpen: {
      // The operator's decision counts from the command: the gate may open before it answers.
      const auto now = Clock::now();
      // The time is taken before the command is sent, and only the first successful open sets
      // freedAt.
      if (operator_.SetGateState("open") && !rec_.freedAt) rec_.freedAt = now;
      return false;
    }
    case Fault::kOperatorClose:
      (void)operator_.SetGateState("close");
      return false;
    case Fault::kOperatorReset:
      if (!operator_.Reset() || !atBarrier()) return false;
      // The gate serves the vehicle standing there from the start: its screens from now on are
      // new.
      lift();
      freshLook();
      return true;
    case Fault::kOperatorRate:
      // The rate is recorded only when the operator's change was accepted.
      if (operator_.SetRate(stay, f.amount)) rec_.rate = f.amount;
      return false;
    case Fault::kOperatorFree: {
      const auto now = Clock::now();
      // A rate of zero makes the exit free; it sets freeExitAt and, if not already set, freedAt.
      if (operator_.SetRate(stay, 0)) {
        rec_.freeExitAt = now;
        if (!rec_.freedAt) rec_.freedAt = now;
      }
      return false;
    }
    case Fault::kOperatorCash:
      if (!atBarrier() || !rec_.cashPaid.empty()) return false;
      rec_.cashPaid.push_back(Clock::now());
      paid(rec_.cashPaid.back());
      // Setting cashGiven stops the exit loop from scanning the cash code in this arrival; after a
      // later freshLook the code is scanned again.
      a_.cashGiven = true;
      operator_.Cash(plan_->index);
      return false;
    case Fault::kDriverBacksOff:
      if (!atBarrier()) return false;
      // Without f.again the driver leaves for good; with it they pull up again.
      if (!f.again) {
        backAway("the driver backs away, " + at);
        return false;
      }
      waiting(false);
      pullUpAgain("the driver backs away for a moment, " + at);
      return true;
    case Fault::kDriverScansTwice:
      // A second scan happens only after the driver has already scanned once.
      if (atBarrier() && a_.scans > 0) scan(plan_->ticket);
      return false;
    case Fault::kDriverTapsAgain:
      // A tap while the barrier opens is over as the vehicle moves on.
      if (atBarrier() && !a_.cardOn) tap();
      return false;
    case Fault::kDriverPaysBoth:
      if (!atBarrier()) return false;
      note("the driver pays the QRIS code and taps the card at once");
      // Variant 0 pays QRIS before tapping, variant 1 after; any other variant only taps.
      if (f.variant == 0) payQris();
      if (!a_.cardOn) tap();
      if (f.variant == 1) payQris();
      return false;
    case Fault::kLoopFlicker: {
      if (!atBarrier()) return false;
      World& world = gate_.world();
      gate_.timeline().Post(Source::kWorld, "loop2-flicker",
                            base::Sprintf("loop 2 comes on for %d ms", f.variant));
      // Loop 2 stays occupied for f.variant milliseconds.
      world.Occupy(World::Loop::k2);
      Pause(std::chrono::milliseconds(f.variant));
      world.Free(World::Loop::k2);
      return false;
    }
    default:
      return false;
  }
}

void Driver::settle(std::chrono::milliseconds d) {
  // Sleeps in steps of at most 25 ms, firing due acts after each step, and stops early when the
  // gate is lost.
  for (const auto until = Clock::now() + d; Clock::now() < until && !rec_.gateLost;) {
    Pause(std::min<std::chrono::milliseconds>(
        kLook, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())));
    (void)actsDue();
  }
}

// Each step is tried only if the one before left the barrier still: an open command with up to 3 s
// to move, then on exits a free rate, then a restart and another open, and finally moving the
// barrier by hand.
void Driver::attendantOpens() {
  waiting(false);
  note("the paid driver still waits behind the closed barrier: the attendant steps in");
  auto opened = [&] {
    for (auto until = Clock::now() + 3s; Clock::now() < until; Pause(kLook)) {
      if (barrierMoving()) return true;
    }
    return false;
  };
  if (operator_.SetGateState("open") && opened()) return;
  if (plan_->gateType == "out" && operator_.SetRate({rec_.trxId, plan_->plate, plan_->parked}, 0) &&
      opened())
    return;
  ++rec_.restarts;
  if (!StartAgain(gate_, "the attendant starts the program again")) rec_.gateLost = true;
  if (!rec_.gateLost && operator_.SetGateState("open") && opened()) return;
  gate_.world().barrier().MoveByHand(Barrier::Place::kUp);
}

void Driver::driveThrough() {
  waiting(false);
  lift();
  // Waits up to 4 s for the barrier to be up while acts keep firing, then drives through
  // regardless.
  for (auto until = Clock::now() + 4s; Clock::now() < until; Pause(kLook)) {
    (void)actsDue();
    if (gate_.world().barrier().State() == "up" || rec_.gateLost) break;
  }
  car_->ReachLoop2();
  // underNow_ stays true while the car is under the barrier, so acts that need a waiting driver do
  // nothing.
  underNow_ = true;
  rec_.underAt = Clock::now();
  reach(Stage::kUnder);
  settle(150ms);
  car_->LeaveLoop1();
  settle(200ms);
  car_->LeaveLoop2();
  underNow_ = false;
  rec_.drove = true;
  reach(Stage::kLeaving);
  // 40 ms after leaving, the car rolls back onto loop 2 for 250 ms.
  if (plan_->rollBack) {
    Pause(40ms);
    gate_.timeline().Post(Source::kWorld, "loop2-on",
                          "car " + plan_->plate + " rolls back under the barrier (loop 2)");
    gate_.world().Occupy(World::Loop::k2);
    Pause(250ms);
    car_->LeaveLoop2();
  }
  // Acts planned for the barrier coming down.
  settle(200ms);
}

void Driver::runExit() {
  World& world = gate_.world();
  SimReader& reader = *gate_.rig().reader;
  const PassagePlan& plan = *plan_;
  // The stay is created before arrival, and its transaction id is the one the checks and operator
  // acts use.
  rec_.trxId = gate_.ParkedBefore(plan.plate, plan.ticket, plan.parked);
  card_ = SimReader::Card{paymentreader::CardType::Flazz, plan.cardNumber, plan.balance};
  arrive();
  // chargesBefore stays fixed at the first arrival, while chargedNow uses the current arrival's
  // baseline.
  const std::size_t chargesBefore = a_.charges;
  const std::size_t deductsBefore = reader.Count(SimReader::Cmd::kDeduct);
  const bool leavesCard = plan.Has(Fault::kDriverLeavesCard);
  // The driver first scans the ticket of the vehicle before (when there was one).
  bool lastTicketDue = plan.Has(Fault::kDriverScansLastTicket) && plan.index > 0;

  while (!gone_) {
    if (look()) break;
    const auto now = Clock::now();

    // The steps the gate has taken.
    if (a_.prompted) reach(Stage::kPrompted);
    if (!a_.rated && a_.Shown(watch_, IsPayment)) {
      a_.rated = now;
      reach(Stage::kRated);
    }
    if (reader.Count(SimReader::Cmd::kDeduct) > deductsBefore) reach(Stage::kCharging);
    const CardCharges charges = ChargesOf(reader, plan.cardNumber);
    // The payment moment is the time of the card's last ledger entry, not the moment it was seen.
    if (charges.count > chargesBefore) paid(charges.last);
    if (watch_.GateOuts().size() > gateOutsBefore_) reach(Stage::kRecording);
    const bool chargedNow = charges.count > a_.charges;

    if (restartIfEnded()) {
      if (rec_.gateLost) return;
      // A restart blanks the display, so the driver pulls up again and the arrival state starts
      // fresh.
      pullUpAgain("the display went blank: the driver backs off a little and pulls up again");
      continue;
    }
    // After an act or a pull-up the round starts over with fresh observations.
    if (actsDue() || forgotten()) continue;
    if (gone_ || rec_.gateLost) return;
    pressHelpWhenAsked();

    // Patience: a paid driver waits for the attendant, an unpaid one gives up.
    if (rec_.paidAt) {
      waiting(true);
      // A paid driver waits paidPatience, counted from when the waiting began, before the
      // attendant steps in.
      if (now - *waitingSince_ > limits_.paidPatience) {
        lift();
        attendantOpens();
        break;
      }
    } else if (now - a_.at > limits_.patience) {
      backAway("the driver gives up waiting and backs away");
      return;
    }

    // The card stays on the reader for a moment, until it has paid when held, or for good.
    if (a_.cardOn) {
      // A card left by the driver is never lifted. On a hold plan the card stays until it is
      // charged, or for 2.5 s once the fee is shown and 5 s otherwise.
      const bool hold = leavesCard || (plan.plan == Plan::kCardHold && !chargedNow &&
                                       now - *a_.cardOnSince < (a_.rated ? 2500ms : 5000ms));
      // A driver lifts the card once the display shows the fee, or after a moment.
      const bool lifts = now - *a_.cardOnSince > 400ms || (a_.rated && *a_.rated > *a_.cardOnSince);
      if (lifts && !hold) lift();
      if (lifts && leavesCard) faults_.MarkHit(Fault::kDriverLeavesCard);
      // Nothing else happens in a round while the card is on the reader.
      continue;
    }
    // Cash handed over is shown to the gate by its code, again at every arrival the gate asks
    // for payment (a program that restarted never saw the last scan).
    if (!rec_.cashPaid.empty() && a_.rated && !a_.cashGiven && now - *a_.rated > 300ms) {
      a_.cashGiven = true;
      note("the cash code is scanned");
      scan(base::Sprintf("QRCASH%08d", plan.index));
      continue;
    }
    // The ticket of the car before does not show this driver's stay: they back off a little and
    // pull up again with their own.
    if (a_.wrongTicket) {
      // One second after the wrong scan the driver pulls up again; the new arrival clears
      // wrongTicket, and lastTicketDue is already false.
      if (now - *a_.lastScan > 1s)
        pullUpAgain("the driver sees that was the ticket of the car before");
      continue;
    }

    switch (plan.plan) {
      case Plan::kBackOff:
        if ((a_.prompted && now - *a_.prompted > 200ms) || now - a_.at > 1500ms)
          backAway("the driver changes their mind and backs away");
        break;
      case Plan::kTicketQris:
      case Plan::kCash:
      case Plan::kTicketCard:
        if (!a_.rated) {
          // Up to three scans per arrival, at least 3 s apart, begin once a prompt has appeared.
          if (a_.prompted && a_.scans < 3 && (!a_.lastScan || now - *a_.lastScan > 3s)) {
            if (lastTicketDue) {
              lastTicketDue = false;
              a_.wrongTicket = true;
              faults_.MarkHit(Fault::kDriverScansLastTicket);
              note("the driver scans the ticket of the car before");
              // A ticket code built from the previous passage's index.
              scan(base::Sprintf("TIK%08d", 50000000 + plan.index - 1));
            } else {
              scan(plan.ticket);
            }
          }
          break;
        }
        if (plan.plan == Plan::kTicketQris) {
          payQris();
        } else if (plan.plan == Plan::kCash) {
          if (rec_.cashPaid.empty() && now - *a_.rated > 300ms) {
            note("the driver pays the attendant in cash");
            rec_.cashPaid.push_back(now);
            paid(now);
          }
          break;
        }
        // kTicketCard falls through to the card steps once the fee is shown.
        if (plan.plan != Plan::kTicketCard) break;
        [[fallthrough]];
      default: {
        if (!IsCardPlan(plan.plan)) break;
        if (!a_.rated) {
          // A ticket-card plan waits for the fee from its ticket scan. Other card plans tap up to
          // three times, 1.5 s apart, for the card to be read.
          if (!a_.prompted || plan.plan == Plan::kTicketCard) break;
          if (a_.readTaps < 3 && (!a_.lastTap || now - *a_.lastTap > 1500ms)) {
            ++a_.readTaps;
            tap();
          }
          break;
        }
        if (plan.plan == Plan::kBackOffAtFee) {
          if (now - *a_.rated > 300ms) backAway("the driver sees the fee and backs away");
          break;
        }
        // No more taps or QRIS once this arrival's charge, a QRIS payment or any other payment has
        // happened.
        if (chargedNow || !rec_.qrisPaid.empty() || rec_.paidAt) break;
        const auto sinceTap = a_.lastTap ? now - *a_.lastTap : Clock::duration::max();
        const bool qrisAsked = a_.Shown(watch_, [](const Screen& s) {
          return s.path == "/alert" && s.code == "911" &&
                 s.message.find("QRIS") != std::string::npos;
        });
        const bool lowBalance =
            a_.Shown(watch_, [](const Screen& s) { return s.path == "/alert" && s.code == "612"; });
        // QRIS is used when an alert with code 911 mentions QRIS, when an alert with code 612
        // appears, or after three pay taps with 1.5 s passed since the last.
        if (qrisAsked || lowBalance || (a_.payTaps >= 3 && sinceTap > 1500ms)) {
          payQris();
        } else if (a_.payTaps < 3 && now - *a_.rated > 250ms &&
                   (a_.payTaps == 0 || sinceTap > 1200ms)) {
          ++a_.payTaps;
          tap();
        }
        break;
      }
    }
  }
  lift();
  if (gone_ || rec_.gateLost) return;
  // The receipt button is pressed only when the driver has paid.
  if (plan.receipt && rec_.paidAt) world.Press(World::Button::kTicket, 60ms);
  driveThrough();
}

// The ticket button is pressed up to three times, 1.2 s apart, starting 150 ms after the prompt;
// the press count restarts after any pull-up or act.
void Driver::runEntry() {
  World& world = gate_.world();
  const PassagePlan& plan = *plan_;
  arrive();
  Clock::time_point lastPress{};  // meaningful once pressed
  int presses = 0;
  for (;;) {
    if (look()) {
      // On an entry a moving barrier counts as paid, so acts planned for Stage::kPaid fire during
      // driveThrough.
      reach(Stage::kPaid);
      break;
    }
    const auto now = Clock::now();
    if (a_.prompted) reach(Stage::kPrompted);
    if (watch_.GateIns().size() > gateInsBefore_) reach(Stage::kRecording);
    if (restartIfEnded()) {
      if (rec_.gateLost) return;
      pullUpAgain("the display went blank: the driver backs off a little and pulls up again");
      presses = 0;
      continue;
    }
    if (actsDue() || forgotten()) {
      presses = 0;
      continue;
    }
    if (gone_ || rec_.gateLost) return;
    pressHelpWhenAsked();
    if (now - a_.at > limits_.patience) {
      backAway("the driver gives up waiting and backs away");
      return;
    }
    // Nothing is pressed until the prompt has been shown for 150 ms.
    if (!a_.prompted || now - *a_.prompted < 150ms) continue;
    if (plan.plan == Plan::kBackOff) {
      backAway("the driver changes their mind and backs away");
      return;
    }
    if (presses < 3 && (presses == 0 || now - lastPress > 1200ms)) {
      ++presses;
      lastPress = now;
      reach(Stage::kCharging);
      world.Press(World::Button::kTicket, 60ms);
    }
  }
  driveThrough();
}

}  // namespace sim::soak
