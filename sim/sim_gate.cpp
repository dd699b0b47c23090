#include "sim/sim_gate.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "backend/time_text.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "control/money_and_time.h"
#include "http/http.h"

namespace sim {

using testing_support::GateRig;

namespace {
// From the driver's payment to the gateway's report of it.
constexpr std::chrono::milliseconds kQrisSettle(300);
}  // namespace

base::Timings SimTimings() {
  using std::chrono::milliseconds;
  base::Timings t;
  t.gpioSample = milliseconds(50);
  t.sameEdgeGuard = milliseconds(500);
  t.limitBounceGuard = milliseconds(250);
  t.barrierPoll = milliseconds(50);
  t.gateInSettle = milliseconds(300);
  t.cycleMonitorRestart = milliseconds(100);
  t.helpRequestPoll = milliseconds(50);
  t.displayRequest = milliseconds(2000);
  t.connectivityCheck = milliseconds(500);
  t.standbyRetry = milliseconds(1000);
  // The card reader is looked at and answers a little faster than on the board, so that a tap
  // is read while the driver still holds the card.
  t.cardPass = milliseconds(200);
  t.readerSilence = milliseconds(100);
  t.cardAlertPause = milliseconds(400);
  t.qrisRetry = milliseconds(200);
  return t;
}

SimGate::SimGate(const std::string& gateType, SimOptions options)
    : options_(std::move(options)),
      timeline_(options_.timelineOut),
      rig_(std::make_unique<GateRig>(gateType)) {
  // A gate with the pace of a real one: the plate camera gets a moment, the relays a real
  // pulse, and loop 2 ignores anything shorter than a vehicle.
  rig_->list.Field("name", gateType == "in" ? "Pintu Masuk 1" : "Pintu Keluar 1")
      .Field("location_name", "Lokasi Demo")
      .Set("check_lpr_delay", "300")
      .Set("relay_open_duration", "300")
      .Set("relay_close_duration", "300")
      .Set("loop2_debouncing_time", "300");
  rig_->list.Set("webserver_base_url", options_.listen);
  // A QRIS payment is looked for every second rather than every half minute.
  if (gateType == "out") rig_->list.Set("manless_delay_check_xendit", "1");

  const GatePins pins{GateRig::kLoop1,     GateRig::kLoop2,     GateRig::kLimitUp,
                      GateRig::kLimitDown, GateRig::kRelayOpen, GateRig::kRelayClose,
                      GateRig::kLight,     GateRig::kTicket,    GateRig::kHelp};
  carPark_ = std::make_unique<CarPark>(rig_->backend);
  world_ = std::make_unique<World>(
      rig_->devices.chip, pins, timeline_,
      PaymentDevices{rig_->reader.get(),
                     [rig = rig_.get()](const std::string& code) { rig->ScanCode(code); }},
      options_.motion);
  world_->OnPlateInView([this](const std::string& plate) { carPark_->PlateInView(plate); });
  // A QRIS payment settles a moment after the driver paid; the gateway then tells the backend,
  // which closes the stay and tells the gate to let the car out.
  world_->OnQrisPayment([this] {
    std::string paid = carPark_->PayQris(kQrisSettle);
    if (!paid.empty()) settleQrisLater({});
    return paid;
  });

  if (options_.live) {
    // The long-running gate answers intercom calls (an operator's console, or any WebRTC client
    // that posts its offer to the gate's API); its microphone hears silence.
    rig_->OfferIntercom();
    carPark_->WelcomeEveryone();
    if (options_.liveQrisPaid) payEveryQrisCode();
  }

  fileWatch_ = std::make_unique<FileWatch>(rig_->dir.path(), timeline_);
  // A card exit's record of the failed-transaction file is written just before the gate out is
  // sent and removed as soon as it is answered: a look as the request arrives always sees it.
  rig_->backend.Observe(
      [this](const testing_support::RecordedRequest& r, const testing_support::Reply&) {
        if (r.path == "/api/v2/gate/out") fileWatch_->Look();
      });
  WatchBackend(rig_->backend, timeline_, options_.watch);
  WatchRelays(*rig_->devices.chip, pins, timeline_);
  WatchPrinter(*rig_->devices.printer, timeline_);
  if (rig_->reader) WatchReader(*rig_->reader, timeline_, options_.watch);
  // The rig's companion service answers on a socket of the working folder, not the board's.
  WatchCompanion(*rig_->companion, timeline_);
  // After the rig's console capture, which it hands the console back to.
  if (options_.tapLog) logTap_ = WatchLog(timeline_, options_.watch);

  installPrompts();
}

SimGate::~SimGate() {
  orders_.join();
  // The log tap gives the console back to the rig's capture before the rig goes.
  logTap_.reset();
  if (options_.keep) ::setenv("MANLESS_KEEP_TEST_DIRS", "1", 1);
  rig_.reset();
  // No relay moves any more; the barrier's motor can stop.
  world_.reset();
  carPark_.reset();
  fileWatch_.reset();
}

void SimGate::installPrompts() {
  const auto target = rig_->dir.path() / "media" / "v2";
  std::error_code ec;
  int copied = 0;
  if (!options_.prompts.empty()) {
    std::filesystem::create_directories(target, ec);
    for (const auto& prompt : audio::prompt::kAll) {
      const auto name = std::filesystem::path(prompt).filename();
      if (std::filesystem::copy_file(options_.prompts / name, target / name, ec)) ++copied;
    }
  }
  if (copied == 0) {
    timeline_.Post(Source::kSim, "prompts",
                   "no voice prompts found (scripts/make-prompts makes them): prompts are "
                   "started but not heard");
  } else {
    timeline_.Post(Source::kSim, "prompts",
                   base::Sprintf("%d voice prompts from %s, played into ALSA's null output", copied,
                                 options_.prompts.string()));
  }
}

void SimGate::settleQrisLater(const std::string& transactionId) {
  orders_.spawn(
      [this, transactionId](std::stop_token stop) { settleAndOrder(transactionId, stop); });
}

void SimGate::settleAndOrder(const std::string& transactionId, std::stop_token stop) {
  if (!base::SleepFor(stop, kQrisSettle)) return;
  const auto exit = carPark_->SettleQris(transactionId);
  if (!exit) return;
  timeline_.Post(
      Source::kBackend, "qris-paid",
      base::Sprintf("payment gateway: QRIS payment of %s for %s is in; the backend "
                    "closes the stay and tells the gate to let %s out",
                    control::formatRupiah(exit->amount), exit->transactionId, exit->plate));
  orderOpen(*exit, stop);
}

void SimGate::payEveryQrisCode() {
  rig_->backend.Observe(
      [this](const testing_support::RecordedRequest& r, const testing_support::Reply& reply) {
        if (r.path != "/api/v2/gate/generate-qris" || reply.status != 200) return;
        const std::string id = r.Form("transaction_id");
        orders_.spawn([this, id](std::stop_token stop) {
          if (!base::SleepFor(stop, *options_.liveQrisPaid)) return;
          const std::string paid = carPark_->PayQris(kQrisSettle, id);
          if (paid.empty()) return;  // paid already, or the stay is gone
          timeline_.Post(Source::kWorld, "pay-qris",
                         "driver scans the QRIS code with a payment app and pays " + paid);
          settleAndOrder(id, stop);
        });
      });
}

void SimGate::orderOpen(const CarPark::PaidExit& exit, std::stop_token stop) {
  // What the backend sends: how the car paid, and the stay's plate and times for the goodbye
  // screen.
  const nlohmann::json body = {{"state", "open"},
                               {"reason", "QRIS"},
                               {"plate_number", exit.plate},
                               {"in_date", exit.inDate},
                               {"out_date", exit.outDate}};
  api::HttpRequest request;
  request.url = ApiUrl() + "/api/v1/gate/set_state";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  const api::HttpClient client(std::chrono::seconds(10));
  const auto answer = client.Do(request, stop);
  std::string outcome;
  if (!answer) {
    outcome = answer.error().text();
  } else {
    const auto j = nlohmann::json::parse(answer->body, nullptr, false);
    outcome = j.is_object() && j.contains("message") && j["message"].is_string()
                  ? j["message"].get<std::string>()
                  : base::Sprintf("HTTP %d %s", answer->status, answer->body);
    if (j.is_object() && j.value("status", false) != true) outcome = "refused: " + outcome;
  }
  timeline_.Post(
      Source::kBackend, "set_state",
      "backend -> gate API: POST /api/v1/gate/set_state state=open reason=QRIS  -> " + outcome);
}

std::string LocalUrl(const std::string& listen, int port) {
  // A bare port listens on every address; a server that listens on every address is reached on
  // this machine on loopback. An IPv6 host is written in brackets.
  const auto colon = listen.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : listen.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return base::Sprintf("http://%s:%d", host, port);
}

std::string SimGate::ApiUrl() const {
  return LocalUrl(options_.listen, rig_->ApiPort());
}

std::string SimGate::PayQris(const std::string& transactionId) {
  const std::string paid = carPark_->PayQris(kQrisSettle, transactionId);
  if (paid.empty()) return paid;
  timeline_.Post(Source::kWorld, "pay-qris",
                 "driver scans the QRIS code with a payment app and pays " + paid);
  settleQrisLater(transactionId);
  return paid;
}

std::string SimGate::ParkedBefore(const std::string& plate, const std::string& ticket,
                                  std::chrono::minutes ago) {
  const auto since = std::chrono::system_clock::now() - ago;
  const std::string id = carPark_->Parked(plate, ticket, since);
  timeline_.Post(Source::kSim, "parked",
                 base::Sprintf("car park: %s came in at %s with the ticket %s (%s)", plate,
                               api::FormatTimeText(api::LocalClock(since), false), ticket, id));
  return id;
}

bool SimGate::Start() {
  timeline_.Post(Source::kSim, "start",
                 "gate controller starting in " + rig_->dir.path().string() +
                     (options_.keep ? " (kept after the run)" : ""));
  rig_->Start(options_.timings);
  return started();
}

bool SimGate::Restart(const std::string& why, const std::function<void()>& whileDown) {
  timeline_.Post(Source::kSim, "restart",
                 "gate controller ends (" + why + ") and is started again on the same folder");
  rig_->Stop();
  if (whileDown) whileDown();
  rig_->Start(options_.timings);
  return started();
}

bool SimGate::started() {
  if (rig_->controller().exited()) {
    timeline_.Post(
        Source::kSim, "exit",
        base::Sprintf("gate ended its start-up with status %d", rig_->controller().exitStatus()));
    return false;
  }
  if (rig_->ApiPort() == 0) {
    timeline_.Post(Source::kSim, "exit",
                   "the gate's local API could not listen on " + options_.listen);
    return false;
  }
  timeline_.Post(Source::kSim, "ready", "gate is running");
  return true;
}

std::optional<std::size_t> SimGate::Expect(std::size_t from, Source source, std::string_view key,
                                           std::string_view what, std::chrono::milliseconds limit) {
  return Expect(from, source, key, "", what, limit);
}

std::optional<std::size_t> SimGate::Expect(std::size_t from, Source source, std::string_view key,
                                           std::string_view text, std::string_view what,
                                           std::chrono::milliseconds limit) {
  auto at = timeline_.WaitFor(
      from,
      [&](const Event& e) {
        return e.source == source && e.key == key && e.text.find(text) != std::string::npos;
      },
      limit);
  if (!at) {
    timeline_.Post(
        Source::kSim, "missing",
        base::Sprintf("waited %.1f s in vain for %s", limit.count() / 1000.0, std::string(what)));
  }
  return at;
}

}  // namespace sim
