#include "supervision/watchdog.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace supervision {

struct Watchdog::Shared {
  Probe probe;
  std::mutex mu;
  std::condition_variable_any cv;
  bool running = false;               // guarded by mu: a probe has not come back yet
  std::optional<base::Error> answer;  // guarded by mu: the last probe's, once it came back
};

namespace {

std::optional<std::chrono::microseconds> PeriodOf(const std::shared_ptr<Notifier>& n) {
  return n ? n->WatchdogPeriod() : std::nullopt;
}

}  // namespace

Watchdog::Watchdog(base::TaskGroup& tasks, std::shared_ptr<Notifier> notifier,
                   logger::LoggerSync& log, base::Millis unwatchedPeriod, Probe probe)
    : tasks_(tasks),
      notifier_(std::move(notifier)),
      log_(log),
      watched_(PeriodOf(notifier_).has_value()),
      // Half the service manager's period: one late check does not yet end the program.
      period_(watched_ ? std::max(base::Millis(1), std::chrono::duration_cast<base::Millis>(
                                                       *PeriodOf(notifier_) / 2))
                       : unwatchedPeriod),
      shared_(std::make_shared<Shared>()) {
  shared_->probe = std::move(probe);
}

void Watchdog::OnProgressFor(base::Millis d, std::function<void()> fn) {
  progressFor_ = d;
  onProgress_ = std::move(fn);
}

void Watchdog::Run(std::stop_token stop) {
  bool progressing = true;
  // The first check of the current run of yeses.
  auto since = base::SteadyClock::now();
  base::Ticker ticker(period_);
  do {
    const base::Error err = check(stop);
    if (stop.stop_requested()) return;
    const auto now = base::SteadyClock::now();
    if (err) {
      if (progressing)
        log_.Errorf("Watchdog: no progress, the service manager is not told: %v", err);
      progressing = false;
      continue;
    }
    if (!progressing) {
      log_.Info("Watchdog: progress again");
      since = now;
    }
    progressing = true;
    if (watched_) notifier_->Notify("WATCHDOG=1");
    if (onProgress_ && now - since >= progressFor_) {
      auto fn = std::move(onProgress_);
      onProgress_ = nullptr;
      fn();
    }
  } while (ticker.Wait(stop));
}

base::Error Watchdog::check(std::stop_token stop) {
  std::unique_lock lock(shared_->mu);
  if (shared_->running) return base::Error("the last check has not come back");
  shared_->running = true;
  shared_->answer.reset();
  lock.unlock();
  const bool started = tasks_.spawn([shared = shared_](std::stop_token probeStop) {
    base::Error answer = shared->probe(probeStop);
    {
      std::lock_guard done(shared->mu);
      shared->answer = std::move(answer);
      shared->running = false;
    }
    shared->cv.notify_all();
  });
  lock.lock();
  if (!started) {
    shared_->running = false;
    return base::Error("no task can be started");
  }
  // Within the period, so that the next check comes on time.
  shared_->cv.wait_for(lock, stop, period_, [&] { return !shared_->running; });
  if (shared_->running) return base::Error("the check did not come back within the period");
  return *shared_->answer;
}

}  // namespace supervision
