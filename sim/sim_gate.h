// One simulated gate: the real controller in a temporary working folder, on the test rig's fake
// peers and simulated devices, with the world around it (world.h), the backend's car park
// (car_park.h) and the observers that write the timeline
// (observers.h, file_watch.h).
//
// Scenarios (scenarios.h) move vehicles through the world and wait on the timeline for what the
// gate does.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task_group.h"
#include "base/timings.h"
#include "sim/car_park.h"
#include "sim/file_watch.h"
#include "sim/log_tap.h"
#include "sim/observers.h"
#include "sim/timeline.h"
#include "sim/world.h"
#include "support/gate_rig.h"

namespace sim {

// The board's durations, shortened where a demo would otherwise wait for nothing; the
// proportions between the sampler's guards stay those of the board.
base::Timings SimTimings();

struct SimOptions {
  WatchOptions watch;
  // Where the timeline is printed as it happens; with none it is only kept.
  std::FILE* timelineOut = stdout;
  // The gate's durations and the barrier's pace.
  base::Timings timings = SimTimings();
  Barrier::Motion motion;
  // Keep the working folder (the gate's log files) after the run.
  bool keep = false;
  // Read the gate's log lines as they are written (voice prompts and scanned codes on the
  // timeline, every line in verbose mode). Each line then wakes a reader task: a run of many
  // passages that only looks at the timeline of the few that go wrong leaves it off.
  bool tapLog = true;
  // Folder of the voice prompt files to copy into the working folder's media/v2/; empty: none.
  std::filesystem::path prompts;
  // Where the gate serves its local API ("host:port"; port 0: a free one).
  std::string listen = "127.0.0.1:0";
  // The long-running gate: the car park takes every car at an exit for one parked a while, and
  // every QRIS code the gate shows is paid a few seconds later by the driver in front of it.
  bool live = false;
  // How long after a QRIS code is made the live car park's driver pays it; nothing: never (the
  // driver pays some other way).
  std::optional<std::chrono::milliseconds> liveQrisPaid = std::chrono::seconds(4);
};

// "http://HOST:PORT" of a server of this machine that listens on `listen` ("HOST:PORT", the host
// possibly a bracketed IPv6 address); a wildcard host is reached as 127.0.0.1.
std::string LocalUrl(const std::string& listen, int port);

class SimGate {
 public:
  // A gate of `gateType` ("in" or "out"), not started yet. Working folder and observers are in
  // place; the timeline counts from here.
  SimGate(const std::string& gateType, SimOptions options);
  SimGate(const SimGate&) = delete;
  SimGate& operator=(const SimGate&) = delete;
  // Stops the controller first, then the world around it.
  ~SimGate();

  const SimOptions& options() const { return options_; }

  // Runs the controller's start-up. False when start-up ended the process or the gate does not
  // serve its local API.
  bool Start();
  // The program ends and the service manager starts it again on the same working folder, while
  // the world, the devices and the peers go on; `whileDown` runs between the two. False as for
  // Start.
  bool Restart(const std::string& why, const std::function<void()>& whileDown = {});

  Timeline& timeline() { return timeline_; }
  World& world() { return *world_; }
  CarPark& carPark() { return *carPark_; }
  testing_support::GateRig& rig() { return *rig_; }
  // The base URL of the gate's local API once started ("http://127.0.0.1:41234").
  std::string ApiUrl() const;

  // Waits for an event of `source` with `key` from the mark `from` on. When none comes within
  // `limit`, says on the timeline that `what` did not happen and returns nothing.
  std::optional<std::size_t> Expect(std::size_t from, Source source, std::string_view key,
                                    std::string_view what,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same for an event of `source` with `key` whose text contains `text`.
  std::optional<std::size_t> Expect(std::size_t from, Source source, std::string_view key,
                                    std::string_view text, std::string_view what,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The driver pays the QRIS code of `transactionId` with a payment app; the payment gateway
  // settles it a moment later and the backend orders the gate open. What was paid, or empty
  // when that code is not shown for payment (not made yet, or paid already).
  std::string PayQris(const std::string& transactionId);

  // A vehicle that came in `ago` before now with the ticket `ticket` and is parked: the car park
  // knows it, and the timeline says so. Returns its transaction id.
  std::string ParkedBefore(const std::string& plate, const std::string& ticket,
                           std::chrono::minutes ago);

 private:
  void installPrompts();
  // After a start: whether the gate runs and serves, told on the timeline.
  bool started();
  // The payment gateway reports the QRIS payment of `transactionId` (the code made last when
  // empty) a moment after the driver paid; the backend then closes the stay and orders the gate
  // open.
  void settleQrisLater(const std::string& transactionId);
  // The same on the caller's task.
  void settleAndOrder(const std::string& transactionId, std::stop_token stop);
  // The live car park: a QRIS code made for the gate is paid a moment after it was made.
  void payEveryQrisCode();
  // The backend's order to let a car that paid by QRIS out, through the gate's local API, as the
  // backend sends it.
  void orderOpen(const CarPark::PaidExit& exit, std::stop_token stop);

  SimOptions options_;
  Timeline timeline_;
  std::unique_ptr<testing_support::GateRig> rig_;
  std::unique_ptr<CarPark> carPark_;
  std::unique_ptr<World> world_;
  std::unique_ptr<FileWatch> fileWatch_;
  std::unique_ptr<LogTap> logTap_;
  // The backend's orders to the gate, each on a task of its own; stopped before the gate goes.
  base::TaskGroup orders_;
};

}  // namespace sim
