/*
 * Puts together a whole gate for tests. The constructor sets the global gate id and log paths to
 * match "G1". It points the gate list's URLs at the fake backend, shortens the debouncing and
 * relay times, answers the location package with no features, adds a card reader only for "out"
 * gates and a fake companion, and sets the chip inputs to barrier down and loops free. Start
 * registers the gate list as it is at that moment, builds the controller on the simulated platform
 * and waits until the sampler has passed its start-up guards. The readers then filter backend
 * requests and chip edges written after start-up.
 */
#include "support/gate_rig.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "config/global.h"
#include "qr/qr.h"

namespace testing_support {

GateRig::GateRig(const std::string& type) {
  // These globals are set before any controller exists. "G1" matches the gate id in list, in log
  // and in the paths registered below.
  config::global::GlobalGateID = "G1";
  config::global::GlobalLogPath = "./log_files";
  config::global::GlobalSTILogPath = "./log_STI";
  list.Field("type", type)
      .Set("ui_base_url", backend.url())
      .Set("main_engine_base_url", backend.url())
      .Set("bridge_url", backend.url())
      .Set("loop2_debouncing_time", "20")
      .Set("relay_open_duration", "10")
      .Set("relay_close_duration", "10");
  // The default location package has an empty feature list, so the intercom is off unless
  // OfferIntercom registers another answer before Start.
  backend.On("GET", "/api/v1/main-engine/location-package/G1/manless",
             Reply::Json({{"status", 1},
                          {"code", 200},
                          {"message", "ok"},
                          {"data", {{"gate_id", "G1"}, {"features", nlohmann::json::array()}}}}));
  if (type == "out") {
    reader = std::make_unique<SimReader>();
    // The exit gate's payment port becomes the reader's pseudo-terminal, so card traffic goes
    // through the simulated reader.
    list.Set("payment_port", reader->path());
  }
  companion = std::make_unique<FakeCompanion>(dir.path() / "companion");
  // cfg's base URL is the fake backend's, and Icon builds icon addresses from it.
  cfg = config::Config{backend.url(), "gate", "secret", 5, 0, 7, "G1"};
  // The barrier is down and nothing stands on the loops.
  devices.chip->SetInputs({{kLoop1, true},
                           {kLoop2, true},
                           {kLimitUp, true},
                           {kLimitDown, false},
                           {kHelp, true},
                           {kTicket, true}});
}

GateRig::~GateRig() {
  // run_ is built on *controller_, so it has to end before the controller is destroyed.
  run_.reset();
  controller_.reset();
}

void GateRig::OfferIntercom() {
  backend.On("GET", "/api/v1/main-engine/location-package/G1/manless",
             Reply::Json({{"status", 1},
                          {"code", 200},
                          {"message", "ok"},
                          {"data",
                           {{"gate_id", "G1"},
                            {"features", nlohmann::json::array({{{"code", "INTERCOM"},
                                                                 {"name", "Intercom"},
                                                                 {"enabled", true},
                                                                 {"feature_active", true}}})}}}}));
}

void GateRig::Start(const base::Timings& timings) {
  timings_ = timings;
  // The list is rendered now. Changes to list made after Start reach the backend only at the next
  // Start or Restart.
  backend.On("GET", "/api/v2/gate/list", list.ToReply());
  control::Platform platform = devices.Platform(timings);
  platform.deployment.companionSocketDir = companion->dir();
  // The controller ending the process only records the status under exitMu_ and wakes WaitExit, so
  // the test keeps running.
  platform.exit = [this](int status) {
    {
      std::lock_guard lock(exitMu_);
      exitStatus_ = status;
    }
    exitCv_.notify_all();
  };
  // adjustPlatform runs after the rig's own changes, so it can replace the companion folder or the
  // exit hook too.
  if (adjustPlatform) adjustPlatform(platform);
  // The sample count is taken before the controller exists, so the wait below needs at least one
  // sample from this controller. After a restart the chip's count goes on from the old one.
  const std::uint64_t samplesBefore = devices.chip->Samples();
  controller_ = std::make_unique<control::Controller>(cfg, std::move(platform));
  run_ = std::make_unique<ControllerRun>(*controller_);
  // A start-up that ended the process has stopped the sampler: there is nothing to settle.
  if (controller_->exited()) return;
  // The first passes see the barrier already down (a bounce so close to the start); events of
  // the test come after the sampler's start-up guards have passed. The guards count from the
  // moment the sampler's task began, which on a busy machine can be well after Run returned:
  // its first pass comes after that moment. A restarted gate's chip counts on from the
  // samples of the controller before it.
  devices.chip->Await([&] { return devices.chip->Samples() > samplesBefore; });
  // Sleeping for the longer of the two guards lets test edges fall after both guards have passed.
  std::this_thread::sleep_for(std::max(timings.sameEdgeGuard, timings.limitBounceGuard));
  Settle();
  // Edges written during start-up come before this index. Relay and Relays report only the edges
  // after it.
  startEdges_ = devices.chip->Edges().size();
}

void GateRig::Stop() {
  // This uses the destructor's order. Clearing the status keeps a later WaitExit from seeing the
  // previous run's exit.
  run_.reset();
  controller_.reset();
  std::lock_guard lock(exitMu_);
  exitStatus_.reset();
}

void GateRig::Restart() {
  Stop();
  Start(timings_);
}

void GateRig::Loop1(bool occupied) {
  // The inputs are active low: an occupied loop reads false, and a free one reads true.
  devices.chip->SetInput(kLoop1, !occupied);
}
void GateRig::Loop2(bool occupied) {
  devices.chip->SetInput(kLoop2, !occupied);
}

void GateRig::PressTicket() {
  // The button is held low across sampler passes, so the press is seen before the release.
  devices.chip->SetInput(kTicket, false);
  Settle();
  devices.chip->SetInput(kTicket, true);
}

void GateRig::PressHelp() {
  devices.chip->SetInput(kHelp, false);
  Settle();
  devices.chip->SetInput(kHelp, true);
}

void GateRig::ScanCode(const std::string& code) {
  // This is the modifier byte of an 8-byte keyboard report. Each character is matched against the
  // first character of each ScanCodeMap text after upper-casing, and the last match wins. So 'a'
  // sends its key with modifier 0, 'A' sends the same key with 0x02, and digits pass unchanged. An
  // all-zero report releases the key. A character with no key throws after the earlier characters
  // have already been pushed.
  constexpr std::uint8_t kLeftShift = 0x02;
  for (const char c : code) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    std::uint8_t key = 0;
    for (const auto& [scanCode, text] : qr::ScanCodeMap()) {
      if (text[0] == upper) key = static_cast<std::uint8_t>(scanCode);
    }
    if (key == 0) throw std::invalid_argument("ScanCode: no key for '" + std::string(1, c) + "'");
    const std::uint8_t modifier = (c >= 'A' && c <= 'Z') ? kLeftShift : 0;
    devices.scanner->PushReport({modifier, 0, key, 0, 0, 0, 0, 0});
    devices.scanner->PushReport({0, 0, 0, 0, 0, 0, 0, 0});
  }
}

