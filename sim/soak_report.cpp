/*
 * Report collects each passage's result as it is added and prints a table of all of them at the
 * end. Add prints a line at once for a violating passage, or a progress line every progressEvery_
 * passages. It then counts plans, planned faults, faults that took effect and violations per
 * invariant, and keeps the violating passages themselves. The Note methods gather gate counts,
 * thread and memory samples and processor time. Print reads only these tallies, so it can be
 * called at any point, and each call prints what has been added so far.
 */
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

// Sorts and removes duplicates, then shows at most `most` passages; e.g. {7, 3, 7, 20} with most 2
// gives " #3 #7 ... (3 passages)", where the count is of distinct passages.
std::string PassageList(const std::vector<int>& list, std::size_t most) {
  std::string out;
  std::vector<int> unique = list;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  for (std::size_t i = 0; i < unique.size() && i < most; ++i)
    out += base::Sprintf(" #%d", unique[i]);
  if (unique.size() > most) out += base::Sprintf(" ... (%d passages)", unique.size());
  return out;
}

}  // namespace

Report::Report(std::uint64_t seed, int showTimelines, int progressEvery)
    : seed_(seed), showTimelines_(showTimelines), progressEvery_(progressEvery) {}

// Nothing to do here: Report itself plays no worker that could die during a passage.
void Report::Started(int) {}

void Report::NoteCpu(double seconds) {
  cpuSeconds_ += seconds;
}

bool Report::WantsTimeline() const {
  return timelinesKept_ < showTimelines_;
}

void Report::Add(PassageResult r) {
  ++passages_;
  if (!r.violations.empty()) {
    std::string names;
    for (const Violation& v : r.violations)
      names += " " + std::string(Name(v.invariant));
    std::printf("soak: %s  %.1fs  VIOLATED:%s\n", r.plan.Summary().c_str(), r.seconds,
                names.c_str());
  } else if (progressEvery_ > 0 && passages_ % progressEvery_ == 0) {
    std::printf("soak: %d passages played\n", passages_);
  }
  std::fflush(stdout);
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
  // Passages without a violation add only to the tallies; their plan and timeline are not kept.
  if (r.violations.empty()) return;
  // Workers keep the timelines of their own first violating passages: the run keeps as many.
  if (!r.timeline.empty() && timelinesKept_ >= showTimelines_) r.timeline.clear();
  if (!r.timeline.empty()) ++timelinesKept_;
  violating_.push_back(std::move(r));
}

void Report::AddRunViolation(int passage, Violation v) {
  violated_[At(v.invariant)].push_back(passage);
  runViolations_.emplace_back(passage, std::move(v));
}

void Report::NoteGate(const std::string& type) {
  // Any type other than "out" is counted as an entry gate.
  ++(type == "out" ? exitGates_ : entryGates_);
}

void Report::NoteThreads(int atRest) {
  threads_.push_back(atRest);
}

void Report::NoteMemory(long kib) {
  memory_.push_back(kib);
}

// Counts every recorded passage, repeats included: one passage with two violations of the same
// invariant counts twice, and run-wide violations count too.
int Report::Violations() const {
  int n = 0;
  for (const auto& v : violated_)
    n += static_cast<int>(v.size());
  return n;
}

