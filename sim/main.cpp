// gate-sim: the real gate controller against simulated peers and devices, playing one scripted
// passage and printing what the gate did, as it happens.
//
//   gate-sim [--verbose] [--keep] [--prompts DIR] SCENARIO
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "sim/scenarios.h"
#include "sim/sim_gate.h"

namespace {

void Usage(std::FILE* out) {
  std::string text =
      "usage: gate-sim [--verbose] [--keep] [--prompts DIR] SCENARIO\n"
      "\n"
      "Runs the gate controller in a temporary working folder against a simulated backend,\n"
      "display, GPIO board, printer, card reader, QR scanner and companion service, plays\n"
      "SCENARIO and prints a timeline of what the gate did: screens, backend requests, relays,\n"
      "printouts, voice prompts, card reads and payments, scanned codes and record files.\n"
      "\n"
      "scenarios:\n";
  for (const auto& s : sim::Scenarios())
    text += base::Sprintf("  %-10s %s\n", std::string(s.name), std::string(s.summary));
  text +=
      "\n"
      "options:\n"
      "  --verbose      also show the device indicator, the bridge reports and every log line\n"
      "  --keep         keep the working folder (with the gate's log files) after the run\n"
      "  --prompts DIR  voice prompt files to play (default: ./media/v2 when present;\n"
      "                 scripts/make-prompts makes them)\n";
  std::fputs(text.c_str(), out);
}

}  // namespace

int main(int argc, char** argv) {
  // Local time from the system's zone file, named once: with no TZ at all, every time conversion
  // reloads the zone, which the gate's tasks and the simulator's do side by side.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
  ::tzset();
  sim::SimOptions options;
  std::optional<std::filesystem::path> prompts;
  const sim::Scenario* scenario = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--verbose" || arg == "-v") {
      options.watch.verbose = true;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--prompts" && i + 1 < argc) {
      prompts = argv[++i];
    } else if (!scenario && !arg.starts_with("-")) {
      for (const auto& s : sim::Scenarios()) {
        if (s.name == arg) scenario = &s;
      }
      if (!scenario) {
        std::fprintf(stderr, "gate-sim: unknown scenario \"%s\"\n\n", argv[i]);
        Usage(stderr);
        return 2;
      }
    } else {
      std::fprintf(stderr, "gate-sim: unexpected argument \"%s\"\n\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  if (!scenario) {
    Usage(stderr);
    return 2;
  }

  // Resolved here: the gate works in a folder of its own.
  std::error_code ec;
  if (prompts) {
    options.prompts = std::filesystem::absolute(*prompts, ec);
  } else if (std::filesystem::is_directory("media/v2", ec)) {
    options.prompts = std::filesystem::absolute("media/v2", ec);
  }

  bool passed = false;
  double took = 0;
  {
    sim::SimGate gate(std::string(scenario->gateType), options);
    gate.timeline().Post(sim::Source::kSim, "scenario",
                         base::Sprintf("scenario %s: %s", std::string(scenario->name),
                                       std::string(scenario->summary)));
    passed = gate.Start() && scenario->run(gate);
    took = gate.timeline().Elapsed();
    gate.timeline().Post(sim::Source::kSim, "end",
                         passed ? base::Sprintf("passage complete in %.1f s", took)
                                : std::string("passage did not complete"));
  }
  return passed ? 0 : 1;
}
