// Puts a passage's planned faults into the gate's surroundings and takes them away again: the
// backend's answers (through the fake backend's fault hook), the card reader's replies, the
// companion service, the display service and the printer. The faults that need the driver's
// timing (a restart of the program, an operator's close command) are the driver's; they are
// only counted here.
//
// Thread-safety: Begin, Arm and End are called by the driver's task; the backend hook runs on
// the backend's serving tasks.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "sim/sim_gate.h"
#include "sim/soak_plan.h"

namespace sim::soak {

class FaultInjector {
 public:
  // `displayHang`: how much later than usual a hung display service answers.
  FaultInjector(SimGate& gate, std::chrono::milliseconds displayHang);
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;
  // Takes every fault away.
  ~FaultInjector();

  // A new passage: forgets the last one's faults and arms those planned for its arrival.
  void Begin(const PassagePlan& plan);
  // The passage has reached `stage`: arms the faults planned for it.
  void Arm(Stage stage);
  // Called often by the driver: ends faults whose time is up (a silent companion's silence).
  void Tick();
  // The attendant plugs the printer back in (a gate that cannot print ends its program).
  void Replug();
  // A fault the driver carried out itself took effect.
  void MarkHit(Fault fault);
  // Takes every fault of the passage away.
  void End();

  // The faults that took effect in this passage (a fault whose request or command never came
  // took none).
  std::vector<Fault> Hit() const;

 private:
  struct PathFault {
    Fault fault;
    std::string path;
    int skip = 0, remaining = 0;
    std::chrono::milliseconds delay{0};
  };
  // Shared with the backend's hook, which may outlive this object by a request.
  struct Shared {
    std::mutex mu;
    std::vector<PathFault> paths;
    base::SteadyClock::time_point displayHungUntil{};
    std::chrono::milliseconds displayHang{0};
    std::array<bool, static_cast<std::size_t>(Fault::kCount)> hit{};
  };

  void arm(const FaultPlan& f);

  SimGate& gate_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  const PassagePlan* plan_ = nullptr;
  // Reader faults armed: the command and how many had been received when it was armed.
  std::vector<std::pair<const FaultPlan*, std::size_t>> readerArmed_;
  std::optional<base::SteadyClock::time_point> silentUntil_;
  // Requests the companion had received when it was made busy.
  std::optional<std::size_t> busySince_;
};

}  // namespace sim::soak
