// A watchdog that means it: the service manager is pinged only while the program shows that it
// makes progress, never by a timer that pets it whatever happens.
//
// Every check period a probe runs on a new task of the program's group and has to come back with
// a yes within the period: it looks at what the program's own tasks do (the sampler's passes,
// the shared records' locks, the local API). A probe that does not come back (a task stuck on a
// lock, a group that cannot start tasks any more) holds the pings back, and no second probe is
// started until it has returned: the service manager then ends the program and starts it again.
// A stopped process sends nothing at all, which the service manager notices the same way.
//
// Thread-safety: Run is one task; the probes run on tasks of their own, one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "logger/sync.h"
#include "supervision/notifier.h"

namespace supervision {

class Watchdog {
 public:
  // Says why the program does not make progress; an empty error when it does.
  using Probe = std::function<base::Error(std::stop_token stop)>;

  // Checks every half of the service manager's watchdog period, or every `unwatchedPeriod` when
  // nothing watches the program (no notifier, or one without a period): the checks still tell
  // how long the program has made progress. `log` gets a line when progress stops and when it
  // comes back.
  Watchdog(base::TaskGroup& tasks, std::shared_ptr<Notifier> notifier, logger::LoggerSync& log,
           base::Millis unwatchedPeriod, Probe probe);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Runs `fn` once, on the watch's task, when the probes have said yes without a break for
  // `d`. Before Run.
  void OnProgressFor(base::Millis d, std::function<void()> fn);

  // The check period.
  base::Millis period() const { return period_; }

  // Checks until `stop`.
  void Run(std::stop_token stop);

 private:
  struct Shared;
  // One check: the probe's answer, or why there is none.
  base::Error check(std::stop_token stop);

  base::TaskGroup& tasks_;
  std::shared_ptr<Notifier> notifier_;
  logger::LoggerSync& log_;
  const bool watched_;
  const base::Millis period_;
  // Shared with the probe tasks, which may outlive the watch (one stuck on a lock).
  std::shared_ptr<Shared> shared_;
  base::Millis progressFor_{0};
  std::function<void()> onProgress_;
};

}  // namespace supervision
