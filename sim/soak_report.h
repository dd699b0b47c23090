// The soak's tallies and the table it prints at the end: passages by plan, faults armed and
// taking effect, violations per invariant with the passages they happened in, the run's pace,
// thread and memory figures, and the timelines of the first violating passages.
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

// Where the passages' results go as they are played: the report itself, or, from a worker
// process, the run that started it (soak_workers.h).
class Results {
 public:
  virtual ~Results() = default;
  // Passage `passage` begins (a worker that dies is charged with it).
  virtual void Started(int passage) = 0;
  // Whether a violating passage's timeline should still be kept.
  virtual bool WantsTimeline() const = 0;
  virtual void Add(PassageResult result) = 0;
  // A violation found over several passages (threads, memory), charged to `passage`.
  virtual void AddRunViolation(int passage, Violation v) = 0;
  virtual void NoteGate(const std::string& type) = 0;
  virtual void NoteThreads(int atRest) = 0;
  virtual void NoteMemory(long kib) = 0;
};

class Report final : public Results {
 public:
  // Every `progressEvery` passages (none: 0) a line says how many have been played.
  Report(std::uint64_t seed, int showTimelines, int progressEvery);

  void Started(int passage) override;
  bool WantsTimeline() const override;
  void Add(PassageResult result) override;
  void AddRunViolation(int passage, Violation v) override;
  void NoteGate(const std::string& type) override;
  void NoteThreads(int atRest) override;
  void NoteMemory(long kib) override;
  // Processor time the run used (all its processes), for the time a passage takes.
  void NoteCpu(double seconds);

  int Passages() const { return passages_; }
  int Violations() const;
  // `command` starts the soak again: each violating passage gets the line that replays its
  // gate from the start of its segment up to it. `jobs`: the processes that played the run.
  void Print(std::FILE* out, double seconds, int jobs, const std::string& replay,
             const std::string& command) const;

 private:
  std::uint64_t seed_;
  int showTimelines_;
  int progressEvery_;
  int passages_ = 0, drove_ = 0, paid_ = 0, restarts_ = 0, exitGates_ = 0, entryGates_ = 0;
  double cpuSeconds_ = 0;
  std::map<std::string, int> plans_;  // "out card"
  std::array<int, static_cast<std::size_t>(Fault::kCount)> armed_{}, hit_{};
  std::array<std::vector<int>, static_cast<std::size_t>(Invariant::kCount)> violated_;
  std::vector<PassageResult> violating_;  // passages with a violation
  std::vector<std::pair<int, Violation>> runViolations_;
  std::vector<int> threads_;
  std::vector<long> memory_;
  int timelinesKept_ = 0;
};

}  // namespace sim::soak
