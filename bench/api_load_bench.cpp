// The gate whose local API the load generator measures (bench/api_vs_nginx drives it with wrk):
// an entry gate (the real controller against the fake backend and the simulated devices, rig
// timings) runs passage after passage on one task while its API serves on 127.0.0.1. Prints
// "api <port>" once it serves, and on SIGINT or SIGTERM how many passages completed.
//
//   api_load_bench

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "support/gate_rig.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GateRig;

// Rising edges written to a relay so far.
std::size_t Pulses(GateRig& gate, int pin) {
  std::size_t n = 0;
  for (const auto& e : gate.devices.chip->EdgesOf(pin))
    n += e.level ? 1 : 0;
  return n;
}

int Stuck(const char* why, int passages) {
  std::fprintf(stderr, "vehicle flow stopped after %d passages: %s\n", passages, why);
  return passages;
}

// Passages of the entry gate until `stop`: arrive, ticket, barrier up, through both loops,
// barrier down. Returns how many completed. (The log file grows fast under the API's load, so
// progress is read off the relays and the display, not the log.)
int VehicleFlow(GateRig& gate, const std::atomic<bool>& stop) {
  using namespace std::chrono_literals;
  int passages = 0;
  while (!stop.load()) {
    const auto alerts = gate.backend.Requests("/alert").size();
    const auto greeted = gate.backend.Requests("/gate_in").size();
    const auto standby = gate.backend.Requests("/standby").size();
    const auto closes = Pulses(gate, GateRig::kRelayClose);
    gate.Loop1(true);
    if (!gate.backend.WaitFor("/alert", alerts + 1)) return Stuck("no plate check", passages);
    if (!gate.Until(
            [&] { return gate.controller().flag.GetLoop1FallState() == config::State::Done; }))
      return Stuck("the plate check did not end", passages);
    gate.PressTicket();
    if (!gate.backend.WaitFor("/gate_in", greeted + 1)) return Stuck("no welcome", passages);
    gate.BarrierBetween();
    gate.Settle();
    gate.BarrierUp();
    gate.Settle();
    std::this_thread::sleep_for(60ms);  // the rig's same-edge and limit guards
    gate.Loop1(false);
    gate.Loop2(true);
    std::this_thread::sleep_for(60ms);  // the rig's loop 2 debouncing
    gate.Loop2(false);
    if (!gate.Until([&] { return Pulses(gate, GateRig::kRelayClose) > closes; }))
      return Stuck("the barrier was not closed", passages);
    gate.BarrierBetween();
    gate.Settle();
    gate.BarrierDown();
    if (!gate.backend.WaitFor("/standby", standby + 1)) return Stuck("no reset", passages);
    std::this_thread::sleep_for(60ms);
    ++passages;
  }
  return passages;
}

}  // namespace

int main() {
  // The signals that end the run are taken by sigwait below, on this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  GateRig gate("in");
  const nlohmann::json images = {
      {"license_plate", "lp.jpg"}, {"vehicle", "v.jpg"}, {"face", "f.jpg"}};
  gate.backend.On("POST", "/api/v2/gate/in/check-lpr",
                  FakeBackend::Answer(111, {{"transaction_id", "TRX-1"},
                                            {"plate_number", "B1234CD"},
                                            {"lpr_data", "lpr-ref"},
                                            {"lpr_detected", 1},
                                            {"image", images}}));
  gate.backend.On(
      "POST", "/api/v2/gate/in",
      FakeBackend::Answer(
          200, {{"ticket_id", "TCK-1"}, {"plate_number", "B1234CD"}, {"image", images}}));
  gate.Start();
  const int port = gate.ApiPort();
  if (port <= 0) {
    std::fprintf(stderr, "the gate's API is not listening\n");
    return 1;
  }

  std::atomic<bool> stop{false};
  int passages = 0;
  std::thread flow([&] { passages = VehicleFlow(gate, stop); });
  std::printf("api %d\n", port);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  stop.store(true);
  flow.join();
  std::printf("%d vehicle passages\n", passages);
  return 0;
}
