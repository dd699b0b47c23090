// A long-running simulated exit gate with its control surface and live view, as `gate-sim serve`
// runs them, for the tests of the view. Its driver never pays a QRIS code by itself: a test pays
// by card, without racing a payment app.
#pragma once

#include <gtest/gtest.h>

#include "sim/control_surface.h"
#include "sim/live_view.h"
#include "sim/sim_gate.h"

namespace testing_support {

inline sim::SimOptions LiveGateOptions() {
  sim::SimOptions options;
  options.timelineOut = nullptr;
  options.live = true;
  options.liveQrisPaid.reset();
  return options;
}

struct LiveGate {
  sim::SimGate gate{"out", LiveGateOptions()};
  bool started = gate.Start();
  sim::ControlSurface surface{gate};
  sim::LiveView view{gate, surface};
  bool serving = started && !view.Start();

  // The view's port.
  int Port() const { return std::stoi(view.Url().substr(view.Url().rfind(':') + 1)); }
};

}  // namespace testing_support
