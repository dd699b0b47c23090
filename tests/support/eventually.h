// Waiting in tests for something that another task brings about: the condition is looked at
// every few milliseconds until it holds or the limit has passed. The limit only bounds a test
// that fails; a passing test waits as long as it takes.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support
