// Puts a passage's planned faults into the gate's surroundings and takes them away again: the
// backend's answers (through the fake backend's fault hook), the card reader's replies, the
// printer, the display service and the companion service. Faults that last a while end on a
// timer of their own, also while the driver waits for the gate. The faults that are actions of
// the driver, the operator or the power (driver_acts in the driver) are only counted here, and
// their moment made to last: an act planned while the card is charged holds the reader's reply
// back, one planned while the gate out is on its way holds the backend's answer back.
//
// Thread-safety: Begin, Arm, MarkHit and End are called by the driver's task; the backend hook
// and the timers run on tasks of their own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "sim/sim_gate.h"
#include "sim/soak_plan.h"

namespace sim::soak {

// Whether `fault` is something the driver does at its moment (driver, operator, power, a
// flickering loop) rather than a state of a peer.
bool IsAct(Fault fault);

class FaultInjector {
 public:
  // `displayHang`: how much later than usual a hung display service answers. `cut`: set while
  // a killed program's requests must go nowhere (soak_power.h).
  FaultInjector(SimGate& gate, std::chrono::milliseconds displayHang,
                std::shared_ptr<const std::atomic<bool>> cut);
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;
  // Takes every fault away.
  ~FaultInjector();

  // A new passage: forgets the last one's faults. Its stages are armed as they come, its
  // arrival first.
  void Begin(const PassagePlan& plan);
  // The passage has reached `stage`: arms the faults planned for it.
  void Arm(Stage stage);
  // A fault the driver carried out itself took effect.
  void MarkHit(Fault fault);
  // The attendant plugs the printer back in (a gate that cannot print ends its program).
  void Replug();
  // Takes every fault of the passage away.
  void End();

  // The faults that took effect in this passage (a fault whose request or command never came
  // took none).
  std::vector<Fault> Hit() const;
  // Whether the gate wrote the companion service's CSV state while the companion held the file
  // itself (a busy companion), in this passage.
  bool CompanionStateOverwritten() const;

 private:
  struct PathFault {
    std::optional<Fault> fault;  // none: an act's moment made to last
    std::string path;
    int skip = 0, remaining = 0;
    std::chrono::milliseconds delay{0};
  };
  // Shared with the backend's hook, which may outlive this object by a request.
  struct Shared {
    std::mutex mu;
    std::vector<PathFault> paths;
    base::SteadyClock::time_point displayUntil{};
    std::chrono::milliseconds displayDelay{0};
    Fault displayFault = Fault::kDisplaySlow;
    std::array<bool, static_cast<std::size_t>(Fault::kCount)> hit{};
    std::shared_ptr<const std::atomic<bool>> cut;
  };

  void arm(const FaultPlan& f);
  // Runs `end` once `after` has passed, or at End, whichever comes first.
  void endLater(std::chrono::milliseconds after, std::function<void()> end);
  // The companion service holds the file itself from now until `end`.
  void companionHolds(std::chrono::milliseconds howLong);

  SimGate& gate_;
  const std::chrono::milliseconds displayHang_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  const PassagePlan* plan_ = nullptr;
  // An act is planned while the card is charged: the first deduct's reply is held back.
  bool holdCharge_ = false;
  // Reader faults armed: the command and how many had been received when it was armed.
  std::vector<std::pair<const FaultPlan*, std::size_t>> readerArmed_;
  std::atomic<bool> overwritten_ = false;
  // Ends of faults that last a while, run by their timer or at End.
  std::mutex endsMu_;
  std::vector<std::shared_ptr<std::function<void()>>> ends_;
  std::unique_ptr<base::TaskGroup> timers_;  // one group per passage
};

}  // namespace sim::soak
