// The soak's tallies and the table it prints at the end: passages by plan, faults armed and
// taking effect, violations per invariant with the passages they happened in, the run's thread
// and memory figures, and the timelines of the first violating passages.
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sim/soak_checks.h"
#include "sim/soak_plan.h"

namespace sim::soak {

struct PassageResult {
  PassagePlan plan;
  std::vector<Fault> hit;
  std::vector<Violation> violations;
  double seconds = 0;
  bool drove = false, paid = false;
  int restarts = 0;
  std::string timeline;  // kept for the first violating passages only
};

class Report {
 public:
  explicit Report(std::uint64_t seed, int showTimelines);

  // Whether a violating passage's timeline should still be kept.
  bool WantsTimeline() const;
  void Add(PassageResult result);
  // A violation found over several passages (threads, memory), charged to `passage`.
  void AddRunViolation(int passage, Violation v);
  void NoteGate(const std::string& type);
  void NoteThreads(int atRest);
  void NoteMemory(long kib);

  int Violations() const;
  // `command` starts the soak again: each violating passage gets the line that replays its
  // gate from the start of its segment up to it.
  void Print(std::FILE* out, double seconds, const std::string& replay,
             const std::string& command) const;

 private:
  std::uint64_t seed_;
  int showTimelines_;
  int passages_ = 0, drove_ = 0, paid_ = 0, restarts_ = 0, exitGates_ = 0, entryGates_ = 0;
  std::map<std::string, int> plans_;  // "out card"
  std::array<int, static_cast<std::size_t>(Fault::kCount)> armed_{}, hit_{};
  std::array<std::vector<int>, static_cast<std::size_t>(Invariant::kCount)> violated_;
  std::vector<PassageResult> violating_;  // passages with a violation, in order
  std::vector<std::pair<int, Violation>> runViolations_;
  std::vector<int> threads_;
  std::vector<long> memory_;
  int timelinesKept_ = 0;
};

}  // namespace sim::soak
