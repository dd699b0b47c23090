// The gate controller: every process-wide object of the gate, created once by start-up and shared
// by all handlers, and the start-up sequence that wires them.
//
// Handlers run on tasks of the controller's task group. Destroying the controller stops and joins
// every task; production never does (the process ends instead), every test does.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/task_group.h"
#include "config/config.h"
#include "config/flag.h"
#include "config/transaction.h"
#include "control/intercom_config.h"
#include "control/platform.h"
#include "logger/sync.h"

namespace api {
class ApiClient;
class ApiMainEngine;
class ApiUI;
}  // namespace api

namespace control {

// Steps of a vehicle's tracking.
inline constexpr int TRACKING_STEP_1 = 1;  // plate check answered with a recognised plate
inline constexpr int TRACKING_STEP_2 = 2;  // transaction succeeded
inline constexpr int TRACKING_STEP_3 = 3;  // barrier reached the top
inline constexpr int TRACKING_STEP_4 = 4;  // vehicle arrived on loop 2
inline constexpr int TRACKING_STEP_5 = 5;  // vehicle left loop 2

class Controller {
 public:
  // Creates the controller's objects and its "CONTROL" logger (file output on).
  Controller(config::Config cfg, Platform platform);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller();

  // The rest of start-up, in order, then serving the local API on the calling task.
  // Returns when serving ends, or early when start-up ends the process.
  void Run();

  // Clears the flag's per-vehicle checks and puts the barrier's position at "opening".
  void initFlag();
  // End of a vehicle cycle: standby screen, transaction and flag cleared, display memory check.
  void resetControl();
  // Restarts the display service when the board runs short of memory and no vehicle waits.
  // Only one runs at a time.
  void restartUI();
  // True when the whole system uses more than `limitMB` megabytes.
  bool checkMemoryUsage(int limitMB);
  // Starts or stops a system service through the service manager.
  base::Error ManageSystemService(const std::string& name, bool enable);

  // Sends one tracking step of the vehicle to the backend (the tracking record's sender).
  base::Error sendTrackingHandler(const std::string& id, const std::string& gateId,
                                  const std::string& code, const std::string& order,
                                  const std::string& description);

  // Whether start-up ended the process (only observable where exit returns: tests).
  bool exited() const { return exitStatus_ >= 0; }
  int exitStatus() const { return exitStatus_; }

  // --- Display mode and advertisements (display.cpp). ---
  // Repaints the current screen whenever the dark/light mode of the gate's range changes;
  // runs until `stop`.
  void StartModeWatcher(std::stop_token stop);
  // Loads the advertisement settings of the gate record into the display client.
  void RefreshAdsConfig();

  // --- Location features (features.cpp). ---
  // Asks the main engine which devices this location uses and sets the flag's switches.
  void checkMainEnginePackage();

  // --- Shared state of the handlers. ---
  config::Config cfg;
  Platform platform;
  base::TaskGroup tasks;
  logger::LoggerSync log{"CONTROL", true};
  std::unique_ptr<api::ApiClient> apiClient;
  std::unique_ptr<api::ApiMainEngine> apiMainEngine;
  std::unique_ptr<api::ApiUI> ui;
  config::Flag flag;
  config::Transaction transaction;
  config::Transaction tempTransaction;
  config::Transaction tempTransactionTicket;
  config::LifeCycleTracking tracking{tasks};
  config::GateRecord gate;
  config::PinoutRecord pinout;
  IntercomConfig intercomCfg;
  int serverTimeoutTime = 0;  // seconds
  // Stops the running QRIS status checker, when there is one.
  std::function<void()> xenditCheckerCancel;
  std::mutex xenditCancelMu;
  std::shared_mutex restartFEMu;

 private:
  void exitProcess(int status);
  void fillIntercomConfig();
  void logParameters();
  // Loop 1 is taken by a vehicle (its input or the vision detector's flag).
  bool loop1Occupied();

  std::atomic<int> exitStatus_{-1};
};

}  // namespace control
