/*
 * Every wait here goes through SleepUntil, a condition-variable wait whose predicate is never
 * true, so only the deadline or the stop token can end it. SleepFor, Ticker::Wait and each Timer
 * task all reduce to it. A Timer's task sleeps on a LinkedStop that joins the group's token with
 * the timer's own cancel source. The call and a successful Stop exclude each other through one
 * compare-and-swap on an atomic state.
 */
#include "base/clock.h"

namespace base {

bool SleepUntil(std::stop_token stop, SteadyClock::time_point deadline) {
  if (stop.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is only true once stop is requested; the wait ends at the deadline otherwise.
  return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

bool SleepFor(std::stop_token stop, SteadyClock::duration d) {
  return SleepUntil(std::move(stop), SteadyClock::now() + d);
}

bool Ticker::Wait(std::stop_token stop) {
  // next_ only advances after a full sleep, so a stopped Wait leaves the same tick pending for the
  // next call.
  if (!SleepUntil(std::move(stop), next_)) return false;
  next_ += period_;
  const auto now = SteadyClock::now();
  if (next_ <= now && period_ > SteadyClock::duration::zero()) {
    // Busy past more than one tick: keep the phase, drop the rest.
    const auto behind = (now - next_) / period_;
    // Example: period 10, next_ 30 after the add, now 55: behind is 2 and next_ becomes 50, still
    // not after now, so the next Wait returns at once and the one after waits until 60.
    next_ += period_ * behind;
  }
  return true;
}

LinkedStop::LinkedStop(std::initializer_list<std::stop_token> parents) {
  for (const auto& p : parents) {
    links_.push_back(std::make_unique<std::stop_callback<Forward>>(p, Forward{&source_}));
  }
}

std::shared_ptr<Timer> Timer::AfterFunc(TaskGroup& group, SteadyClock::duration d,
                                        std::function<void()> fn) {
  auto timer = std::make_shared<Timer>();
  group.spawn([timer, d, fn = std::move(fn)](std::stop_token groupStop) {
    LinkedStop stop{groupStop, timer->cancel_.get_token()};
    if (!SleepFor(stop.get_token(), d)) return;
    int expected = kPending;
    if (timer->state_.compare_exchange_strong(expected, kFired)) fn();
  });
  return timer;
}

bool Timer::Stop() {
  int expected = kPending;
  const bool stopped = state_.compare_exchange_strong(expected, kStopped);
  cancel_.request_stop();
  return stopped;
}

}  // namespace base
