#include "sim/soak_report.h"

#include <algorithm>

#include "base/gofmt.h"

namespace sim::soak {
namespace {

std::size_t At(Fault f) {
  return static_cast<std::size_t>(f);
}
std::size_t At(Invariant i) {
  return static_cast<std::size_t>(i);
}

void Put(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

std::string Passages(const std::vector<int>& list, std::size_t most) {
  std::string out;
  std::vector<int> unique = list;
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  for (std::size_t i = 0; i < unique.size() && i < most; ++i)
    out += base::Sprintf(" #%d", unique[i]);
  if (unique.size() > most) out += base::Sprintf(" ... (%d passages)", unique.size());
  return out;
}

}  // namespace

Report::Report(std::uint64_t seed, int showTimelines)
    : seed_(seed), showTimelines_(showTimelines) {}

bool Report::WantsTimeline() const {
  return timelinesKept_ < showTimelines_;
}

void Report::Add(PassageResult r) {
  ++passages_;
  if (r.drove) ++drove_;
  if (r.paid) ++paid_;
  restarts_ += r.restarts;
  ++plans_[r.plan.gateType + " " + std::string(Name(r.plan.plan))];
  for (const FaultPlan& f : r.plan.faults)
    ++armed_[At(f.fault)];
  for (const Fault f : r.hit)
    ++hit_[At(f)];
  for (const Violation& v : r.violations)
    violated_[At(v.invariant)].push_back(r.plan.index);
  if (r.violations.empty()) return;
  if (!r.timeline.empty()) ++timelinesKept_;
  violating_.push_back(std::move(r));
}

void Report::AddRunViolation(int passage, Violation v) {
  violated_[At(v.invariant)].push_back(passage);
  runViolations_.emplace_back(passage, std::move(v));
}

void Report::NoteGate(const std::string& type) {
  ++(type == "out" ? exitGates_ : entryGates_);
}

void Report::NoteThreads(int atRest) {
  threads_.push_back(atRest);
}

void Report::NoteMemory(long kib) {
  memory_.push_back(kib);
}

int Report::Violations() const {
  int n = 0;
  for (const auto& v : violated_)
    n += static_cast<int>(v.size());
  return n;
}

void Report::Print(std::FILE* out, double seconds, const std::string& replay,
                   const std::string& command) const {
  Put(out, base::Sprintf("\nsoak: %d passages, seed %d\n", passages_, seed_));
  Put(out, base::Sprintf(
               "took %.0f s, %.2f s a passage; %d exit and %d entry gates, %d program restarts; "
               "%d vehicles drove through, %d paid\n",
               seconds, passages_ > 0 ? seconds / passages_ : 0.0, exitGates_, entryGates_,
               restarts_, drove_, paid_));
  Put(out, "replay: " + replay + "\n\n");

  Put(out, base::Sprintf("%-28s %8s\n", "passages by plan", "count"));
  for (const auto& [plan, n] : plans_)
    Put(out, base::Sprintf("  %-26s %8d\n", plan, n));

  Put(out, base::Sprintf("\n%-28s %8s %12s\n", "faults", "planned", "took effect"));
  for (std::size_t i = 0; i < armed_.size(); ++i) {
    if (armed_[i] == 0 && hit_[i] == 0) continue;
    Put(out, base::Sprintf("  %-26s %8d %12d\n", std::string(Name(static_cast<Fault>(i))),
                           armed_[i], hit_[i]));
  }

  Put(out, base::Sprintf("\n%-28s %8s  %s\n", "invariant", "violated", "passages"));
  for (std::size_t i = 0; i < violated_.size(); ++i) {
    Put(out, base::Sprintf("  %-26s %8d %s\n", std::string(Name(static_cast<Invariant>(i))),
                           violated_[i].size(), Passages(violated_[i], 12)));
  }

  if (!threads_.empty()) {
    const auto [lo, hi] = std::minmax_element(threads_.begin(), threads_.end());
    Put(out, base::Sprintf("\nthreads of the process with the gate at rest: first %d, last %d, "
                           "%d to %d\n",
                           threads_.front(), threads_.back(), *lo, *hi));
  }
  if (!memory_.empty()) {
    const auto [lo, hi] = std::minmax_element(memory_.begin(), memory_.end());
    Put(out, base::Sprintf("resident memory between gates: first %.1f MiB, last %.1f MiB, %.1f to "
                           "%.1f MiB\n",
                           memory_.front() / 1024.0, memory_.back() / 1024.0, *lo / 1024.0,
                           *hi / 1024.0));
  }

  if (!runViolations_.empty()) {
    Put(out, "\nrun-wide violations:\n");
    for (const auto& [passage, v] : runViolations_)
      Put(out,
          base::Sprintf("  by #%d  %s: %s\n", passage, std::string(Name(v.invariant)), v.text));
  }
  if (!violating_.empty()) {
    Put(out, "\nviolating passages:\n");
    for (const PassageResult& r : violating_) {
      const int index = r.plan.index;
      Put(out, "  " + r.plan.Summary() + "\n");
      Put(out, base::Sprintf("      replay: %s %d --seed %d --from %d  (alone: --passage %d)\n",
                             command, index + 1, seed_, index - index % kSegmentLength, index));
      for (const Violation& v : r.violations)
        Put(out, base::Sprintf("      %s: %s\n", std::string(Name(v.invariant)), v.text));
    }
    for (const PassageResult& r : violating_) {
      if (r.timeline.empty()) continue;
      Put(out, "\n---- timeline of " + r.plan.Summary() + "\n" + r.timeline);
    }
  }
  const int total = Violations();
  Put(out, total == 0 ? std::string("\nno invariant violated\n")
                      : base::Sprintf("\n%d invariant violations\n", total));
  std::fflush(out);
}

}  // namespace sim::soak
