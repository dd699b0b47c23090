// The gate's program ending in the middle of a passage and the service manager starting it again
// on the same working folder, while the world, the devices, the peers and the files go on.
//
// An orderly stop is the controller's one orderly end (Shutdown), as the program's stop on the
// service manager's signal makes it. A kill is the controller's abrupt end (Kill), and from its
// moment nothing the program does reaches the outside any more. The program runs in this process,
// so the kill also cuts it off: its relay writes are dropped (it drives the relays through a chip
// of its own in front of the world's), its requests go nowhere (`Cut()` is set for the backend's
// fault hook and the watch), the card reader and the companion service stop hearing from it, and
// the working folder is put back as it was at the moment of the kill once the program has wound
// down. Then the next program starts.
//
// Thread-safety: the driver's task only; `Cut()` may be read from any task.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "sim/sim_gate.h"

namespace sim::soak {

// The program ends and the service manager starts it again, as often as start-up ends the
// program too (a stale reply on the card reader's line fails its start-up), at most three times;
// false when it never came up. `whileDown` runs while no program runs.
bool StartAgain(SimGate& gate, const std::string& why, const std::function<void()>& whileDown = {});

class Power {
 public:
  // Before the gate starts: every program it starts drives the relays through a chip the kill
  // can cut.
  explicit Power(SimGate& gate);

  // Set from the moment of a kill until the next program starts.
  std::shared_ptr<const std::atomic<bool>> Cut() const { return cut_; }

  // The orderly stop and start again; false when the program did not come back.
  bool Stop(const std::string& why);
  // The kill and start again; false when the program did not come back.
  bool Kill(const std::string& why);

 private:
  SimGate& gate_;
  std::shared_ptr<std::atomic<bool>> cut_ = std::make_shared<std::atomic<bool>>(false);
  // The relay chip of the program running now: cut at its kill.
  std::shared_ptr<std::atomic<bool>> relaysCut_;
};

}  // namespace sim::soak