void GateRig::BarrierUp() {
  // Up means the up switch reads low and the down switch high. Between means both read high.
  devices.chip->SetInputs({{kLimitDown, true}, {kLimitUp, false}});
}
void GateRig::BarrierDown() {
  devices.chip->SetInputs({{kLimitUp, true}, {kLimitDown, false}});
}
void GateRig::BarrierBetween() {
  devices.chip->SetInputs({{kLimitUp, true}, {kLimitDown, true}});
}

void GateRig::DriveUnderTheBarrier() {
  // Each step is followed by a Settle, so the sampler sees barrier leaving, barrier up, loop 1
  // free and loop 2 occupied as separate changes, in that order.
  BarrierBetween();
  Settle();
  BarrierUp();
  Settle();
  Loop1(false);
  Settle();
  Loop2(true);
  Settle();
  // Past the gate list's loop 2 debouncing time of 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Loop2(false);
  Settle();
}

bool GateRig::WaitLog(const std::string& text, std::chrono::milliseconds limit) {
  return log.WaitFor(text, limit);
}

void GateRig::Settle(int passes) {
  // The target comes from the current count. With 100 samples and passes 3, this waits until the
  // count reaches 103.
  const auto target = devices.chip->Samples() + static_cast<std::uint64_t>(passes);
  devices.chip->Await([&] { return devices.chip->Samples() >= target; });
}

bool GateRig::Until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return devices.chip->Await(pred, limit);
}

int GateRig::ApiPort() const {
  // This is 0 before Start and after Stop, because run_ is null then.
  return run_ ? run_->port() : 0;
}

std::string GateRig::ApiUrl() const {
  return "http://127.0.0.1:" + std::to_string(ApiPort());
}

std::optional<int> GateRig::WaitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(exitMu_);
  // The predicate form also catches a status set before the call. After a timeout the result is
  // empty. A status stays set until Stop.
  exitCv_.wait_for(lock, limit, [&] { return exitStatus_.has_value(); });
  return exitStatus_;
}

