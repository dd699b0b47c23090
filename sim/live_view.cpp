#include "sim/live_view.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "base/clock.h"
#include "base/gofmt.h"
#include "sim/qr_image.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using Clock = base::SteadyClock;

// Events a page gets on its first connection: enough to read the passage in front of it.
constexpr std::size_t kBacklog = 400;
// How often the state goes out while something may move (the barrier after a relay pulse), and
// for how long after the last event it may.
constexpr auto kMotionStep = 100ms;
constexpr auto kMotionWindow = 1500ms;
// A stream with nothing to say writes a comment this often: the connection stays up, and a page
// that went away is noticed.
constexpr auto kKeepAlive = 15s;

void Json(api::ServerResponse& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.contentType = "application/json";
  response.body = body.dump() + "\n";
}

// One server-sent event; `data` holds no line break (JSON as dumped).
std::string SseEvent(std::string_view name, const std::string& data, const std::string& id = {}) {
  std::string out;
  if (!id.empty()) out += "id: " + id + "\n";
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string Trimmed(std::string_view label) {
  while (!label.empty() && label.back() == ' ')
    label.remove_suffix(1);
  return std::string(label);
}

// Names this run of the simulator in its event ids: a page that reconnects to another run starts
// over, whatever the number of its last event.
std::string RunToken() {
  std::random_device random;
  char token[9];
  std::snprintf(token, sizeof token, "%08x", static_cast<unsigned>(random()));
  return token;
}

const nlohmann::json kNotFromPage = {{"ok", false}, {"message", "the page's own requests only"}};

bool Moving(const nlohmann::json& state) {
  const std::string barrier = state.value("barrier", "");
  const auto& relays = state["relays"];
  return barrier == "rising" || barrier == "lowering" || relays.value("open", false) ||
         relays.value("close", false);
}

}  // namespace

LiveView::LiveView(SimGate& gate, ControlSurface& surface)
    : gate_(gate),
      surface_(surface),
      run_(RunToken()),
      server_([this](const api::ServerRequest& request, api::ServerResponse& response) {
        handle(request, response);
      }) {}

LiveView::~LiveView() {
  stop_.request_stop();
  // A tap forwarded to the surface may be waiting for the reader: the simulator is stopping.
  surface_.EndWaits();
  server_.Stop();
  tasks_.join();
}

base::Error LiveView::Start(const std::string& address) {
  auto port = server_.Bind(address);
  if (!port) return port.error();
  port_ = *port;
  listen_ = address;
  tasks_.spawn([this] { server_.Serve(); });
  return {};
}

std::string LiveView::Url() const {
  return LocalUrl(listen_, port_) + "/";
}

nlohmann::json LiveView::State() {
  nlohmann::json state = surface_.State();
  auto& screen = state["screen"];
  if (screen.is_object() && screen.value("path", "") == "/payment" && screen.contains("fields") &&
      screen["fields"].is_object()) {
    const auto& qris = screen["fields"]["qris"];
    // "loading" and "unavailable" stand in for a payload not made (yet).
    if (qris.is_string() && qris != "loading" && qris != "unavailable") {
      if (const auto modules = EncodeQr(qris.get<std::string>()))
        screen["qris_svg"] = QrSvg(*modules);
    }
  }
  return state;
}

void LiveView::handle(const api::ServerRequest& request, api::ServerResponse& response) {
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (get && (request.path == "/" || request.path == "/index.html")) {
    response.contentType = "text/html; charset=utf-8";
    response.body = std::string(kLiveViewPage);
    // Everything the page needs is in it: nothing else may be loaded, nor the page framed.
    response.headers = {{"Content-Security-Policy",
                         "default-src 'none'; style-src 'unsafe-inline'; script-src "
                         "'unsafe-inline'; img-src data:; connect-src 'self'; "
                         "frame-ancestors 'none'"},
                        {"Cache-Control", "no-store"}};
    return;
  }
  if (get && request.path == "/events") return events(request, response);
  if (get && request.path == "/state") return Json(response, 200, State());
  const bool fromPage = request.Header("X-Live-View") == "1";
  if (request.method == "POST" && request.path == "/call") {
    if (!fromPage) return Json(response, 403, kNotFromPage);
    return call(request, response);
  }
  if (request.method == "POST" && request.path.starts_with("/control/")) {
    if (!fromPage) return Json(response, 403, kNotFromPage);
    api::ServerRequest forwarded = request;
    forwarded.path = request.path.substr(std::string_view("/control").size());
    forwarded.target = forwarded.path;
    return surface_.Handle(forwarded, response);
  }
  Json(response, 404, {{"ok", false}, {"message", "no such route"}});
}

