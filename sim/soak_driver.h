// The driver of one soak passage, and the attendant behind the gate when it goes wrong.
//
// The driver does what a driver does: pulls up, reads the display, taps a card, scans a ticket,
// pays a QRIS code, takes a ticket, drives through once the barrier is up, or gives up and backs
// away. A driver who has paid does not back away: after waiting a while the attendant opens the
// barrier remotely (starting the gate's program again when it does not answer), as the operator
// does once a help request reaches them. The driver also carries out the faults that need its
// timing: the program's restart in the middle of a payment, and an operator's close command while
// the vehicle is under the barrier.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sim/sim_gate.h"
#include "sim/soak_faults.h"
#include "sim/soak_plan.h"
#include "sim/soak_watch.h"

namespace sim::soak {

struct DriverLimits {
  // An unpaid driver gives up this long after pulling up.
  std::chrono::milliseconds patience{12000};
  // A paid driver waits this long after paying before the attendant steps in.
  std::chrono::milliseconds paidPatience{12000};
};

// What happened in the passage, as the soak saw it.
struct PassageRecord {
  Clock::time_point start, left;
  std::size_t mark = 0;                     // the timeline's mark at the start
  std::string trxId;                        // exit: the car park's transaction of the stay
  std::optional<Clock::time_point> paidAt;  // card charged, QRIS paid or cash handed over
  bool drove = false;                       // went through the barrier
  bool strandedPaid = false;  // paid, and the barrier stayed down for the driver's whole patience
  Clock::time_point strandedAt;  // when the attendant stepped in for the stranded driver
  bool attendantOpened = false;
  int restarts = 0;
  bool gateLost = false;  // the gate's program did not come back after a restart
};

// POST /api/v1/gate/set_state on the gate's local API, as the operator's tools do; whether the
// gate took it. The exchange goes on the timeline.
bool SetGateState(SimGate& gate, const std::string& state);

// The program ends and the service manager starts it again, as often as start-up ends the
// program too (a stale reply on the card reader's line fails its start-up), at most three
// times; false when it never came up.
bool StartAgain(SimGate& gate, const std::string& why);

class Driver {
 public:
  Driver(SimGate& gate, Watch& watch, FaultInjector& faults, DriverLimits limits);
  // Plays the passage until the vehicle has gone (through the barrier or backing away).
  PassageRecord Run(const PassagePlan& plan);

 private:
  struct Arrival;
  void runExit(const PassagePlan& plan, PassageRecord& rec);
  void runEntry(const PassagePlan& plan, PassageRecord& rec);
  // The vehicle pulls up (again); the screens from now on are this arrival's.
  void arrive(Vehicle& car, Arrival& a);
  // The program's restart when its planned moment has come; true when it happened now.
  bool maybeRestart(const PassagePlan& plan, PassageRecord& rec, Stage reached,
                    Clock::time_point reachedAt);
  // A gate that ended its program (a device it needs went missing) is started again by the
  // service manager, once the attendant has plugged the printer back in; true when that happened.
  bool restartIfEnded(PassageRecord& rec);
  // After a restart the gate does not see the vehicle that stood there all along: the driver
  // backs off a little and pulls up again.
  void pullUpAgain(Vehicle& car, Arrival& a);
  // A paid driver whose barrier stays down: the attendant opens it.
  void attendantOpens(PassageRecord& rec);
  void driveThrough(const PassagePlan& plan, Vehicle& car, PassageRecord& rec);
  // One look around after a moment: ends faults whose time is up and notes the arrival's first
  // screen (and the passage's, in `firstPrompt`). True when the barrier is opening.
  bool look(Arrival& a, std::optional<Clock::time_point>& firstPrompt);
  bool barrierMoving() const;
  void note(const std::string& text);

  SimGate& gate_;
  Watch& watch_;
  FaultInjector& faults_;
  const DriverLimits limits_;
  bool restartDone_ = false;
};

}  // namespace sim::soak
