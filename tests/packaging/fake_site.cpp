// The site around a packaged gate under test in a container: the operator's backend (which also
// plays the main engine, the bridge and the customer display), the update server and the card
// reader on a pseudo-terminal. The container test starts it inside the container, where the gate
// reaches it over loopback, and steers it through routes of its own:
//
//   POST /control/serve?path=P          the body is served at P from now on (a version document,
//                                       a build)
//   POST /control/delay?path=P&ms=N     the backend answers P after N ms from now on (gate list,
//                                       gate out)
//   POST /control/card?balance=N        a card with N rupiah is tapped on the reader
//   GET  /control/count?path=P          {"count": requests for P so far}
//   GET  /control/alerts                the messages of the alerts the display was asked to show
//   GET  /control/help                  the help request types the backend received
//
// The gate: G1, an exit gate whose local API listens on 127.0.0.1:8080 and whose version
// document is <site>/ota-update/orn-manless/version.txt; only the card reader and the display are
// switched on among its devices.
//
//   fake-site [ADDRESS]   listens on ADDRESS (default 127.0.0.1:0, a free port), prints
//                         SITE_URL=http://127.0.0.1:<port> and serves until SIGTERM or SIGINT.
// Every path without a script gets the backend's usual success, so the site also answers the
// gate's connectivity check when its host name leads here.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_backend.h"
#include "support/gate_list.h"
#include "support/sim_reader.h"

namespace {

using testing_support::FakeBackend;
using testing_support::RecordedRequest;
using testing_support::Reply;

// The query's value of `key` (no escapes: the test's paths and numbers need none).
std::string Query(const RecordedRequest& r, const std::string& key) {
  const std::string q = "&" + r.query;
  const auto at = q.find("&" + key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 2;
  return q.substr(start, q.find('&', start) - start);
}

// The backend's answers of one exit through the card reader: the plate, the rate, the gate out.
nlohmann::json Plate() {
  return {{"transaction_id", "TRX-1"},
          {"plate_number", "B1234CD"},
          {"lpr_data", "lpr-ref"},
          {"lpr_detected", 1},
          {"is_member", 0},
          {"is_membership", 0},
          {"image", {{"license_plate", ""}, {"vehicle", ""}, {"face", ""}}}};
}
nlohmann::json Rate() {
  return {{"transaction_id", "TRX-1"},
          {"plate_number", "B1234CD"},
          {"in_date", "2026-01-01 08:00:00"},
          {"out_date", "2026-01-01 10:00:00"},
          {"parking_rate", 5000},
          {"amount_fine", 0},
          {"member_name", ""},
          {"image", {{"license_plate", ""}, {"vehicle", ""}, {"face", ""}}}};
}

nlohmann::json Features() {
  nlohmann::json list = nlohmann::json::array();
  for (const char* off :
       {"QR_SCANNER", "PRINTER", "SPEAKER", "INTERCOM", "TICKET_BTN", "HELP_BTN", "NFC"}) {
    list.push_back({{"code", off}, {"name", off}, {"enabled", false}, {"feature_active", false}});
  }
  for (const char* on : {"STI", "MONITOR"}) {
    list.push_back({{"code", on}, {"name", on}, {"enabled", true}, {"feature_active", true}});
  }
  return {{"status", 1},
          {"code", 200},
          {"message", "ok"},
          {"data", {{"gate_id", "G1"}, {"features", list}}}};
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeBackend site(argc > 1 ? argv[1] : "127.0.0.1:0");
  testing_support::SimReader reader;
  const std::string url = site.url();
  testing_support::GateList list("G1");
  list.Field("type", "out")
      .Set("ui_base_url", url)
      .Set("main_engine_base_url", url)
      .Set("bridge_url", url)
      .Set("webserver_base_url", "127.0.0.1:8080")
      .Set("payment_port", reader.path())
      .Set("version_update_url", url + "/ota-update/orn-manless/version.txt")
      .Set("version_fe_update_url", url + "/ota-update/orn-frontend/version.txt")
      .Set("version_service2_update_url", url + "/ota-update/orn-manless/version_service2.txt");
  site.On("GET", "/api/v2/gate/list", list.ToReply());
  site.On("GET", "/api/v1/main-engine/location-package/G1/manless", Reply::Json(Features()));
  site.On("POST", "/api/v2/gate/out/check-lpr", FakeBackend::Answer(111, Plate()));
  site.On("POST", "/api/v2/check-parking-rates", FakeBackend::Answer(200, Rate()));
  site.On("POST", "/api/v2/gate/out", FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}));
  // Every answer the scripts above give, to delay.
  const auto scripted = [&](const std::string& path) -> Reply {
    if (path == "/api/v2/gate/list") return list.ToReply();
    if (path == "/api/v2/gate/out") return FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}});
    return FakeBackend::Answer(200);
  };

  site.On("POST", "/control/serve", [&](const RecordedRequest& r) {
    site.Serve(Query(r, "path"), r.body);
    return Reply::Json({{"ok", true}});
  });
  site.On("POST", "/control/delay", [&](const RecordedRequest& r) {
    const std::string path = Query(r, "path");
    const std::string method = path == "/api/v2/gate/list" ? "GET" : "POST";
    site.On(method, path,
            scripted(path).After(std::chrono::milliseconds(std::stol(Query(r, "ms")))));
    return Reply::Json({{"ok", true}});
  });
  site.On("POST", "/control/card", [&](const RecordedRequest& r) {
    reader.PresentCard({paymentreader::CardType::Flazz, "6013500012345678",
                        static_cast<std::uint32_t>(std::stoul(Query(r, "balance")))});
    return Reply::Json({{"ok", true}});
  });
  site.On("GET", "/control/count", [&](const RecordedRequest& r) {
    return Reply::Json({{"count", site.Requests(Query(r, "path")).size()}});
  });
  site.On("GET", "/control/alerts", [&](const RecordedRequest&) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : site.Requests("/alert")) {
      if (a.json.is_object()) out.push_back(a.json.value("message", ""));
    }
    return Reply::Json(out);
  });
  site.On("GET", "/control/help", [&](const RecordedRequest&) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& h : site.Requests("/api/v2/gate/ask-help"))
      out.push_back(h.Form("type"));
    return Reply::Json(out);
  });

  std::printf("SITE_URL=%s\nREADER=%s\n", url.c_str(), reader.path().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
