// How fast the controller itself reacts, measured on a whole entry gate (the real controller
// against the fake backend and the simulated chip, as in the end-to-end tests):
//
//  - BM_Loop1SampledToHandler: from the sampling pass that first sees loop 1 occupied to the
//    start of the controller's loop 1 handler. The handler is entered through its slot in the
//    sampler, wrapped to note the moment; this is the sampler's dispatch (edge detection, guards,
//    the handler's task) inside a running controller. The counter "wait_screen_us" carries the
//    time from the same pass to the plate check's first outward action, its wait screen request
//    reaching the display ("in date local" is logged just before it).
//  - BM_GateInAnswerToOpenRelay: from the moment the backend hands over its gate-in answer to
//    relay 1 going high: decoding, the ticket printout (fake printer), the completion and the
//    open pulse.
//
// Both use manual time: the waits between iterations (time guards of the sampler, the passage
// that resets the gate) are not part of the figures. The sampling period itself (how long an
// input change waits for the next pass) is not measured either.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "gpio/gpio.h"
#include "gpio/sim_chip.h"
#include "support/gate_rig.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GateRig;
using testing_support::RecordedRequest;
using testing_support::Reply;
using Clock = base::SteadyClock;

constexpr const char* kCheckLpr = "/api/v2/gate/in/check-lpr";
constexpr const char* kGateIn = "/api/v2/gate/in";

nlohmann::json LprData() {
  return {{"transaction_id", "TRX-1"},
          {"plate_number", "B1234CD"},
          {"lpr_data", "lpr-ref"},
          {"lpr_detected", 1},
          {"image", {{"license_plate", "lp.jpg"}, {"vehicle", "v.jpg"}, {"face", "f.jpg"}}}};
}

nlohmann::json GateInData() {
  return {{"ticket_id", "TCK-1"},
          {"plate_number", "B1234CD"},
          {"image", {{"license_plate", "lp.jpg"}, {"vehicle", "v.jpg"}, {"face", "f.jpg"}}}};
}

// A moment that one thread notes and another reads.
class Stamp {
 public:
  void Set(Clock::time_point t) { ns_.store(t.time_since_epoch().count()); }
  void Clear() { ns_.store(0); }
  std::optional<Clock::time_point> Get() const {
    const auto ns = ns_.load();
    if (ns == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ns));
  }

 private:
  std::atomic<Clock::rep> ns_{0};
};

// The simulated chip with a note of the pass that first saw loop 1 occupied.
class StampingChip final : public gpio::Chip {
 public:
  StampingChip(std::shared_ptr<gpio::SimChip> inner, int loop1, Stamp& seen)
      : inner_(std::move(inner)), loop1_(loop1), seen_(seen) {}

