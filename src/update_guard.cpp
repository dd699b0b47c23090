// manless-update-guard: run by the service manager before every start of the gate, in the gate's
// working folder (the unit's ExecStartPre). It belongs to the installed package, not to the
// build the self update swapped in, so it works whatever that build does: it counts the starts
// of a build on trial and puts the previous build back when the new one does not commit itself
// within a few starts or cannot be executed at all (see maintenance/update_trial.h).
//
//   manless-update-guard [STARTS]   STARTS: starts a new build has to commit itself (default 3)
//
// What it did goes to standard output (the journal). It always ends with status 0: the gate
// starts, whatever happened here.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "maintenance/update_trial.h"

int main(int argc, char** argv) {
  int starts = maintenance::kTrialStarts;
  if (argc > 1) {
    const int given = std::atoi(argv[1]);
    if (given > 0) starts = given;
  }
  const std::string did = maintenance::GuardStart(starts, std::chrono::system_clock::now());
  if (!did.empty()) std::printf("%s\n", did.c_str());
  return 0;
}
