// The soak: many passages at simulated entry and exit gates with faults injected at random
// points, each passage checked against the invariants of soak_checks.h.
//
// Passages are played in segments (soak_plan.h) at one gate each, with short timings so that a
// passage takes about a second, by several processes at once (soak_workers.h). The gate's program
// is restarted in the middle of payments, on the same working folder, while the world, the card
// reader with its cards and ledger, the backend, the companion service and the files go on.
// Everything a passage does is drawn from the seed and its number: a run is repeated with the same
// seed, and one passage alone with
// --passage (its timeline printed as it happens). The gate's own threads still decide the exact
// order of events, so a repetition follows the same plan but not always the same timing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim::soak {

struct SoakOptions {
  int passages = 300;
  std::uint64_t seed = 0;
  // Play only this passage, on a gate of its own, with its timeline printed.
  std::optional<int> only;
  // Start at this passage (the first of a segment plays the segment's gate as in the whole run).
  int from = 0;
  // Timelines of this many violating passages are printed at the end.
  int showTimelines = 3;
  // Print the timeline as it happens, with every log line of the gate.
  bool verbose = false;
  // How the run is started again (for the replay line of the report).
  std::string command = "scripts/soak";
  // Processes that play segments side by side; 1 plays them all in this process.
  int jobs = 1;
  // Every passage's first fault walks the fault kinds in turn (soak_plan.h).
  bool walk = false;
  // Violations are reported but do not fail the run (status 0): for a run on a gate whose known
  // faults are still being fixed. A gate that cannot start or a passage that hangs still fails.
  bool reportOnly = false;
  // This process is worker `index` of `count` started by a run: it plays the segments whose
  // number leaves `index` divided by `count`, and writes its results as lines for the run.
  struct Worker {
    int index = 0, count = 1;
  };
  std::optional<Worker> worker;
};

// Plays the run and prints its report to stdout; the process status: 0 when no invariant was
// violated (or `reportOnly`), 1 when one was, 2 when a gate could not start.
int RunSoak(const SoakOptions& options);

}  // namespace sim::soak
