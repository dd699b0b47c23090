// The long-running simulator's own control surface: a few HTTP routes on 127.0.0.1, apart from
// the gate's local API, through which a person or a script plays the world around the gate
// (vehicles on the loops, the barrier's limit switches, the buttons, a card on the reader, a code
// under the scanner) and reads back what the world looks like now.
//
// Every action goes through the simulated world exactly as a scenario's does, so the timeline
// shows it, and the gate sees only its inputs change. Answers are JSON: {"ok":true,"message":..}
// for an action, the state for GET /state; a refused action answers 4xx with "ok" false. The
// live view (live_view.h) serves the same routes to its page.
//
// Thread-safety: requests are served on tasks of the server's; construction and destruction on
// one thread. The surface must go before the gate it drives.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_group.h"
#include "http/http_server.h"
#include "sim/manual_faults.h"
#include "sim/sim_gate.h"

namespace sim {

// The value of `key` in a query ("event=barrier-up&after=12"), %-escapes decoded; empty when
// absent.
std::string QueryValue(std::string_view query, std::string_view key);

class ControlSurface {
 public:
  explicit ControlSurface(SimGate& gate);
  ControlSurface(const ControlSurface&) = delete;
  ControlSurface& operator=(const ControlSurface&) = delete;
  // Stops serving; waits that requests are in give up at once.
  ~ControlSurface();

  // Listens on `address` ("127.0.0.1:0": a free port) and serves from now on.
  base::Error Start(const std::string& address = "127.0.0.1:0");
  // "http://127.0.0.1:<port>" once started.
  std::string Url() const;

  // The route list, for the usage text.
  static std::string_view Routes();

  // Serves one request to the surface, on the caller's task.
  void Handle(const api::ServerRequest& request, api::ServerResponse& response);
  // Waits of requests being served, and of later ones, give up at once (the simulator stops).
  void EndWaits() { stop_.request_stop(); }
  // What GET /state answers: the world, the gate's relays and light, and what the driver sees
  // and holds (screen with its request's fields, last printout, card, last scanned code).
  nlohmann::json State();

 private:
  // The last request to the display service, shared with the backend's observer.
  struct Screen {
    std::mutex mu;
    std::string path;
    nlohmann::json body;
    bool paying = false;  // a payment screen came, and no standby or goodbye since
  };

  void fault(const std::string& name, const std::string& body, api::ServerResponse& response);
  void loop(int which, bool on, const std::string& body, api::ServerResponse& response);
  void card(const std::string& body, api::ServerResponse& response);
  void scan(const std::string& body, api::ServerResponse& response);
  void wait(const std::string& query, api::ServerResponse& response);

  SimGate& gate_;
  ManualFaults faults_;
  std::shared_ptr<Screen> screen_ = std::make_shared<Screen>();
  int port_ = 0;
  std::stop_source stop_;  // ends the waits of requests being served

  std::mutex mu_;
  std::string plate_;  // the vehicle at the gate, as the last one to pull up; guarded by mu_
  int arrivals_ = 0;   // guarded by mu_

  api::HttpServer server_;
  base::TaskGroup tasks_;  // last: stops before what it uses goes
};

}  // namespace sim
