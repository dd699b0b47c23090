// The cycle monitor: times one vehicle's cycle from its arrival on loop 1 until its transaction
// succeeds or the gate is reset, and calls a person once when the cycle lasts longer than the
// gate's maximum life-cycle duration.
//
// Thread-safety: Start may wait (the previous watch has to end first) and runs on the caller's
// task; Stop never waits; both may be called from any task. The stop queue is the only way into
// the watch task.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "logger/sync.h"

namespace control {

class CycleMonitor {
 public:
  // `loop1Occupied` tells whether a vehicle still stands on loop 1; `onTimeout` runs (on a task
  // of its own) once a watch outlives `timeoutSeconds`.
  CycleMonitor(base::TaskGroup& tasks, logger::LoggerSync& log, const base::Timings& timings,
               int timeoutSeconds, std::function<bool()> loop1Occupied,
               std::function<void(int timeoutSeconds)> onTimeout);

  // Starts a watch; a running one is first stopped with "regenerate".
  void Start();
  // Queues `reason` for the running watch (dropped when one is already queued).
  void Stop(const std::string& reason);
  bool IsRunning() const { return running_.load(); }
  void SetTimeout(int seconds) { timeout_.store(seconds); }
  int Timeout() const { return timeout_.load(); }

 private:
  void watch(std::stop_token stop);

  base::TaskGroup& tasks_;
  logger::LoggerSync& log_;
  const base::Millis restartPause_;
  std::atomic<bool> running_{false};
  // One Start at a time: two vehicles' handlers starting a watch together must leave one watch.
  std::mutex startMu_;
  base::Channel<std::string> stopSignal_{1};
  std::atomic<int> timeout_;
  const std::function<bool()> loop1Occupied_;
  const std::function<void(int)> onTimeout_;
};

}  // namespace control
