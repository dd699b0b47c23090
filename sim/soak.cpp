#include "sim/soak.h"

#include <malloc.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "base/gofmt.h"
#include "sim/sim_gate.h"
#include "sim/soak_checks.h"
#include "sim/soak_driver.h"
#include "sim/soak_faults.h"
#include "sim/soak_report.h"
#include "sim/soak_watch.h"
#include "support/sim_devices.h"

namespace sim::soak {
namespace {

using namespace std::chrono_literals;

// The gate's time limit of a backend exchange (config.yaml's `timeout`, whole seconds).
constexpr int kBackendLimitSeconds = 1;
constexpr std::chrono::milliseconds kBackendLimit = std::chrono::seconds(kBackendLimitSeconds);
// After the vehicle has gone, the gate is at rest within this.
constexpr auto kRestBound = 3s;
// A close pulse counts as given under a vehicle once it has stood on loop 2 this long: the
// sampler, loop 2's debouncing and the handler need a moment to see it.
constexpr auto kLoop2Grace = 150ms;
// Threads at rest may differ by this much from one passage to another at one gate.
constexpr int kThreadSlack = 4;
// Resident memory between gates may grow this much over the run.
constexpr long kMemorySlackKiB = 32 * 1024;

// Durations of the board shortened so that a passage takes about a second, in the proportions
// the sampler and the barrier keep on the board.
base::Timings SoakTimings() {
  base::Timings t = testing_support::FastTimings();
  t.gpioSample = 10ms;
  t.sameEdgeGuard = 100ms;
  t.limitBounceGuard = 50ms;
  t.barrierWatch = 1500ms;
  t.barrierPoll = 10ms;
  t.gateInSettle = 50ms;
  t.cycleMonitorRestart = 20ms;
  t.helpRequestPoll = 10ms;
  t.standbyRetry = 200ms;
  t.displayRequest = 400ms;
  t.qrisRetry = 100ms;
  t.cardPass = 50ms;
  t.cardAlertPause = 150ms;
  t.readerSilence = 30ms;
  t.readerReply = 600ms;
  t.readerWriteDelay = 1ms;
  t.qrCodeGap = 40ms;
  t.qrCodeCheck = 5ms;
  t.printLimit = 500ms;
  t.remotePaymentSettle = 50ms;
  t.companionQueryRetry = 30ms;
  t.companionReply = 300ms;
  t.connectivityCheck = 200ms;
  return t;
}

// `print`: the timeline as it happens; `verbose`: with every log line of the gate.
SimOptions GateOptions(bool print, bool verbose) {
  SimOptions o;
  o.timelineOut = print || verbose ? stdout : nullptr;
  o.watch.verbose = verbose;
  o.timings = SoakTimings();
  o.motion = Barrier::Motion{30ms, 250ms, 10ms};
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
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    fewest = std::min(fewest, ThreadCount());
  }
  return fewest;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts)
    out += (out.empty() ? "" : "; ") + p;
  return out;
}

class Run {
 public:
  explicit Run(const SoakOptions& o) : o_(o), report_(o.seed, o.showTimelines) {}

