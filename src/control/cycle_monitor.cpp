#include "control/cycle_monitor.h"

#include "base/clock.h"

namespace control {

CycleMonitor::CycleMonitor(base::TaskGroup& tasks, logger::LoggerSync& log,
                           const base::Timings& timings, int timeoutSeconds,
                           std::function<bool()> loop1Occupied, std::function<void(int)> onTimeout)
    : tasks_(tasks),
      log_(log),
      restartPause_(timings.cycleMonitorRestart),
      timeout_(timeoutSeconds),
      loop1Occupied_(std::move(loop1Occupied)),
      onTimeout_(std::move(onTimeout)) {}

void CycleMonitor::Start() {
  std::lock_guard single(startMu_);
  while (running_.load()) {
    if (!stopSignal_.push("regenerate", tasks_.get_token())) return;
    if (!base::SleepFor(tasks_.get_token(), restartPause_)) return;
  }
  // A reason left over from the previous watch (queued while it was ending) is not for this one.
  while (stopSignal_.try_pop()) {
  }
  // Marked running before the watch task is scheduled, so that a Stop right after Start (a
  // transaction that completes at once) reaches this watch instead of being lost.
  running_.store(true);
  if (!tasks_.spawn([this](std::stop_token s) { watch(s); })) running_.store(false);
}

void CycleMonitor::watch(std::stop_token stop) {
  log_.Info("generate cycle monitor");
  const int timeout = timeout_.load();
  auto deadline = base::SteadyClock::now() + std::chrono::seconds(timeout);
  bool fired = false;
  std::string reason;
  for (;;) {
    if (!loop1Occupied_()) (void)stopSignal_.try_push("loop 1 no vehicle");
    std::optional<std::string> got =
        fired ? stopSignal_.pop(stop) : stopSignal_.pop(stop, deadline);
    if (got) {
      reason = std::move(*got);
      break;
    }
    if (stop.stop_requested()) {
      running_.store(false);
      return;
    }
    // The time-out fires once; the watch then waits for its reason.
    fired = true;
    tasks_.spawn([this, timeout] { onTimeout_(timeout); });
  }
  log_.Infof("cycle monitor stopped because %s", reason);
  running_.store(false);
}

void CycleMonitor::Stop(const std::string& reason) {
  if (!running_.load()) {
    log_.Warn("try to stop monitor, but there is no cycle monitor running");
    return;
  }
  log_.Infof("stopping cycle monitor with: %s", reason);
  (void)stopSignal_.try_push(reason);
}

}  // namespace control
