// A service manager's notify socket as the tests see it: every state the program sends, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "supervision/notifier.h"

namespace testing_support {

class FakeNotifier final : public supervision::Notifier {
 public:
  // `period`: the watchdog period the service manager asks for; none: no watchdog.
  explicit FakeNotifier(std::optional<std::chrono::microseconds> period = std::nullopt)
      : period_(period) {}

  std::optional<std::chrono::microseconds> WatchdogPeriod() const override { return period_; }
  void Notify(std::string_view state) override {
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(state);
    }
    cv_.notify_all();
  }

  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::size_t Count(const std::string& state) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& s : sent_)
      n += s == state;
    return n;
  }
  // Until `state` has been sent `times` times in all, at most `limit`.
  bool WaitFor(const std::string& state, std::size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& s : sent_)
        n += s == state;
      return n >= times;
    });
  }

 private:
  const std::optional<std::chrono::microseconds> period_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> sent_;
};

}  // namespace testing_support
