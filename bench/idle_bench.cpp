// CPU use of an idle exit gate: the real controller with production timings and every device on
// (the GPIO sampler, the card service's passes against a reader on a pseudo-terminal, the QR
// scanner's end-of-code task, the display's mode watcher, the indicator and telemetry routines),
// no vehicle. The figure is the whole process's CPU time over a stretch of wall time, so it also
// counts the simulated reader answering every pass and the fake peers: an upper bound on what the
// controller alone costs.
//
//   idle_bench [seconds]      (default 30)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/gate_rig.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: idle_bench [seconds > 0]\n");
    return 2;
  }
  testing_support::GateRig gate("out");
  gate.Start(base::Timings{});
  // Start-up's own work (login, gate list, reader identity) is over once the card service made
  // its first passes; let it settle before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpu0;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

  std::printf("idle exit gate: %.3f s CPU in %.1f s wall = %.2f%% of one core\n", cpu, wall,
              100.0 * cpu / wall);
  return 0;
}