std::vector<std::string> GateRig::BackendPaths() const {
  std::vector<std::string> out;
  for (const auto& r : backend.Requests()) {
    // rfind at position 0 is a prefix test. Paths outside /api/ are the display's and are left out
    // here, along with the gate log and the tracking steps.
    if (r.path.rfind("/api/", 0) == 0 && r.path != "/api/gate_log" &&
        r.path != "/api/v2/gate/log/tracking") {
      out.push_back(r.path);
    }
  }
  return out;
}

std::vector<std::string> GateRig::TrackingSteps() const {
  std::vector<std::string> out;
  for (const auto& r : backend.Requests("/api/v2/gate/log/tracking"))
    out.push_back(r.Form("order"));
  // Tracking steps go out on separate tasks, so they arrive in any order. Sorting makes the result
  // comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<bool> GateRig::Relay(int pin) const {
  std::vector<bool> out;
  const auto edges = devices.chip->Edges();
  // The scan starts at startEdges_, so writes made during start-up are never reported.
  for (std::size_t i = startEdges_; i < edges.size(); ++i) {
    if (edges[i].offset == pin) out.push_back(edges[i].level);
  }
  return out;
}

std::vector<std::string> GateRig::Screens() const {
  std::vector<std::string> out;
  for (const auto& r : backend.Requests()) {
    // A display screen is any request outside /api/, except /indicator.
    if (r.path.rfind("/api/", 0) == 0 || r.path == "/indicator") continue;
    std::string screen = r.path;
    // A code is added only when it is not empty, so a body with custom_code "111" gives "/alert
    // 111", and "" gives "/alert".
    if (r.path == "/alert" && r.json.is_object() && r.json.contains("custom_code")) {
      const std::string code = r.json["custom_code"].get<std::string>();
      if (!code.empty()) screen += " " + code;
    }
    out.push_back(screen);
  }
  return out;
}

std::vector<GateRig::Alert> GateRig::Alerts() const {
  std::vector<Alert> out;
  for (const auto& r : backend.Requests("/alert")) {
    Alert a;
    if (r.json.is_object()) {
      // A missing key gives "". A body that is not an object still adds an Alert, with all three
      // fields empty.
      a.message = r.json.value("message", "");
      a.code = r.json.value("custom_code", "");
      a.icon = r.json.value("icon_url", "");
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string GateRig::Icon(const std::string& file) const {
  // cfg.BaseUrl is the fake backend's URL set in the constructor.
  return cfg.BaseUrl + "/icon-manless/" + file;
}

std::vector<std::string> GateRig::Relays() const {
  std::vector<std::string> out;
  const auto edges = devices.chip->Edges();
  for (std::size_t i = startEdges_; i < edges.size(); ++i) {
    const auto& e = edges[i];
    // Edges on any offset other than the three named pins are reported as "relay".
    const char* name = e.offset == kRelayOpen    ? "open"
                       : e.offset == kRelayClose ? "close"
                       : e.offset == kLight      ? "light"
                                                 : "relay";
    out.push_back(std::string(name) + (e.level ? " 1" : " 0"));
  }
  return out;
}

std::vector<std::string> GateRig::HelpTypes() const {
  std::vector<std::string> out;
  for (const auto& r : backend.Requests("/api/v2/gate/ask-help"))
    out.push_back(r.Form("type"));
  return out;
}

std::vector<std::uint8_t> GateRig::Printed() const {
  std::vector<std::uint8_t> out;
  // Transfers are joined in the order the printer received them.
  for (const auto& t : devices.printer->Transfers())
    out.insert(out.end(), t.data.begin(), t.data.end());
  return out;
}

std::vector<std::string> GateRig::Prompts() const {
  // "Playing <file>" for a prompt that played, "reading my-file.mp3 failed: open <file>: ..."
  // for one that could not be read, and the skip line without an output.
  static constexpr std::string_view kFolder = "./media/v2/";
  std::vector<std::string> out;
  for (const auto& m : log.Messages("AUDIO")) {
    // The result runs from the folder to the end of ".mp3", so "Playing ./media/v2/a.mp3" gives
    // "./media/v2/a.mp3". AUDIO lines without the folder or without ".mp3" after it are skipped.
    const auto at = m.find(kFolder);
    if (at == std::string::npos) continue;
    const auto end = m.find(".mp3", at);
    if (end == std::string::npos) continue;
    out.push_back(m.substr(at, end + 4 - at));
  }
  return out;
}

}  // namespace testing_support