void LiveView::call(const api::ServerRequest& request, api::ServerResponse& response) {
  api::HttpRequest forwarded;
  forwarded.url = gate_.ApiUrl() + "/api/v1/intercom/signaling";
  forwarded.headers = {{"Content-Type", "application/json"}};
  forwarded.body = request.body;
  const auto answer = gateClient_.Do(forwarded, stop_.get_token());
  if (!answer) {
    return Json(response, 502,
                {{"sdp", ""},
                 {"code", 502},
                 {"message", "the gate did not answer: " + answer.error().text()}});
  }
  // The gate's own answer, whatever it says: the page shows its message.
  response.status = static_cast<int>(answer->status);
  response.contentType = "application/json";
  response.body = answer->body;
}

void LiveView::events(const api::ServerRequest& request, api::ServerResponse& response) {
  Timeline& timeline = gate_.timeline();
  const std::size_t now = timeline.Mark();
  const std::size_t backlog = now > kBacklog ? now - kBacklog : 0;
  std::size_t from = backlog;
  bool reset = false;
  // A reconnecting page names the last event it has. It resumes after it when that is one of this
  // run's events within the backlog; anything else (another run's event, one too far back, an id
  // that is not ours) and the page starts over.
  // (A page that closed its stream while hidden and opens a new one names it in the query.)
  std::string last = request.Header("Last-Event-ID");
  if (last.empty()) last = QueryValue(request.query, "last");
  if (!last.empty()) {
    reset = true;
    const std::string_view id(last);
    const std::string prefix = run_ + ".";
    std::size_t seen = 0;
    if (id.starts_with(prefix)) {
      const std::string_view digits = id.substr(prefix.size());
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seen);
      if (ec == std::errc() && end == digits.data() + digits.size() && seen >= backlog &&
          seen <= now) {
        from = seen;
        reset = false;
      }
    }
  }

  struct Stream {
    std::size_t next;
    bool first = true;
    bool reset;
    Clock::time_point hotUntil{};
  };
  auto s = std::make_shared<Stream>(Stream{from, true, reset, {}});
  response.contentType = "text/event-stream";
  response.headers = {{"Cache-Control", "no-store"}};
  response.stream = [this, s]() -> std::optional<std::string> {
    Timeline& timeline = gate_.timeline();
    const std::stop_token stop = stop_.get_token();
    if (stop.stop_requested()) return std::nullopt;
    std::string out;
    if (s->first) {
      s->first = false;
      // Reconnect soon after the simulator comes back.
      out += "retry: 1000\n\n";
      if (s->reset) out += SseEvent("reset", "{}");
    } else {
      const bool hot = Clock::now() < s->hotUntil;
      const auto found = timeline.WaitFor(
          s->next, [](const Event&) { return true; }, hot ? kMotionStep : kKeepAlive, stop);
      if (stop.stop_requested()) return std::nullopt;
      if (!found && !hot) return std::string(": keep-alive\n\n");
    }
    const auto events = timeline.Events(s->next);
    for (const Event& e : events) {
      ++s->next;
      out += SseEvent(
          "line",
          nlohmann::json{
              {"source", Trimmed(Label(e.source))}, {"key", e.key}, {"line", timeline.Format(e)}}
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          run_ + "." + std::to_string(s->next));
    }
    nlohmann::json state = State();
    if (!events.empty() || Moving(state)) s->hotUntil = Clock::now() + kMotionWindow;
    out += SseEvent("state", state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return out;
  };
}

}  // namespace sim