  base::Error ConfigureInput(int offset) override { return inner_->ConfigureInput(offset); }
  base::Error ConfigureOutput(int offset, bool level) override {
    return inner_->ConfigureOutput(offset, level);
  }
  base::Result<bool> Read(int offset) override { return inner_->Read(offset); }
  base::Error Write(int offset, bool level) override { return inner_->Write(offset, level); }
  base::Result<std::vector<bool>> ReadLevels(std::span<const int> offsets) override {
    auto levels = inner_->ReadLevels(offsets);
    const auto now = Clock::now();
    if (!levels) return levels;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (offsets[i] != loop1_) continue;
      const bool occupied = !(*levels)[i];  // active low
      if (occupied && !occupied_) seen_.Set(now);
      occupied_ = occupied;  // only the sampler's task reads levels
    }
    return levels;
  }

 private:
  std::shared_ptr<gpio::SimChip> inner_;
  const int loop1_;
  Stamp& seen_;
  bool occupied_ = false;
};

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void LetGuardPass() {
  // The sampler's same-edge guard of the rig's timings (50 ms), with room.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

void BM_Loop1SampledToHandler(benchmark::State& state) {
  Stamp sampled, handlerStarted, waitScreen;
  GateRig gate("in");
  gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
  gate.backend.On("POST", "/wait", [&waitScreen](const RecordedRequest&) {
    waitScreen.Set(Clock::now());
    return Reply::Json(nlohmann::json::object());
  });
  gate.adjustPlatform = [&gate, &sampled](control::Platform& p) {
    auto chip = std::make_shared<StampingChip>(gate.devices.chip, GateRig::kLoop1, sampled);
    p.openGpioChip = [chip](const std::string&) -> base::Result<std::shared_ptr<gpio::Chip>> {
      return chip;
    };
  };
  gate.Start();
  control::Controller& c = gate.controller();
  c.gpioHandler->OnLoop1FallState([&c, &handlerStarted] {
    handlerStarted.Set(Clock::now());
    c.loop1FallHandler();
  });

  double toWaitScreen = 0;
  for (auto _ : state) {
    sampled.Clear();
    handlerStarted.Clear();
    waitScreen.Clear();
    const std::size_t alerts = gate.backend.Requests("/alert").size();
    const std::size_t standby = gate.backend.Requests("/standby").size();
    gate.Loop1(true);
    if (!gate.backend.WaitFor("/alert", alerts + 1)) {
      state.SkipWithError("the plate check did not answer");
      break;
    }
    const auto seen = sampled.Get(), started = handlerStarted.Get(), shown = waitScreen.Get();
    if (!seen || !started || !shown) {
      state.SkipWithError("a moment was not noted");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*started - *seen).count());
    toWaitScreen += Micros(*shown - *seen);

    // The vehicle backs off once the check has ended, and the gate resets for the next one.
    if (!gate.Until([&c] { return c.flag.GetLoop1FallState() == config::State::Done; })) {
      state.SkipWithError("the plate check did not end");
      break;
    }
    gate.Loop1(false);
    if (!gate.backend.WaitFor("/standby", standby + 1)) {
      state.SkipWithError("no reset");
      break;
    }
    LetGuardPass();
  }
  state.counters["wait_screen_us"] =
      benchmark::Counter(toWaitScreen, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Loop1SampledToHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

void BM_GateInAnswerToOpenRelay(benchmark::State& state) {
  Stamp answered;
  GateRig gate("in");
  gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
  gate.backend.On("POST", kGateIn, [&answered](const RecordedRequest&) {
    Reply reply = FakeBackend::Answer(200, GateInData());
    answered.Set(Clock::now());
    return reply;
  });
  gate.Start();
  gate.Loop1(true);
  if (!gate.backend.WaitFor("/alert")) {
    state.SkipWithError("the plate check did not answer");
    return;
  }

  auto openEdges = [&gate] {
    std::vector<Clock::time_point> out;
    for (const auto& e : gate.devices.chip->EdgesOf(GateRig::kRelayOpen))
      if (e.level) out.push_back(e.at);
    return out;
  };
  for (auto _ : state) {
    answered.Clear();
    const std::size_t opened = openEdges().size();
    const std::size_t alerts = gate.backend.Requests("/alert").size();
    gate.PressTicket();
    if (!gate.Until([&] { return openEdges().size() > opened; })) {
      state.SkipWithError("the barrier was not opened");
      break;
    }
    const auto answer = answered.Get();
    if (!answer) {
      state.SkipWithError("no gate-in answer");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(openEdges()[opened] - *answer).count());

    // The barrier goes up and comes down again while the vehicle stays on loop 1: the gate
    // resets and checks "the next vehicle", ready for the next press.
    const auto arrivals = [&gate] {
      return std::ranges::count(gate.log.Messages("CONTROL"), std::string("gate opened"));
    };
    const auto arrived = arrivals();
    gate.BarrierBetween();
    gate.Settle();
    gate.BarrierUp();
    if (!gate.Until([&] { return arrivals() > arrived; })) {
      state.SkipWithError("the open command's watch did not see the barrier up");
      break;
    }
    LetGuardPass();
    gate.BarrierBetween();
    LetGuardPass();
    gate.BarrierDown();
    if (!gate.backend.WaitFor("/alert", alerts + 1)) {
      state.SkipWithError("the gate did not reset");
      break;
    }
  }
}
BENCHMARK(BM_GateInAnswerToOpenRelay)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

}  // namespace
