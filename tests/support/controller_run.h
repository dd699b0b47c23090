// A controller's start-up on a task of its own, as on the board: Run ends by serving the local
// API on its task until the controller stops.
#pragma once

#include <chrono>
#include <thread>

#include "control/controller.h"

namespace testing_support {

class ControllerRun {
 public:
  // Starts `c.Run()` and returns once start-up has ended: the gate serves its local API, or
  // start-up ended the process (Run returned without serving).
  explicit ControllerRun(control::Controller& c)
      : c_(c), runner_([&c] {
          c.Run();
          c.Stop();
        }) {
    port_ = c.WaitServing(std::chrono::minutes(1));
  }
  ControllerRun(const ControllerRun&) = delete;
  ControllerRun& operator=(const ControllerRun&) = delete;
  // Stops the controller and waits for Run to return; the controller itself stays.
  ~ControllerRun() {
    c_.Stop();
    runner_.join();
  }

  // The local API's port on 127.0.0.1, 0 when the gate does not serve.
  int port() const { return port_; }

 private:
  control::Controller& c_;
  std::thread runner_;
  int port_ = 0;
};

}  // namespace testing_support
