// The driver of one soak passage, and the people around the gate who act in it.
//
// The driver does what a driver does: pulls up, reads the display, taps a card, scans a ticket,
// pays a QRIS code, takes a ticket, drives through once the barrier is up, or gives up and backs
// away. A driver who has paid does not back away of their own accord: after waiting a while the
// attendant opens the barrier (starting the gate's program again, or lifting the arm by hand, when
// that does not help), as the operator does once a help request reaches them.
//
// The driver follows the passage's steps (soak_plan.h's stages) and carries out the faults that
// are acts at their step: its own (backing off, a second scan or tap, paying twice, a flickering
// loop), the operator's commands and the power cuts.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_gate.h"
#include "sim/soak_faults.h"
#include "sim/soak_operator.h"
#include "sim/soak_plan.h"
#include "sim/soak_power.h"
#include "sim/soak_watch.h"

namespace sim::soak {

struct DriverLimits {
  // An unpaid driver gives up this long after pulling up.
  std::chrono::milliseconds patience{8000};
  // A paid driver waits this long behind the closed barrier before the attendant steps in.
  std::chrono::milliseconds paidPatience{8000};
};

// What happened in the passage, as the soak saw it.
struct PassageRecord {
  Clock::time_point start, left;
  std::size_t mark = 0;  // the timeline's mark at the start
  std::string trxId;     // exit: the car park's transaction of the stay
  // Money moved for the stay: the card charged, the QRIS code paid, cash handed over.
  std::optional<Clock::time_point> paidAt;
  // The driver's payments other than by card (a card's are in the reader's ledger).
  std::vector<Clock::time_point> qrisPaid, cashPaid;
  // The operator let the vehicle go: opened the barrier or made the exit free.
  std::optional<Clock::time_point> freedAt, freeExitAt;
  // Entry: the gate-in request for the vehicle reached the backend.
  std::optional<Clock::time_point> issuedAt;
  // An operator's new rate for the stay.
  std::optional<std::int64_t> rate;
  // The vehicle moved under the barrier (when it drove through).
  std::optional<Clock::time_point> underAt;
  bool drove = false;  // went through the barrier
  // Stretches a paid vehicle waited in front of the closed barrier.
  struct Wait {
    Clock::time_point from, until;
  };
  std::vector<Wait> paidWaits;
  int restarts = 0;
  bool gateLost = false;  // the gate's program did not come back after a restart

  // When the vehicle was allowed through: paid, freed, or (entry) issued a ticket.
  std::optional<Clock::time_point> ReleasedAt() const;
};

class Driver {
 public:
  Driver(SimGate& gate, Watch& watch, FaultInjector& faults, Power& power, DriverLimits limits);
  // Plays the passage until the vehicle has gone (through the barrier or backing away).
  PassageRecord Run(const PassagePlan& plan);

 private:
  // One pulling-up of the vehicle: what the driver has seen and done since.
  struct Arrival {
    Clock::time_point at;
    std::uint64_t screens = 0;  // screens shown before it
    std::size_t charges = 0;    // charges on the card before it
    std::optional<Clock::time_point> prompted, rated, lastTap, cardOnSince, lastScan, lastQris;
    int readTaps = 0, payTaps = 0, scans = 0;
    bool cardOn = false, cashGiven = false, helpPressed = false;
    bool wrongTicket = false;  // scanned the ticket of the vehicle before
    // Whether a screen of this arrival matches.
    bool Shown(const Watch& watch, const std::function<bool(const Screen&)>& match) const;
  };

  void runExit();
  void runEntry();
  // The vehicle pulls up (again); the screens from now on are this arrival's.
  void arrive();
  // The driver looks afresh at a gate that starts serving the vehicle again.
  void freshLook();
  // The passage has reached `stage` (the first time counts).
  void reach(Stage stage);
  // Carries out the acts whose moment has come; true when the passage begins again at the
  // barrier (the program restarted, the gate was reset, or the driver backed off and came back).
  bool actsDue();
  bool act(const FaultPlan& f);
  // A gate that ended its program (a device it needs went missing) is started again by the
  // service manager, once the attendant has plugged the printer back in; true when that happened.
  bool restartIfEnded();
  // After a restart the gate does not see the vehicle that stood there all along: the driver
  // backs off a little and pulls up again.
  void pullUpAgain(const std::string& why);
  // A paid driver whose barrier stays down: the attendant steps in.
  void attendantOpens();
  void driveThrough();
  // Waits `d`, carrying out the acts that come due meanwhile.
  void settle(std::chrono::milliseconds d);
  // One look around after a moment: notes the arrival's first screen. True when the barrier is
  // opening.
  bool look();
  bool barrierMoving() const;
  void note(const std::string& text);
  // The card on the reader and off it again; a QRIS payment; a scanned code.
  void tap();
  void lift();
  void payQris();
  void scan(const std::string& code);
  // The money moved at `at` (the first time counts).
  void paid(Clock::time_point at);
  // A paid vehicle waits behind the closed barrier from now on, or no more.
  void waiting(bool now);
  // The driver gives up and backs away for good.
  void backAway(const std::string& why);
  // Whether the vehicle stands in front of the barrier (not backed away, not under it).
  bool atBarrier() const;
  // A gate showing its standby screen to the waiting driver for a while has lost the vehicle (a
  // remote close or reset): the driver backs off a little and pulls up again, twice at most. True
  // when they did.
  bool forgotten();
  // A driver whom the display asks to press the help button does, once an arrival.
  void pressHelpWhenAsked();

  SimGate& gate_;
  Watch& watch_;
  FaultInjector& faults_;
  Power& power_;
  Operator operator_;
  const DriverLimits limits_;

  // The passage being played.
  const PassagePlan* plan_ = nullptr;
  PassageRecord rec_;
  std::optional<Vehicle> car_;
  Arrival a_;
  testing_support::SimReader::Card card_;
  std::array<std::optional<Clock::time_point>, static_cast<std::size_t>(Stage::kCount)> reached_;
  std::vector<bool> actDone_;
  bool gone_ = false;      // backed away for good
  bool underNow_ = false;  // on loop 2
  int pullUps_ = 0;        // times the driver pulled up again at a forgetful gate
  std::size_t gateOutsBefore_ = 0, gateInsBefore_ = 0, deductsBefore_ = 0, chargesBefore_ = 0;
  std::optional<Clock::time_point> waitingSince_;  // a paid vehicle waiting now
};

}  // namespace sim::soak
