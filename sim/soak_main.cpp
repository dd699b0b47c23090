// gate-soak: many passages at simulated entry and exit gates with faults injected at random
// points, every passage checked against the gate's money and barrier invariants (soak.h).
//
//   gate-soak [N] [--seed S] [--from K] [--passage K] [--show T] [--verbose] [--jobs J] [--walk]
//             [--report-only]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

#include "sim/soak.h"

namespace {

// Prints the help text to `out`. main sends it to stdout for --help, which then exits 0, and to
// stderr after an unexpected argument, which then exits 2.
void Usage(std::FILE* out) {
  std::fputs(
      "usage: gate-soak [N] [--seed S] [--from K] [--passage K] [--show T] [--verbose]\n"
      "                 [--jobs J] [--walk] [--report-only]\n"
      "\n"
      "Drives N passages (default 300) through simulated entry and exit gates running the real\n"
      "controller, with faults injected at any step of a passage by every actor around the\n"
      "gate: the backend (down, errors, slow, timed out); the card reader (every status,\n"
      "replies lost, late, garbled, duplicated or never sent, silence after a charge, foreign\n"
      "ids); the driver (backing off, a ticket scanned twice or the last car's, a second tap,\n"
      "QRIS and card at once, a card left on the reader); slow or missing printers and\n"
      "displays, loop flicker; the companion service (busy, silent, not accepting, gone); the\n"
      "power (orderly stops and kills); the operator (open, close, reset, a rate, a free exit,\n"
      "cash). After every passage it checks the card reader's ledger, the backend's requests,\n"
      "the relays and the record files:\n"
      "  double-charge, unrecorded-charge, wrong-gate-out, open-unpaid, paid-twice,\n"
      "  let-out-twice, empty-trx-id, paid-left-waiting, close-on-loop2, passage-end,\n"
      "  companion-flag, and over the run threads and memory.\n"
      "It prints a table of passages, faults by kind and violations per invariant, with the\n"
      "timelines of the first violating passages, and exits 1 when an invariant was violated\n"
      "(2 when a gate could not start or a worker failed).\n"
      "\n"
      "options:\n"
      "  --seed S       the run's seed (default: a random one, printed)\n"
      "  --passage K    play passage K of the run with seed S alone, its timeline printed\n"
      "  --from K       start at passage K (a multiple of 40 starts a gate as the whole run did)\n"
      "  --show T       print the timelines of the first T violating passages (default 3)\n"
      "  --verbose      print the timeline of every passage as it happens, with every log\n"
      "                 line of the gate\n"
      "  --jobs J       play segments of 40 passages in J processes side by side (a passage\n"
      "                 mostly waits: J well above the processors multiplies the pace)\n"
      "  --walk         every passage's first fault walks the fault kinds in turn, and gates\n"
      "                 take turns at exit and entry: 60 passages inject every kind\n"
      "  --report-only  report violations but exit 0 (a gate whose faults are being fixed)\n",
      out);
}

// Accepts only a text that is wholly a base-10 number, stored in `out`. "300" gives true, "3e2"
// gives false with out left at 3, and an empty text is refused before strtoull runs.
bool Number(std::string_view text, unsigned long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // The copy supplies the terminating null that strtoull needs and a string_view need not have.
  const std::string s(text);
  out = std::strtoull(s.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // Local time from the system's zone file, named once (see gate-sim).
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
  ::tzset();
  // Fields start at SoakOptions' defaults; each recognised flag overwrites one of them.
  sim::soak::SoakOptions o;
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    unsigned long long n = 0;
    // Consumes the next argument and parses it; `i` moves on even when parsing fails. The chain
    // then falls through to the final else, which names the bad value: "--seed abc" reports the
    // unexpected argument "abc" and exits 2.
    auto value = [&](unsigned long long& v) { return i + 1 < argc && Number(argv[++i], v); };
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--verbose" || arg == "-v") {
      o.verbose = true;
    } else if (arg == "--seed" && value(n)) {
      o.seed = n;
      seeded = true;
    } else if (arg == "--passage" && value(n)) {
      o.only = static_cast<int>(n);
    } else if (arg == "--from" && value(n)) {
      o.from = static_cast<int>(n);
    } else if (arg == "--show" && value(n)) {
      o.showTimelines = static_cast<int>(n);
    } else if (arg == "--walk") {
      o.walk = true;
    } else if (arg == "--report-only") {
      o.reportOnly = true;
    } else if (arg == "--jobs" && value(n) && n > 0) {
      o.jobs = static_cast<int>(n);
    } else if (arg == "--worker" && i + 1 < argc) {
      int index = 0, count = 0;
      if (std::sscanf(argv[++i], "%d/%d", &index, &count) != 2 || count < 1 || index < 0 ||
          index >= count) {
        std::fprintf(stderr, "gate-soak: bad --worker \"%s\"\n", argv[i]);
        return 2;
      }
      o.worker = sim::soak::SoakOptions::Worker{index, count};
    } else if (!arg.starts_with("-") && Number(arg, n) && n > 0) {
      o.passages = static_cast<int>(n);
    } else {
      std::fprintf(stderr, "gate-soak: unexpected argument \"%s\"\n\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  // Each passage's plan is drawn from the run's seed and its index, so replaying one passage needs
  // the seed it ran with.
  if (o.only && !seeded) {
    std::fprintf(stderr, "gate-soak: --passage needs the run's --seed\n");
    return 2;
  }
  // An unseeded run draws a seed below 10^9 and prints it in the header below, which is the value
  // --seed takes to repeat the run.
  if (!seeded) o.seed = std::random_device()() % 1000000000u;
  // Only a set, non-empty GATE_SOAK_COMMAND replaces o.command; an empty one keeps the default.
  if (const char* command = std::getenv("GATE_SOAK_COMMAND"); command && *command)
    o.command = command;
  // A process started with --worker prints no header. The flush puts the header out before
  // anything RunSoak writes, even when stdout is a buffered pipe.
  if (!o.worker) {
    std::printf("soak: seed %llu, %d passages\n", static_cast<unsigned long long>(o.seed),
                o.only ? 1 : o.passages);
    std::fflush(stdout);
  }
  return sim::soak::RunSoak(o);
}
