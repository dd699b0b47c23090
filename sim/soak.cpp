#include "sim/soak.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "base/gofmt.h"
#include "sim/sim_gate.h"
#include "sim/soak_checks.h"
#include "sim/soak_driver.h"
#include "sim/soak_faults.h"
#include "sim/soak_operator.h"
#include "sim/soak_power.h"
#include "sim/soak_report.h"
#include "sim/soak_watch.h"
#include "sim/soak_workers.h"
#include "support/sim_devices.h"

namespace sim::soak {
namespace {

using namespace std::chrono_literals;

// The gate's time limit of a backend exchange (config.yaml's `timeout`, whole seconds).
constexpr int kBackendLimitSeconds = 1;
constexpr std::chrono::milliseconds kBackendLimit = std::chrono::seconds(kBackendLimitSeconds);
// After the vehicle has gone, the gate is at rest within this.
constexpr auto kRestBound = 3s;
// A paid vehicle kept waiting gets a help request within this (60 s on the board).
constexpr auto kHelpBound = 6s;
// A passage that has not ended after this has hung: the gate or the soak waits for ever.
constexpr auto kHangLimit = 120s;
// A close pulse counts as given under a vehicle once it has stood on loop 2 this long: the
// sampler, loop 2's debouncing and the handler need a moment to see it.
constexpr auto kLoop2Grace = 150ms;
// Threads at rest may differ by this much from one passage to another at one gate.
constexpr int kThreadSlack = 4;
// Resident memory between gates may grow this much over the run.
constexpr long kMemorySlackKiB = 32 * 1024;

// The board's durations at a tenth, so that a passage takes about a second and a limit of the
// board keeps its meaning against the others (a help request due within 60 s on the board is due
// within 6 s here). The pollers that run all the time (the sampler, the barrier's watches) poll
// at a fifth of the board's pace instead: their wake-ups are most of the processor time a passage
// costs, and their periods stay well below the events they look for. The card service's passes
// too: in the deduct step each is an exchange with the reader.
base::Timings SoakTimings() {
  base::Timings t = testing_support::FastTimings();
  t.gpioSample = 20ms;
  t.sameEdgeGuard = 200ms;
  t.limitBounceGuard = 100ms;
  t.barrierWatch = 1000ms;
  t.barrierPoll = 20ms;
  t.gateInSettle = 100ms;
  t.cycleMonitorRestart = 20ms;
  t.helpRequestPoll = 20ms;
  t.standbyRetry = 200ms;
  t.displayRequest = 500ms;
  t.qrisRetry = 50ms;
  t.cardPass = 100ms;
  t.cardAlertPause = 100ms;
  t.readerSilence = 30ms;
  t.readerReply = 1000ms;
  t.readerWriteDelay = 1ms;
  t.qrCodeGap = 30ms;
  t.qrCodeCheck = 5ms;
  t.printLimit = 500ms;
  t.remotePaymentSettle = 50ms;
  t.companionQueryRetry = 25ms;
  t.companionReply = 500ms;
  t.companionIdleWait = 1000ms;
  t.chargeRecordLimit = 1500ms;
  t.connectivityCheck = 200ms;
  t.stopLimit = 2500ms;
  return t;
}

// `print`: the timeline as it happens; `verbose`: with every log line of the gate.
SimOptions GateOptions(bool print, bool verbose) {
  SimOptions o;
  o.timelineOut = print || verbose ? stdout : nullptr;
  o.watch.verbose = verbose;
  // The prompts and scanned codes on the timeline cost a task's wake-up per log line: a run
  // leaves them to the replay of a violating passage.
  o.tapLog = print || verbose;
  o.timings = SoakTimings();
  o.motion = Barrier::Motion{30ms, 200ms, 20ms};
  o.prompts.clear();
  return o;
}

void Configure(SimGate& gate) {
  gate.rig()
      .list.Set("check_lpr_delay", "50")
      .Set("relay_open_duration", "30")
      .Set("relay_close_duration", "30")
      .Set("loop2_debouncing_time", "60")
      .Set("max_life_cycle_duration", "6")
      .Set("max_opened_gate_duration", "8");
  gate.rig().cfg.Timeout = kBackendLimitSeconds;
}

// Threads with the gate at rest: the fewest seen over a moment, so that tasks that are just
// ending do not count.
int ThreadsAtRest() {
  int fewest = ThreadCount();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(25ms);
    fewest = std::min(fewest, ThreadCount());
  }
  return fewest;
}

// What a run's plans are drawn from.
PlanOptions PlanOptionsOf(const SoakOptions& o) {
  const base::Timings t = SoakTimings();
  return PlanOptions{o.seed, Limits{kBackendLimit, t.readerReply, t.displayRequest, t.printLimit},
                     o.walk};
}

// Ends the process (status 3, the passage named) when a passage hangs: a run that waits for
// ever would tell nothing, and the run that started a worker names the passage again.
class HangGuard {
 public:
  HangGuard()
      : thread_([this](std::stop_token stop) {
          while (base::SleepFor(stop, 1s)) {
            const int passage = passage_.load();
            if (passage >= 0 && Clock::now().time_since_epoch().count() > deadline_.load()) {
              std::printf(
                  "soak: passage #%d has not ended after %d s: the gate or the soak hangs\n",
                  passage, static_cast<int>(kHangLimit.count()));
              std::fflush(stdout);
              std::_Exit(3);
            }
          }
        }) {}
  void Begin(int passage) {
    deadline_ = (Clock::now() + kHangLimit).time_since_epoch().count();
    passage_ = passage;
  }
  void End() { passage_ = -1; }