void Report::Print(std::FILE* out, double seconds, int jobs, const std::string& replay,
                   const std::string& command) const {
  Put(out, base::Sprintf("\nsoak: %d passages, seed %d\n", passages_, seed_));
  // Rates are guarded against zero; e.g. 120 passages in 60 s gives 120 passages a minute.
  Put(out, base::Sprintf("took %.0f s with %d gates at a time: %.0f passages a minute, %.0f ms of "
                         "processor time a passage\n",
                         seconds, jobs, seconds > 0 ? passages_ * 60.0 / seconds : 0.0,
                         passages_ > 0 ? cpuSeconds_ * 1000 / passages_ : 0.0));
  Put(out, base::Sprintf("%d exit and %d entry gates, %d program restarts; %d vehicles drove "
                         "through, %d paid\n",
                         exitGates_, entryGates_, restarts_, drove_, paid_));
  Put(out, "replay: " + replay + "\n\n");

  Put(out, base::Sprintf("%-28s %8s\n", "passages by plan", "count"));
  for (const auto& [plan, n] : plans_)
    Put(out, base::Sprintf("  %-26s %8d\n", plan, n));

  Put(out, base::Sprintf("\n%-28s %8s %12s\n", "faults", "planned", "took effect"));
  for (std::size_t i = 0; i < armed_.size(); ++i) {
    // Faults that were neither planned nor took effect are left out, while every invariant is
    // listed below, even with no violation.
    if (armed_[i] == 0 && hit_[i] == 0) continue;
    Put(out, base::Sprintf("  %-26s %8d %12d\n", std::string(Name(static_cast<Fault>(i))),
                           armed_[i], hit_[i]));
  }

  Put(out, base::Sprintf("\n%-28s %8s  %s\n", "invariant", "violated", "passages"));
  for (std::size_t i = 0; i < violated_.size(); ++i) {
    Put(out, base::Sprintf("  %-26s %8d %s\n", std::string(Name(static_cast<Invariant>(i))),
                           violated_[i].size(), PassageList(violated_[i], 12)));
  }

  // Each process judges its own gates' threads and memory over the run (run-wide violations);
  // here the ranges over every process.
  if (!threads_.empty()) {
    const auto [lo, hi] = std::minmax_element(threads_.begin(), threads_.end());
    Put(out,
        base::Sprintf("\nthreads of a gate's process with the gate at rest: %d to %d\n", *lo, *hi));
  }
  if (!memory_.empty()) {
    const auto [lo, hi] = std::minmax_element(memory_.begin(), memory_.end());
    Put(out, base::Sprintf("resident memory of a gate's process between gates: %.1f to %.1f MiB\n",
                           *lo / 1024.0, *hi / 1024.0));
  }

  if (!runViolations_.empty()) {
    Put(out, "\nrun-wide violations:\n");
    // The list is sorted on a copy because Print is const; the stable sort keeps the order of
    // arrival among violations charged to the same passage.
    auto run = runViolations_;
    std::stable_sort(run.begin(), run.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [passage, v] : run)
      Put(out,
          base::Sprintf("  by #%d  %s: %s\n", passage, std::string(Name(v.invariant)), v.text));
  }
  if (!violating_.empty()) {
    std::vector<const PassageResult*> byIndex;
    for (const PassageResult& r : violating_)
      byIndex.push_back(&r);
    std::stable_sort(byIndex.begin(), byIndex.end(),
                     [](const auto* a, const auto* b) { return a->plan.index < b->plan.index; });
    Put(out, "\nviolating passages:\n");
    for (const PassageResult* p : byIndex) {
      const PassageResult& r = *p;
      const int index = r.plan.index;
      Put(out, "  " + r.plan.Summary() + "\n");
      // The replay starts at the first passage of the segment; e.g. index 93 with segments of 40
      // gives --from 80 and the count 94.
      Put(out, base::Sprintf("      replay: %s %d --seed %d --from %d  (alone: --passage %d)\n",
                             command, index + 1, seed_, index - index % kSegmentLength, index));
      for (const Violation& v : r.violations)
        Put(out, base::Sprintf("      %s: %s\n", std::string(Name(v.invariant)), v.text));
    }
    // Timelines come after all the passage summaries, in passage order, and only for passages that
    // kept one.
    for (const PassageResult* r : byIndex) {
      if (r->timeline.empty()) continue;
      Put(out, "\n---- timeline of " + r->plan.Summary() + "\n" + r->timeline);
    }
  }
  const int total = Violations();
  Put(out, total == 0 ? std::string("\nno invariant violated\n")
                      : base::Sprintf("\n%d invariant violations\n", total));
  std::fflush(out);
}

}  // namespace sim::soak
