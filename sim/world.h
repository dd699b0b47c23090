// The physical surroundings of the simulated gate: the lane with its two loops, the barrier arm
// that follows its relays, the driver's buttons, and the vehicles that move through.
//
// Everything here acts on the gate only through its inputs (the simulated GPIO chip) and tells
// the timeline what happened physically ("car B 1234 XYZ drives onto loop 1", "barrier is
// open"). What the gate did in answer comes from the observers (observers.h).
//
// Thread-safety: every member may be called from any task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/task_group.h"
#include "gpio/sim_chip.h"
#include "sim/timeline.h"
#include "support/sim_reader.h"

namespace sim {

// GPIO numbers of the gate's inputs and relays.
struct GatePins {
  int loop1, loop2, limitUp, limitDown, relayOpen, relayClose, light, ticket, help;
};

// The barrier arm. A pulse on the open relay drives it up, a pulse on the close relay down; a
// new command while it moves turns it round. Its limit switches close at the two ends. The arm
// starts down.
class Barrier {
 public:
  struct Motion {
    std::chrono::milliseconds reaction{150};  // from the relay pulse to the arm moving
    std::chrono::milliseconds travel{900};    // from one end to the other
    std::chrono::milliseconds step{20};       // how often the arm's position is updated
  };

  Barrier(std::shared_ptr<gpio::SimChip> chip, GatePins pins, Timeline& timeline, Motion motion);
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;
  ~Barrier();

  // 0 = down, 1 = up.
  double position() const;
  // "down", "up", "rising", "lowering" or "between" (stopped half-way).
  std::string State() const;

  // Someone moves the arm by hand (or tampers with its limit switches): it is at `place` now,
  // with its switches as they are there, and the motor rests until the next relay pulse.
  enum class Place { kDown, kBetween, kUp };
  void MoveByHand(Place place);

 private:
  void onRelay(const gpio::SimChip::Edge& edge);
  void run(std::stop_token stop);
  // Waits `d` with the lock released; false when the barrier is going away.
  bool pause(std::unique_lock<std::mutex>& lock, std::stop_token stop, std::chrono::milliseconds d);
  // Moves the limit switches and tells the timeline, for a move from `from` to `to`.
  void crossed(double from, double to);

  const std::shared_ptr<gpio::SimChip> chip_;
  const GatePins pins_;
  Timeline& timeline_;
  const Motion motion_;

  mutable std::mutex mu_;
  std::condition_variable_any commanded_;
  double position_ = 0;    // guarded by mu_
  double target_ = 0;      // guarded by mu_
  bool pending_ = false;   // a command not yet taken by the motor; guarded by mu_
  base::TaskGroup motor_;  // last: stops before the state it uses goes
};

// The devices of the gate that the driver holds things to: the card reader (exit gates; not
// owned) and the QR scanner, which types a code it reads. Either may be missing.
struct PaymentDevices {
  testing_support::SimReader* reader = nullptr;
  std::function<void(const std::string& code)> scan;
};

// The loops, the buttons, the barrier and the payment devices around one gate, and the driver's
// phone.
class World {
 public:
  enum class Loop { k1, k2 };
  enum class Button { kTicket, kHelp };

  World(std::shared_ptr<gpio::SimChip> chip, GatePins pins, Timeline& timeline,
        PaymentDevices devices = {}, Barrier::Motion motion = {});

  Timeline& timeline() { return timeline_; }
  Barrier& barrier() { return barrier_; }

  // A vehicle is over `loop` / has left it. A loop senses a vehicle while any vehicle is over it.
  void Occupy(Loop loop);
  void Free(Loop loop);
  // Whether a vehicle is over `loop`.
  bool Occupied(Loop loop);
  // Since when a vehicle has been over `loop` without a break; nothing while it is free.
  std::optional<base::SteadyClock::time_point> OccupiedSince(Loop loop);

  // The driver presses `button` for a moment: held at least `hold`, and until the gate has
  // sampled it.
  void Press(Button button, std::chrono::milliseconds hold = std::chrono::milliseconds(200));

  // The plate camera in front of the barrier: told of every vehicle that stops on loop 1.
  void OnPlateInView(std::function<void(const std::string& plate)> camera);
  void PlateInView(const std::string& plate);

  // The driver holds `card` on the card reader, and takes it away again. One card at a time.
  void TapCard(const testing_support::SimReader::Card& card);
  void LiftCard();

  // The driver holds a printed code (a ticket's QR code) under the QR scanner, which types it.
  // Throws std::invalid_argument for a character the scanner cannot type.
  void ScanCode(const std::string& code);

  // The driver pays the QRIS code on the display with a payment app. The payment gateway
  // (`gateway`) takes the payment and says what was paid ("Rp 7.000 for TRX-000042"), or
  // nothing when no QRIS code is waiting to be paid.
  void OnQrisPayment(std::function<std::string()> gateway);
  void PayQris();

 private:
  const std::shared_ptr<gpio::SimChip> chip_;
  const GatePins pins_;
  Timeline& timeline_;
  const PaymentDevices devices_;
  Barrier barrier_;

  std::mutex mu_;
  int onLoop1_ = 0;                                 // guarded by mu_
  int onLoop2_ = 0;                                 // guarded by mu_
  base::SteadyClock::time_point loop1Since_;        // guarded by mu_
  base::SteadyClock::time_point loop2Since_;        // guarded by mu_
  std::function<void(const std::string&)> camera_;  // guarded by mu_
  std::function<std::string()> qrisGateway_;        // guarded by mu_
};

// One vehicle in the lane, moving forward through the gate.
class Vehicle {
 public:
  Vehicle(World& world, std::string plate, std::string kind = "car");

  const std::string& plate() const { return plate_; }

  // Pulls up to the barrier: over loop 1, in view of the plate camera.
  void ArriveAtLoop1();
  // Moves under the barrier: its front over loop 2 while its back is still over loop 1.
  void ReachLoop2();
  void LeaveLoop1();
  // Drives on past the gate.
  void LeaveLoop2();
  // Backs away from the barrier without passing.
  void BackAway();

 private:
  World& world_;
  std::string plate_;
  std::string kind_;
};

}  // namespace sim
