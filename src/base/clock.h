// Stop-aware waiting: sleeps, a fixed-rate ticker, one-shot timers, and stop sources that follow
// other stop tokens. Every wait of the gate goes through these so that stopping a task group
// wakes every sleeper at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/task_group.h"

namespace base {

using SteadyClock = std::chrono::steady_clock;

// Waits for `d`. Returns true when the whole time passed, false as soon as `stop` is requested.
bool SleepFor(std::stop_token stop, SteadyClock::duration d);
bool SleepUntil(std::stop_token stop, SteadyClock::time_point deadline);

// Fixed-rate ticks: the n-th Wait returns at start + n * period. A tick that is missed because
// the caller was busy is delivered at once, and later ticks keep the original phase (missed ticks
// beyond that one are dropped).
class Ticker {
 public:
  explicit Ticker(SteadyClock::duration period)
      : period_(period), next_(SteadyClock::now() + period) {}
  // Returns false when `stop` was requested before the tick.
  bool Wait(std::stop_token stop);

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

// A stop source that is also stopped when any of the given tokens is stopped: a cancellable
// context derived from parent contexts.
class LinkedStop {
 public:
  explicit LinkedStop(std::initializer_list<std::stop_token> parents);
  LinkedStop(const LinkedStop&) = delete;
  LinkedStop& operator=(const LinkedStop&) = delete;

  std::stop_token get_token() const { return source_.get_token(); }
  void request_stop() { source_.request_stop(); }
  bool stop_requested() const { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::stop_source source_;
  std::vector<std::unique_ptr<std::stop_callback<Forward>>> links_;
};

// A one-shot timer: runs `fn` on a task of `group` once `d` has passed, unless Stop comes first.
class Timer {
 public:
  static std::shared_ptr<Timer> AfterFunc(TaskGroup& group, SteadyClock::duration d,
                                          std::function<void()> fn);

  // Prevents the call. Returns true when it did so, false when the call had already started or
  // the timer was already stopped.
  bool Stop();

 private:
  enum State { kPending, kFired, kStopped };
  std::atomic<int> state_{kPending};
  std::stop_source cancel_;
};

}  // namespace base