 private:
  std::atomic<int> passage_ = -1;
  std::atomic<Clock::rep> deadline_ = 0;
  std::jthread thread_;
};

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts)
    out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Plays segments of the run, each at a gate of its own, into `results`.
class Player {
 public:
  Player(const SoakOptions& o, Results& results) : o_(o), results_(results) {}

  // Plays the passages of this process; false when a gate could not start.
  bool Play() {
    // A sanitizer's runtime starts its own helper thread with the process's first thread; one
    // thread started and ended here makes the baseline count it.
    std::thread([] {}).join();
    baseThreads_ = ThreadCount();
    if (o_.only) return playSegment(*o_.only / kSegmentLength, *o_.only, *o_.only + 1);
    const int index = o_.worker ? o_.worker->index : 0, count = o_.worker ? o_.worker->count : 1;
    for (int first = o_.from; first < o_.passages;) {
      const int segment = first / kSegmentLength;
      const int last = std::min(o_.passages, (segment + 1) * kSegmentLength);
      if (segment % count == index) {
        if (!playSegment(segment, first, last)) return false;
      } else {
        next_ = last;
      }
      // A segment whose gate broke down ends early; the next one starts with its own gate.
      first = next_ < last ? next_ : last;
    }
    judgeMemory();
    return true;
  }

 private:
  // One gate with everything around it, for the passages of one segment.
  struct Segment {
    Segment(const std::string& type, const SoakOptions& o)
        : gate(type, GateOptions(o.only.has_value(), o.verbose)),
          power(gate),
          watch(gate, kLoop2Grace, power.Cut()),
          faults(gate, SoakTimings().displayRequest + 300ms, power.Cut()),
          driver(gate, watch, faults, power, DriverLimits{}) {
      Configure(gate);
    }
    SimGate gate;
    Power power;
    Watch watch;
    FaultInjector faults;
    Driver driver;
    Book book;
  };

  // Plays passages [first, last) at a new gate; `next_` is where the next segment starts (a
  // segment whose gate broke down ends early). False when the gate could not start.
  bool playSegment(int segment, int first, int last) {
    next_ = last;
    const std::string type = SegmentGateType(PlanOptionsOf(o_), segment);
    {
      Segment s(type, o_);
      if (!s.gate.Start()) {
        std::printf("soak: the %s gate of passage #%d could not start\n", type.c_str(), first);
        return false;
      }
      results_.NoteGate(type);
      std::optional<int> firstThreads;
      int lastThreads = 0;
      for (int i = first; i < last; ++i) {
        results_.Started(i);
        hang_.Begin(i);
        const bool goOn = playPassage(s, i, type);
        hang_.End();
        const int threads = ThreadsAtRest();
        results_.NoteThreads(threads);
        if (!firstThreads) firstThreads = threads;
        lastThreads = threads;
        if (!goOn) {
          next_ = i + 1;
          break;
        }
      }
      for (Violation& v : UnrecordedAtEnd(s.book))
        results_.AddRunViolation(next_ - 1, std::move(v));
      if (firstThreads && lastThreads - *firstThreads > kThreadSlack)
        results_.AddRunViolation(
            next_ - 1, {Invariant::kThreads,
                        base::Sprintf("threads with the %s gate at rest grew from %d to %d over "
                                      "passages #%d to #%d",
                                      type, *firstThreads, lastThreads, first, next_ - 1)});
    }
    // Every thread of the gate and its world ends with them.
    int left = ThreadCount();
    for (int i = 0; i < 50 && left > baseThreads_; ++i) {
      std::this_thread::sleep_for(20ms);
      left = ThreadCount();
    }
    if (left > baseThreads_)
      results_.AddRunViolation(
          next_ - 1, {Invariant::kThreads, base::Sprintf("%d threads outlived the gate of passages "
                                                         "#%d to #%d",
                                                         left - baseThreads_, first, next_ - 1)});
    ::malloc_trim(0);
    results_.NoteMemory(RssKiB());
    memory_.push_back({next_ - 1, RssKiB()});
    return true;
  }

