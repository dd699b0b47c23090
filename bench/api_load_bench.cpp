// How the local API's monitoring routes hold up under load while vehicles pass: an entry gate
// (the real controller against the fake backend and the simulated devices, rig timings) runs
// passage after passage on one task, while clients on kept-alive connections to 127.0.0.1 call
// `ping` and `get_gate_state` back to back. Reports requests per second and latency percentiles
// per route, and how many passages completed meanwhile.
//
//   api_load_bench [seconds] [connections per route]      (default 10 s, 4)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/gate_rig.h"
#include "support/raw_conn.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GateRig;
using Clock = std::chrono::steady_clock;

// One kept-alive connection sending the same GET again and again.
class Client {
 public:
  Client(int port, const std::string& path)
      : conn_(port), request_("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {}

  // One request and its whole answer; false when the connection failed.
  bool Call() {
    if (!conn_.connected() || !conn_.Send(request_)) return false;
    buf_.clear();
    for (;;) {
      const auto head = buf_.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto cl = buf_.find("Content-Length: ");
        const std::size_t length =
            cl == std::string::npos ? 0 : std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
        if (buf_.size() >= head + 4 + length) return buf_.compare(9, 3, "200") == 0;
      }
      const std::string more = conn_.ReadSome();
      if (more.empty()) return false;
      buf_ += more;
    }
  }

 private:
  testing_support::RawConn conn_;
  const std::string request_;
  std::string buf_;
};

struct RouteLoad {
  explicit RouteLoad(std::string p) : path(std::move(p)) {}
  std::string path;
  std::vector<std::vector<double>> latencies;  // µs, one list per connection
  std::atomic<int> failures{0};
};

void Drive(RouteLoad& load, int port, int connections, const std::atomic<bool>& stop,
           std::vector<std::thread>& threads) {
  load.latencies.resize(connections);
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&load, port, i, &stop] {
      Client client(port, load.path);
      auto& mine = load.latencies[i];
      while (!stop.load()) {
        const auto t0 = Clock::now();
        if (!client.Call()) {
          ++load.failures;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
}

void Report(const RouteLoad& load, double seconds) {
  std::vector<double> all;
  for (const auto& l : load.latencies)
    all.insert(all.end(), l.begin(), l.end());
  std::ranges::sort(all);
  auto pct = [&all](double p) {
    if (all.empty()) return 0.0;
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf("%-32s %8.0f req/s   p50 %7.0f us   p99 %7.0f us   max %7.0f us   failures %d\n",
              load.path.c_str(), all.size() / seconds, pct(0.50), pct(0.99),
              all.empty() ? 0.0 : all.back(), load.failures.load());
}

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

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 4;
  if (seconds <= 0 || connections <= 0) {
    std::fprintf(stderr, "usage: api_load_bench [seconds > 0] [connections > 0]\n");
    return 2;
  }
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
  RouteLoad ping{"/api/v1/gate/ping"}, state{"/api/v1/gate/get_gate_state"};
  std::vector<std::thread> clients;
  Drive(ping, port, connections, stop, clients);
  Drive(state, port, connections, stop, clients);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop.store(true);
  for (auto& t : clients)
    t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  flow.join();

  std::printf("%d connections per route, %.1f s, %d vehicle passages meanwhile\n", connections,
              took, passages);
  Report(ping, took);
  Report(state, took);
  return 0;
}
