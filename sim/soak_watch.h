// What the soak sees of one gate while its passages play: the screens the driver reads, the gate
// outs, gate ins and help requests the backend received with the answers they got, every open
// command, and every close command given while a vehicle stood under the barrier. Requests of a
// program that has been killed (`cut` set) never left it: they are not seen.
//
// It only watches (through the fake backend's observers and the chip's write observers), so it
// stays valid for as long as the gate's peers serve, whoever is destroyed first.
//
// Thread-safety: every member may be called from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "sim/sim_gate.h"

namespace sim::soak {

using Clock = base::SteadyClock;

struct Screen {
  std::uint64_t seq = 0;  // 1 for the first screen
  Clock::time_point at;
  std::string path;     // "/payment", "/alert", ...
  std::string code;     // an alert's custom code
  std::string message;  // all its lines
  std::string qris;     // the payment screen's QRIS text
  std::string plate;    // the payment screen's plate
};

struct GateOutSeen {
  Clock::time_point at;
  std::string trxId, settlement, cardNumber, qr;
  bool reached = false;   // the backend got it (not answered by a proxy for a backend that is down)
  bool accepted = false;  // the backend closed the stay (it may have answered too late)
};

struct HelpSeen {
  Clock::time_point at;
  std::string type;
};

struct CloseOnLoop2 {
  Clock::time_point at;
  std::chrono::milliseconds occupiedFor;  // how long the vehicle had been under the barrier
};

// Whether `path` is one of the customer display's screens ("/payment", "/alert", ...).
bool IsDisplayPath(const std::string& path);

class Watch {
 public:
  // A close pulse counts as given while a vehicle is under the barrier when the vehicle has been
  // on loop 2 for at least `loop2Grace` (the time the gate needs to see it).
  Watch(SimGate& gate, std::chrono::milliseconds loop2Grace,
        std::shared_ptr<const std::atomic<bool>> cut);

  // Screens so far; the newest one.
  std::uint64_t ScreenCount() const;
  std::optional<Screen> LastScreen() const;
  // Screens after the `seq`-th, in order.
  std::vector<Screen> ScreensAfter(std::uint64_t seq) const;
  // Waits until a screen after the `seq`-th matches; the first that does.
  std::optional<Screen> WaitScreen(std::uint64_t seq,
                                   const std::function<bool(const Screen&)>& match,
                                   std::chrono::milliseconds limit) const;

  std::vector<GateOutSeen> GateOuts() const;
  // When the backend received each gate-in request.
  std::vector<Clock::time_point> GateIns() const;
  std::vector<HelpSeen> Helps() const;
  std::vector<CloseOnLoop2> ClosesOnLoop2() const;
  // When each open pulse began.
  std::vector<Clock::time_point> Opens() const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<Screen> screens;
    std::vector<GateOutSeen> gateOuts;
    std::vector<HelpSeen> helps;
    std::vector<CloseOnLoop2> closes;
    std::vector<Clock::time_point> gateIns, opens;
    std::shared_ptr<const std::atomic<bool>> cut;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace sim::soak