  // One passage and its checks; false when the gate broke down for good.
  bool playPassage(Segment& s, int index, const std::string& type) {
    SimGate& gate = s.gate;
    const PassagePlan plan = MakePlan(PlanOptionsOf(o_), index, type);
    s.faults.Begin(plan);
    const std::size_t closesBefore = s.watch.ClosesOnLoop2().size();
    PassageRecord rec = s.driver.Run(plan);
    s.faults.End();

    PassageResult r;
    r.plan = plan;
    r.hit = s.faults.Hit();
    r.drove = rec.drove;
    r.paid = rec.paidAt.has_value();
    r.restarts = rec.restarts;
    bool goOn = true;
    // A program that ended after the vehicle left is started again by the service manager.
    if (!rec.gateLost && gate.rig().controller().exited()) {
      ++r.restarts;
      rec.gateLost = !StartAgain(gate, "the program ended; the service manager starts it again");
    }
    if (rec.gateLost) {
      r.violations.push_back(
          {Invariant::kPassageEnd, "the gate's program did not start again after a restart"});
      goOn = false;
    } else if (const auto unmet = WaitForRest(gate, kRestBound); !unmet.empty()) {
      r.violations.push_back(
          {Invariant::kPassageEnd,
           base::Sprintf("not at rest %d s after the vehicle left: %s",
                         std::chrono::duration_cast<std::chrono::seconds>(kRestBound).count(),
                         Join(unmet))});
      goOn = recover(gate);
    }
    if (!rec.gateLost) {
      const CheckContext c{plan, rec, closesBefore, s.faults.CompanionStateOverwritten(),
                           kHelpBound};
      auto more = CheckPassage(gate, s.watch, c, s.book);
      r.violations.insert(r.violations.end(), more.begin(), more.end());
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - rec.start).count();
    if (!r.violations.empty() && (results_.WantsTimeline() || o_.only)) {
      for (const Event& e : gate.timeline().Events(rec.mark))
        r.timeline += gate.timeline().Format(e);
    }
    results_.Add(std::move(r));
    return goOn;
  }

  // The attendant brings a gate that did not come to rest back: closes the barrier remotely,
  // then starts the program again, then lowers the arm by hand. False when nothing helped.
  bool recover(SimGate& gate) {
    gate.timeline().Post(Source::kSim, "attendant", "the attendant sets the gate right");
    Operator attendant(gate);
    if (gate.world().barrier().State() != "down") (void)attendant.SetGateState("close");
    if (WaitForRest(gate, 2s).empty()) return true;
    if (!StartAgain(gate, "the attendant starts the program again")) return false;
    if (gate.world().barrier().State() != "down") (void)attendant.SetGateState("close");
    if (WaitForRest(gate, 3s).empty()) return true;
    gate.world().barrier().MoveByHand(Barrier::Place::kDown);
    return WaitForRest(gate, 1s).empty();
  }

  // Resident memory after each gate has gone: the last quarter of the run against the second.
  void judgeMemory() {
    const std::size_t n = memory_.size();
    if (n < 4) return;
    const std::size_t q = n / 4;
    auto mean = [&](std::size_t from, std::size_t to) {
      long sum = 0;
      for (std::size_t i = from; i < to; ++i)
        sum += memory_[i].second;
      return sum / static_cast<long>(to - from);
    };
    const long early = mean(q, 2 * q), late = mean(n - q, n);
    if (late - early > std::max(kMemorySlackKiB, early / 4))
      results_.AddRunViolation(
          memory_.back().first,
          {Invariant::kMemory,
           base::Sprintf("resident memory between gates grew from %.1f MiB to %.1f MiB",
                         early / 1024.0, late / 1024.0)});
  }

  const SoakOptions& o_;
  Results& results_;
  HangGuard hang_;
  int baseThreads_ = 0;
  int next_ = 0;
  std::vector<std::pair<int, long>> memory_;  // (last passage, KiB) after each gate
};

}  // namespace

int RunSoak(const SoakOptions& o) {
  if (o.worker) {
    WorkerOut out(stdout, o.showTimelines);
    return Player(o, out).Play() ? 0 : 2;
  }
  const auto start = Clock::now();
  const int jobs = o.only ? 1 : std::max(1, o.jobs);
  Report report(o.seed, o.showTimelines, jobs == 1 ? 25 : 0);
  bool ok;
  if (jobs == 1) {
    ok = Player(o, report).Play();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    report.NoteCpu(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
  } else {
    std::vector<std::string> args = {
        std::to_string(o.passages), "--seed", std::to_string(o.seed),         "--from",
        std::to_string(o.from),     "--show", std::to_string(o.showTimelines)};
    if (o.walk) args.push_back("--walk");
    ok = RunWorkers(
        jobs, args,
        [&](int index, const std::string& type) { return MakePlan(PlanOptionsOf(o), index, type); },
        report);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A walk's plans are its own: its replays walk too.
  const std::string command = o.walk ? o.command + " --walk" : o.command;
  const std::string replay =
      base::Sprintf("%s %d --seed %d (one passage alone: %s --seed %d --passage K)", command,
                    o.passages, o.seed, command, o.seed);
  report.Print(stdout, seconds, jobs, replay, command);
  if (!ok) return 2;
  if (report.Violations() == 0) return 0;
  if (o.reportOnly) {
    std::printf("violations reported only (--report-only): the run's status is 0\n");
    return 0;
  }
  return 1;
}

}  // namespace sim::soak