  int Play() {
    const auto start = Clock::now();
    // A sanitizer's runtime starts its own helper thread with the process's first thread; one
    // thread started and ended here makes the baseline count it.
    std::thread([] {}).join();
    baseThreads_ = ThreadCount();
    bool ok = true;
    if (o_.only) {
      ok = playSegment(*o_.only / kSegmentLength, *o_.only, *o_.only + 1);
    } else {
      for (int first = o_.from; ok && first < o_.passages;) {
        const int segment = first / kSegmentLength;
        const int last = std::min(o_.passages, (segment + 1) * kSegmentLength);
        ok = playSegment(segment, first, last);
        first = next_;
      }
      judgeMemory();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string replay =
        base::Sprintf("%s %d --seed %d (one passage alone: %s --seed %d --passage K)", o_.command,
                      o_.passages, o_.seed, o_.command, o_.seed);
    report_.Print(stdout, seconds, replay, o_.command);
    if (!ok) return 2;
    return report_.Violations() > 0 ? 1 : 0;
  }

 private:
  // Plays passages [first, last) at a new gate; `next_` is where the next segment starts (a
  // segment whose gate broke down ends early). False when the gate could not start.
  bool playSegment(int segment, int first, int last) {
    next_ = last;
    const std::string type = SegmentGateType(o_.seed, segment);
    {
      SimGate gate(type, GateOptions(o_.only.has_value(), o_.verbose));
      Configure(gate);
      Watch watch(gate, kLoop2Grace);
      FaultInjector faults(gate, SoakTimings().displayRequest + 300ms);
      if (!gate.Start()) {
        std::printf("soak: the %s gate of passage #%d could not start\n", type.c_str(), first);
        return false;
      }
      report_.NoteGate(type);
      Driver driver(gate, watch, faults, DriverLimits{});
      Stays stays;
      std::optional<int> firstThreads;
      int lastThreads = 0;
      for (int i = first; i < last; ++i) {
        const bool goOn = playPassage(gate, watch, faults, driver, stays, i, type);
        const int threads = ThreadsAtRest();
        report_.NoteThreads(threads);
        if (!firstThreads) firstThreads = threads;
        lastThreads = threads;
        if (!goOn) {
          next_ = i + 1;
          break;
        }
      }
      if (firstThreads && lastThreads - *firstThreads > kThreadSlack)
        report_.AddRunViolation(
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
      report_.AddRunViolation(
          next_ - 1, {Invariant::kThreads, base::Sprintf("%d threads outlived the gate of passages "
                                                         "#%d to #%d",
                                                         left - baseThreads_, first, next_ - 1)});
    ::malloc_trim(0);
    report_.NoteMemory(RssKiB());
    memory_.push_back({next_ - 1, RssKiB()});
    return true;
  }

  // One passage and its checks; false when the gate broke down for good.
  bool playPassage(SimGate& gate, Watch& watch, FaultInjector& faults, Driver& driver, Stays& stays,
                   int index, const std::string& type) {
    const PassagePlan plan = MakePlan(o_.seed, index, type, kBackendLimit);
    faults.Begin(plan);
    const std::size_t closesBefore = watch.ClosesOnLoop2().size();
    PassageRecord rec = driver.Run(plan);
    faults.End();
    if (type == "out") stays[plan.cardNumber] = {index, rec.trxId, plan.fee};

    PassageResult r;
    r.plan = plan;
    r.hit = faults.Hit();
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
      auto more = CheckPassage(gate, watch, plan, rec, stays, closesBefore);
      r.violations.insert(r.violations.end(), more.begin(), more.end());
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - rec.start).count();
    if (!r.violations.empty() && (report_.WantsTimeline() || o_.only)) {
      for (const Event& e : gate.timeline().Events(rec.mark))
        r.timeline += gate.timeline().Format(e);
    }
    if (!r.violations.empty()) {
      std::string names;
      for (const Violation& v : r.violations)
        names += " " + std::string(Name(v.invariant));
      std::printf("soak: %s  %.1fs  VIOLATED:%s\n", plan.Summary().c_str(), r.seconds,
                  names.c_str());
    } else if ((index + 1) % 25 == 0) {
      std::printf("soak: %d passages played\n", index + 1);
    }
    std::fflush(stdout);
    report_.Add(std::move(r));
    return goOn;
  }

  // The attendant brings a gate that did not come to rest back: closes the barrier remotely,
  // then starts the program again, then lowers the arm by hand. False when nothing helped.
  bool recover(SimGate& gate) {
    gate.timeline().Post(Source::kSim, "attendant", "the attendant sets the gate right");
    if (gate.world().barrier().State() != "down") (void)SetGateState(gate, "close");
    if (WaitForRest(gate, 2s).empty()) return true;
    if (!StartAgain(gate, "the attendant starts the program again")) return false;
    if (gate.world().barrier().State() != "down") (void)SetGateState(gate, "close");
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
      report_.AddRunViolation(
          memory_.back().first,
          {Invariant::kMemory,
           base::Sprintf("resident memory between gates grew from %.1f MiB to %.1f MiB",
                         early / 1024.0, late / 1024.0)});
  }

  const SoakOptions o_;
  Report report_;
  int baseThreads_ = 0;
  int next_ = 0;
  std::vector<std::pair<int, long>> memory_;  // (last passage, KiB) after each gate
};

}  // namespace

int RunSoak(const SoakOptions& options) {
  return Run(options).Play();
}

}  // namespace sim::soak
