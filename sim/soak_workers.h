// A soak played by several processes at once: each worker process plays every J-th segment of
// the run at gates of its own and writes its results as lines of JSON on its standard output;
// the run that started them reads those lines into its report. A passage's time is mostly spent
// waiting for the gate (barrier travel, pulses, the peers' answers), so gates played side by side
// multiply the passages a minute until the processors are busy. Processes keep the gates apart:
// each gate's program works in its process's current folder and writes process-wide settings.
//
// A worker's plans are the run's own (the seed and the passage number alone make a plan), so the
// run makes each reported passage's plan again instead of receiving it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/soak_report.h"

namespace sim::soak {

// The results of a worker as lines on `out`, flushed line by line.
class WorkerOut final : public Results {
 public:
  // Keeps the timelines of its first `showTimelines` violating passages.
  WorkerOut(std::FILE* out, int showTimelines);

  void Started(int passage) override;
  bool WantsTimeline() const override;
  void Add(PassageResult result) override;
  void AddRunViolation(int passage, Violation v) override;
  void NoteGate(const std::string& type) override;
  void NoteThreads(int atRest) override;
  void NoteMemory(long kib) override;

 private:
  void put(const std::string& line);

  std::FILE* out_;
  int showTimelines_;
  int timelinesKept_ = 0;
};

// Starts `jobs` workers, the program at /proc/self/exe with `args` followed by
// "--worker j/jobs", and feeds every line they write into `report` until all have ended;
// `plan(index, gateType)` makes a reported passage's plan. Prints the progress on stdout every few
// seconds. False when a worker could not start or did not end normally (the run's report is then
// incomplete): what happened is printed, with the passage the worker was playing.
bool RunWorkers(int jobs, const std::vector<std::string>& args,
                const std::function<PassagePlan(int index, const std::string& gateType)>& plan,
                Report& report);

}  // namespace sim::soak
