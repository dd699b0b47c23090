// Waiting in tests for what another task does: polls a condition until it holds or a limit
// passes. For the gate's own events prefer the rigs' waits (FakeBackend::WaitFor, LogFile's
// WaitFor, GateRig::WaitLog), which wake on the event itself.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// True as soon as `pred()` holds, false when it still does not after `limit`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace testing_support
