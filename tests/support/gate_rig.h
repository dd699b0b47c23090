// A whole gate under test: the real controller, started against a fake backend (which also plays
// the main engine, the bridge and the display service) and simulated devices, in a fresh working
// folder. Tests and the simulator drive it through the vehicle, barrier and button helpers and
// read back what every peer saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "control/controller.h"
#include "support/controller_run.h"
#include "support/fake_backend.h"
#include "support/fake_companion.h"
#include "support/gate_list.h"
#include "support/log_capture.h"
#include "support/sim_devices.h"
#include "support/sim_reader.h"
#include "support/temp_dir.h"

namespace testing_support {

class GateRig {
 public:
  // Pins of the gate list's pinout.
  static constexpr int kLoop1 = 17, kLoop2 = 27, kLimitUp = 22, kLimitDown = 23, kRelayOpen = 5,
                       kRelayClose = 6, kLight = 19, kHelp = 24, kTicket = 25;

  // A gate "G1" of `type` ("in" or "out"). The gate list, the backend's answers and the devices
  // can be changed before Start.
  explicit GateRig(const std::string& type);
  ~GateRig();

  // Starts the controller on a task of its own and returns once start-up has ended: the gate
  // serves its local API, or start-up ended the process. The barrier starts down.
  void Start(const base::Timings& timings = FastTimings());
  // The location's feature list, as the backend gives it at start-up, has the intercom active:
  // the gate answers calls. Before Start.
  void OfferIntercom();
  // The service manager starts the program again: the controller is destroyed as a process
  // that ends would be, and a new one starts with the same timings on the same working folder,
  // devices and peers, which all keep their state.
  void Restart();
  // The program ends: the controller stops and is destroyed, the working folder, devices and
  // peers stay. Start begins the next one.
  void Stop();
  control::Controller& controller() { return *controller_; }
  // The port of the gate's local API on 127.0.0.1 (0 when it does not serve), and its base URL.
  int ApiPort() const;
  std::string ApiUrl() const;

  // --- The world around the gate. ---
  void Loop1(bool occupied);
  void Loop2(bool occupied);
  void PressTicket();
  void PressHelp();
  // A code presented at the QR scanner: typed on the fake scanner as the keyboard reports the
  // device sends, a key press (left shift for an upper-case letter) and its release per
  // character. Letters and digits only.
  void ScanCode(const std::string& code);
  // The barrier's limit switches: where the barrier is now.
  void BarrierUp();
  void BarrierDown();
  void BarrierBetween();
  // The barrier rises from the bottom and a vehicle drives under it: off loop 1, onto loop 2 and
  // off it again after longer than the loop 2 debouncing time, each step seen by the sampler.
  // Nothing of the gate's is waited for: its events may be held meanwhile.
  void DriveUnderTheBarrier();

  // --- Waiting for the gate. ---
  // Until the controller has logged a line containing `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Until the sampler has made `passes` more samples (every input change has been seen).
  void Settle(int passes = 3);
  // Until `pred` holds; it is checked again after every sample and relay write.
  bool Until(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Until the controller ended the process; its status, or none after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // --- What the peers saw. ---
  // Backend requests in order ("/api/v2/gate/in"), without the display's and the bridge's, and
  // without the tracking steps, which go out on tasks of their own (see TrackingSteps).
  std::vector<std::string> BackendPaths() const;
  // The "order" of every tracking step sent, sorted.
  std::vector<std::string> TrackingSteps() const;
  // Display screens in order: "/wait", "/alert 111", "/gate_in", ... (the indicator left out;
  // an alert without a code is "/alert").
  std::vector<std::string> Screens() const;
  struct Alert {
    std::string message, code, icon;
    bool operator==(const Alert&) const = default;
  };
  // Every alert shown, in order.
  std::vector<Alert> Alerts() const;
  // The address of an icon file as the display gets it.
  std::string Icon(const std::string& file) const;
  // Relay writes after start-up, as "open 1", "open 0", "close 1", "light 1", ...
  std::vector<std::string> Relays() const;
  // The levels written to one relay after start-up, in order.
  std::vector<bool> Relay(int pin) const;
  // Help requests sent, by type.
  std::vector<std::string> HelpTypes() const;
  // Bytes sent to the printer.
  std::vector<std::uint8_t> Printed() const;
  // The prompt files the player was asked for, in order, also those it could not read (a test's
  // working folder has no recordings).
  std::vector<std::string> Prompts() const;

  // Runs on the platform before the controller is made: another audio output, a chip in front
  // of the simulated one, ...
  std::function<void(control::Platform&)> adjustPlatform;

  ConsoleCapture console;  // the gate's console lines stay out of the test's output
  TempDir dir;
  FakeBackend backend;
  GateList list{"G1"};
  SimDevices devices;
  // The card reader of an exit gate (on a pseudo-terminal); none at an entry gate.
  std::unique_ptr<SimReader> reader;
  // Companion service 2's socket, in the test folder: nothing reaches the board's socket folder.
  std::unique_ptr<FakeCompanion> companion;
  LogFile log{"G1"};
  config::Config cfg;

 private:
  std::unique_ptr<control::Controller> controller_;
  std::unique_ptr<ControllerRun> run_;  // start-up, then serving; ends before the controller
  std::size_t startEdges_ = 0;
  base::Timings timings_;
  std::mutex exitMu_;
  std::condition_variable exitCv_;
  std::optional<int> exitStatus_;  // guarded by exitMu_
};

}  // namespace testing_support
