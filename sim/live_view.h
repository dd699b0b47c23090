// The simulator's live view: a web page on 127.0.0.1, at an address of its own, that draws the
// gate from the simulator's state (loops, barrier arm, relays and light, card reader, scanner,
// printer), the customer display's current screen with its QRIS code, and the timeline as it
// happens, and whose buttons play the world through the control surface's routes.
//
//   GET  /                 the page: HTML, CSS and script in one answer, nothing fetched from
//                          elsewhere
//   GET  /events           server-sent events: "line" for each timeline event (its id is the
//                          run's token and the event's number, so a reconnecting page resumes
//                          where it was), "state" after each batch of events and while the
//                          barrier moves, "reset" first when the page must start over (it knew
//                          another run, or is too far behind)
//   GET  /state            the state as the stream sends it
//   POST /control/ROUTE    the control surface's POST /ROUTE, for the page's buttons; only with
//                          the header "X-Live-View: 1", which another site's page cannot send
//                          without the browser asking first (and being refused)
//   POST /call             the gate's intercom signalling route (POST /api/v1/intercom/signaling
//                          on its local API), for the page's call button: the page's own origin
//                          may not reach the gate's address; the same header guards it
//
// Nothing polls while nothing happens: the stream waits on the timeline, and wakes every 15 s
// only to keep the connection and learn of a page that went away.
//
// Thread-safety: requests are served on the server's tasks; construction and destruction on
// one thread. The view must go before the surface and the gate it shows.
#pragma once

#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_group.h"
#include "http/http.h"
#include "http/http_server.h"
#include "sim/control_surface.h"
#include "sim/sim_gate.h"

namespace sim {

// The page, embedded at build time from live_view_page.html.
extern const std::string_view kLiveViewPage;

class LiveView {
 public:
  LiveView(SimGate& gate, ControlSurface& surface);
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;
  // Ends the event streams and the surface's waits (a forwarded request may be in one), and
  // stops serving.
  ~LiveView();

  // Listens on `address` ("127.0.0.1:0": a free port) and serves from now on.
  base::Error Start(const std::string& address = "127.0.0.1:0");
  // "http://HOST:PORT/" once started (a wildcard address as 127.0.0.1).
  std::string Url() const;

  // The prefix of this run's event ids ("RUN.N", N the event's number from 1).
  const std::string& RunId() const { return run_; }

  // The surface's state, with the payment screen's QRIS code as an SVG picture ("qris_svg").
  nlohmann::json State();

 private:
  void handle(const api::ServerRequest& request, api::ServerResponse& response);
  void events(const api::ServerRequest& request, api::ServerResponse& response);
  void call(const api::ServerRequest& request, api::ServerResponse& response);

  SimGate& gate_;
  ControlSurface& surface_;
  const std::string run_;  // the prefix of this run's event ids
  std::string listen_;     // the address as given to Start
  int port_ = 0;
  std::stop_source stop_;  // ends the event streams and the calls being placed
  // Forwards a call's offer to the gate; the gate answers once its ICE gathering ends (bounded
  // at a few seconds).
  api::HttpClient gateClient_{std::chrono::seconds(30)};

  api::HttpServer server_;
  base::TaskGroup tasks_;  // last: stops before what it uses goes
};

}  // namespace sim
