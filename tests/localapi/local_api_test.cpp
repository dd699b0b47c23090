// A running gate driven through its local HTTP API on 127.0.0.1, the way the operators' tools
// and the vision loop detector drive it: what the gate does, and what the API answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "display/ui.h"
#include "gpio/gpio.h"
#include "http/http.h"
#include "localapi/server_request.h"
#include "support/gate_rig.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeBackend;
using testing_support::GateRig;

constexpr const char* kExitCheckLpr = "/api/v2/gate/out/check-lpr";
constexpr const char* kEntryCheckLpr = "/api/v2/gate/in/check-lpr";

// The entry's plate check recognises the plate and asks for a card or the ticket button.
void PlateKnownAskForTicket(GateRig& g) {
  g.backend.On("POST", kEntryCheckLpr,
               FakeBackend::Answer(111, {{"transaction_id", "TRX-1"},
                                         {"plate_number", "B1234CD"},
                                         {"lpr_data", "ref"},
                                         {"lpr_detected", 1},
                                         {"image", json::object()}}));
}

// Runs `script` in place of `program`, any other program as it is.
class Redirect final : public base::CommandRunner {
 public:
  Redirect(std::string program, std::string script)
      : program_(std::move(program)), script_(std::move(script)) {}
  base::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override {
    return real_.Run(program == program_ ? script_ : program, args);
  }

 private:
  const std::string program_, script_;
  base::SpawnRunner real_;
};

class LocalApiTest : public ::testing::Test {
 protected:
  void Start(
      const std::string& type, const std::function<void(GateRig&)>& prepare = [](GateRig&) {}) {
    gate = std::make_unique<GateRig>(type);
    prepare(*gate);
    gate->Start();
    ASSERT_GT(gate->ApiPort(), 0) << "the gate serves its API once started";
  }

  // One request to the gate's API; its HTTP status must be 200 and its body JSON.
  json Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    api::HttpRequest req{method, gate->ApiUrl() + path, {}, {}};
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body.dump();
    }
    const auto res = http.Do(req);
    EXPECT_TRUE(res) << path << ": " << (res ? "" : res.error().text());
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }
  json Post(const std::string& path, const json& body = json::object()) {
    return Call("POST", path, body);
  }

  static json Success() { return {{"message", "success"}, {"status", true}}; }

  // Rising edges written to a relay since start-up.
  long Pulses(int pin) { return std::ranges::count(gate->Relay(pin), true); }

  control::Controller& c() { return gate->controller(); }

  api::HttpClient http{10s};
  std::unique_ptr<GateRig> gate;
};

// The backend has no plate for the vehicle; the operator's tools supply it, and its rate.
TEST_F(LocalApiTest, ExitPassageDrivenEntirelyThroughTheApi) {
  Start("out", [](GateRig& g) {
    g.backend.On("POST", kExitCheckLpr, FakeBackend::Answer(400, nullptr, "plate not found"));
  });

  // The vision detector sees a vehicle on loop 1: the plate check goes out.
  EXPECT_EQ(Post("/api/v1/gate/cv_loop_event", {{"loop_status", "fall"}, {"loop_type", "loop1"}}),
            (json{{"message", "cv as loop1 event success"}, {"status", true}}));
  ASSERT_TRUE(gate->backend.WaitFor(kExitCheckLpr));
  ASSERT_TRUE(gate->Until([&] { return c().flag.GetLoop1FallState() == config::State::Done; }));

  EXPECT_EQ(Post("/api/v1/gate/set_lpr", {{"transaction_id", "TRX-9"},
                                          {"plate_number", "B9999ZZ"},
                                          {"lpr_data", "ref-9"},
                                          {"lpr_detected", 0.5}}),
            Success());
  EXPECT_EQ(Post("/api/v1/gate/set_parking_rate",
                 {{"transaction_id", "TRX-9"},
                  {"parking_rate", "7500.9"},
                  {"amount_fine", "0"},
                  {"qris_value", "00020101QRIS-TEXT"},
                  {"in_date", "2025-01-14 08:00:00"},
                  {"out_date", "2025-01-14 10:00:00"},
                  {"plate_number", "B9999ZZ"},
                  {"lpr_data", "ref-9"},
                  {"image", {{"license_plate", "lp"}, {"vehicle", "v"}, {"face", "f"}}}}),
            Success());
  ASSERT_TRUE(gate->backend.WaitFor("/payment"));
  const auto pay = gate->backend.Requests("/payment").back().json;
  EXPECT_EQ(pay["qris"], "00020101QRIS-TEXT") << "the given QRIS text is shown as it is";
  EXPECT_EQ(pay["license_plate"], "B9999ZZ");
  EXPECT_TRUE(gate->backend.Requests("/api/v2/gate/generate-qris").empty());

  // The backend saw the QRIS payment and orders the barrier open.
  EXPECT_EQ(Post("/api/v1/gate/set_state", {{"state", "open"},
                                            {"reason", "QRIS"},
                                            {"plate_number", "B9999ZZ"},
                                            {"in_date", "2025-01-14 08:00:00"},
                                            {"out_date", "2025-01-14 10:00:00"}}),
            Success());
  ASSERT_TRUE(gate->backend.WaitFor("/gate_out"));
  EXPECT_EQ(gate->backend.Requests("/gate_out")[0].json["price"], "Rp 7.500");
  ASSERT_TRUE(gate->Until([&] { return Pulses(GateRig::kRelayOpen) == 1; }));
  gate->BarrierBetween();
  gate->Settle();
  gate->BarrierUp();
  ASSERT_TRUE(gate->WaitLog("gate opened"));

  // The vehicle drives through, seen only by the vision detector.
  for (const auto& [status, loop] : {std::pair{"rise", "loop1"}, {"fall", "loop2"}}) {
    EXPECT_EQ(
        Post("/api/v1/gate/cv_loop_event", {{"loop_status", status}, {"loop_type", loop}}),
        (json{{"message", std::string("cv as ") + loop + " event success"}, {"status", true}}));
  }
  ASSERT_TRUE(gate->WaitLog("sending life cycle tracking, order: 4"));
  EXPECT_EQ(Post("/api/v1/gate/cv_loop_event", {{"loop_status", "rise"}, {"loop_type", "loop2"}}),
            (json{{"message", "cv as loop2 event success"}, {"status", true}}));
  ASSERT_TRUE(gate->Until([&] { return Pulses(GateRig::kRelayClose) == 1; }));
  gate->BarrierBetween();
  gate->Settle();
  gate->BarrierDown();
  ASSERT_TRUE(gate->WaitLog("reset control."));
  EXPECT_EQ(
      Call("GET", "/api/v1/gate/get_gate_state"),
      (json{
          {"message", "success"}, {"position", "closed"}, {"state", "unlock"}, {"status", true}}));
  EXPECT_EQ(Pulses(GateRig::kRelayOpen), 1) << "opened once";
  EXPECT_TRUE(gate->HelpTypes().empty());
}

TEST_F(LocalApiTest, FreeExitThroughAParkingRateOfZero) {
  Start("out", [](GateRig& g) {
    g.backend.On("POST", kExitCheckLpr, FakeBackend::Answer(400, nullptr, "plate not found"));
  });
  Post("/api/v1/gate/cv_loop_event", {{"loop_status", "fall"}, {"loop_type", "loop1"}});
  ASSERT_TRUE(gate->Until([&] { return c().flag.GetLoop1FallState() == config::State::Done; }));

  // Nothing to pay: no plate is needed, and the exit completes with a gate out.
  EXPECT_EQ(Post("/api/v1/gate/set_parking_rate", {{"transaction_id", "TRX-0"},
                                                   {"parking_rate", "0"},
                                                   {"amount_fine", "0"},
                                                   {"plate_number", "B1"}}),
            Success());
  ASSERT_TRUE(gate->backend.WaitFor("/api/v2/gate/out"));
  EXPECT_EQ(gate->backend.Requests("/api/v2/gate/out")[0].Form("transaction_id"), "TRX-0");
  ASSERT_TRUE(gate->backend.WaitFor("/gate_out"));
  EXPECT_EQ(gate->backend.Requests("/gate_out")[0].json["total_price"], "Rp 0");
  ASSERT_TRUE(gate->Until([&] { return Pulses(GateRig::kRelayOpen) == 1; }));
}

TEST_F(LocalApiTest, RemoteCloseIsRefusedWhileAVehicleStandsOnLoop2) {
  Start("in");
  gate->Loop2(true);
  ASSERT_TRUE(gate->WaitLog("loop 2 detected"));
  gate->Settle();
  EXPECT_EQ(Post("/api/v1/gate/set_state", {{"state", "close"}}),
            (json{{"message", "can not close gate. a vehicle detected in front of gate"},
                  {"status", false}}));
  gate->Settle();
  EXPECT_EQ(Pulses(GateRig::kRelayClose), 0);

  // The vehicle leaves loop 2 after more than its debouncing time: the gate closes by itself.
  std::this_thread::sleep_for(60ms);
  gate->Loop2(false);
  ASSERT_TRUE(gate->WaitLog("gate closed"));
  const long closes = Pulses(GateRig::kRelayClose);
  EXPECT_EQ(Post("/api/v1/gate/set_state", {{"state", "close"}}), Success());
  ASSERT_TRUE(gate->Until([&] { return Pulses(GateRig::kRelayClose) > closes; }));
  gate->Settle();
  EXPECT_EQ(Pulses(GateRig::kRelayClose), closes + 1);
}

TEST_F(LocalApiTest, ResetServesAWaitingVehicleAgainFromThePlateCheck) {
  Start("in", PlateKnownAskForTicket);
  gate->Loop1(true);
  ASSERT_TRUE(gate->backend.WaitFor(kEntryCheckLpr));
  ASSERT_TRUE(gate->Until([&] { return c().flag.GetLoop1FallState() == config::State::Done; }));
  const std::string firstCode = gate->backend.Requests(kEntryCheckLpr)[0].Form("tracking_code");

  EXPECT_EQ(Post("/api/v1/gate/reset_transaction", {{"gate_id", "G1"}}), Success());
  ASSERT_TRUE(gate->backend.WaitFor(kEntryCheckLpr, 2));
  EXPECT_NE(gate->backend.Requests(kEntryCheckLpr)[1].Form("tracking_code"), firstCode)
      << "the vehicle is tracked anew";
  EXPECT_TRUE(gate->WaitLog("reset control."));
}

// The operator pushes properties: each one reaches the running part that uses it, and an
// update for another location or gate changes nothing.
TEST_F(LocalApiTest, PropertyUpdatesReachTheRunningGate) {
  Start("in");
  auto update = [&](std::int64_t location, const json& data) {
    return Post("/api/v1/gate/update-property",
                {{"type", "gate"}, {"location_id", location}, {"data", data}});
  };
  const json done = {{"code", 200}, {"message", "Data berhasil disinkron"}, {"status", true}};
  testing_support::FakeBackend display;  // the display service's new address
  const json props = {{"gate_id", "G1"},
                      {"max_life_cycle_duration", "45"},
                      {"ui_base_url", display.url()},
                      {"gate_lock_state", "lock"},
                      {"relay_open_duration", "40"}};

  // Another location, another gate, no gate at all: skipped, and still answered as done.
  for (const auto& [location, gateId] :
       {std::pair<std::int64_t, json>{8, "G1"}, {7, "G2"}, {7, nullptr}}) {
    json data = props;
    if (gateId.is_null())
      data.erase("gate_id");
    else
      data["gate_id"] = gateId;
    EXPECT_EQ(update(location, data), done);
  }
  gate->Settle();
  EXPECT_EQ(c().gate.Get(&config::Gate::MaxLifeCycleDuration), 120);
  EXPECT_EQ(c().gate.Get(&config::Gate::GateLockState), "unlock");
  EXPECT_EQ(Pulses(GateRig::kRelayOpen), 0);
  EXPECT_TRUE(gate->WaitLog("Skip update: different location ID. gate=7 request=8"));
  EXPECT_TRUE(gate->WaitLog("Skip update: different gate ID. gate=G1 request=G2"));
  EXPECT_TRUE(gate->WaitLog("Skip update: different gate ID. gate=G1 request="));

  EXPECT_EQ(update(7, props), done);
  EXPECT_TRUE(gate->WaitLog("Gate max life cycle duration updated from 120 to 45"));
  EXPECT_EQ(c().cycleMonitor->Timeout(), 45);
  // The locked gate holds its barrier up: one open pulse, of the new length.
  ASSERT_TRUE(gate->Until([&] { return Pulses(GateRig::kRelayOpen) == 1; }));
  EXPECT_EQ(c().flag.GetGateLockState(), "lock");
  ASSERT_TRUE(
      gate->Until([&] { return gate->devices.chip->EdgesOf(GateRig::kRelayOpen).size() >= 2; }));
  const auto open = gate->devices.chip->EdgesOf(GateRig::kRelayOpen);
  EXPECT_GE(open[open.size() - 1].at - open[open.size() - 2].at, 40ms);
  // The same lock again changes nothing and does not pulse the relay.
  EXPECT_EQ(update(7, props), done);
  gate->Settle();
  EXPECT_EQ(Pulses(GateRig::kRelayOpen), 1);

  // The display client follows the new address.
  EXPECT_FALSE(c().ui->Standby());
  EXPECT_TRUE(display.WaitFor("/standby"));
}

// How pushed texts become field values, one update after the other on the same gate.
TEST_F(LocalApiTest, PropertyTextsAndTheirConversions) {
  Start("in");
  using U = api::GatePropertyUpdate;
  struct Row {
    const char* name;
    U update;
    int changed;
    std::function<bool()> holds;
    const char* line;  // the change's log line, if any
  };
  auto with = [](std::function<void(U&)> set) {
    U u;
    u.GateId = "G1";
    set(u);
    return u;
  };
  const std::size_t repaints0 = gate->backend.Requests("/standby").size();
  const Row rows[] = {
      {"boolean \"1\" is true", with([](U& u) { u.HoGate = "1"; }), 1,
       [&] { return c().gate.Get(&config::Gate::HO); }, "Gate HO updated from false to true"},
      {"boolean TRUE in capitals is false", with([](U& u) { u.HoGate = "TRUE"; }), 1,
       [&] { return !c().gate.Get(&config::Gate::HO); }, "Gate HO updated from true to false"},
      {"integer that is no number is 0", with([](U& u) { u.PinoutLoop1 = "seventeen"; }), 1,
       [&] { return c().pinout.Get(&config::Pinout::Loop1) == 0; },
       "Pinout loop 1 updated from 17 to 0"},
      {"integer with a sign", with([](U& u) { u.CheckLprDelay = "+250"; }), 1,
       [&] { return c().gate.Get(&config::Gate::CheckLprDelay) == 250; },
       "Gate check lpr delay updated from 0 to 250"},
      {"empty integer leaves the field", with([](U& u) { u.CheckLprDelay = ""; }), 0,
       [&] { return c().gate.Get(&config::Gate::CheckLprDelay) == 250; }, nullptr},
      {"same text changes nothing",
       with([&](U& u) { u.DarkMode = c().gate.Get(&config::Gate::DarkModeTime); }), 0,
       [] { return true; }, nullptr},
      {"empty text empties the field", with([](U& u) { u.WebserverBaseUrl = ""; }), 1,
       [&] { return c().gate.Get(&config::Gate::WebserverBaseUrl).empty(); },
       "Gate web server base url updated from 127.0.0.1:0 to "},
      {"light mode is read and not applied", with([](U& u) { u.LightMode = "06:00"; }), 0,
       [] { return true; }, nullptr},
      {"ads setting sent unchanged still repaints",
       with([&](U& u) { u.ShowAds = c().gate.Get(&config::Gate::ShowAds) ? "true" : "false"; }), 0,
       [&] { return gate->backend.Requests("/standby").size() > repaints0; }, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto changed = c().updatePropertyHandler(7, r.update);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, r.changed);
    EXPECT_TRUE(gate->Until(r.holds));
    if (r.line) {
      EXPECT_TRUE(gate->WaitLog(r.line));
    }
  }
}

// Property updates race with a vehicle flow: the records are read by the sampler and the
// handlers while the API writes them (the thread sanitizer watches this test).
TEST_F(LocalApiTest, PropertyUpdatesDuringAVehicleFlow) {
  Start("in", PlateKnownAskForTicket);
  std::atomic<bool> stop{false};
  std::thread updates([&] {
    for (int i = 0; !stop.load(); ++i) {
      Post("/api/v1/gate/update-property",
           {{"location_id", 7},
            {"data",
             {{"gate_id", "G1"},
              {"max_life_cycle_duration", std::to_string(30 + i % 5)},
              {"check_lpr_delay", std::to_string(i % 3)},
              {"loop2_debouncing_time", std::to_string(20 + i % 2)},
              {"relay_close_duration", std::to_string(10 + i % 2)},
              {"dark_mode", i % 2 ? "18:00" : "19:00"}}}});
    }
  });
  for (int i = 0; i < 3; ++i) {
    const auto checks = gate->backend.Requests(kEntryCheckLpr).size();
    gate->Loop1(true);
    ASSERT_TRUE(gate->backend.WaitFor(kEntryCheckLpr, checks + 1));
    ASSERT_TRUE(gate->Until([&] { return c().flag.GetLoop1FallState() == config::State::Done; }));
    gate->Loop1(false);
    ASSERT_TRUE(gate->Until([&] { return c().flag.GetLoop1FallState() == config::State::Ready; }));
    std::this_thread::sleep_for(60ms);  // the sampler's same-edge guard
  }
  stop.store(true);
  updates.join();
}

// The journal query runs journalctl without a shell: each time is one argument, quoted as the
// query's tag asks, and text meant for a shell stays inert.
TEST_F(LocalApiTest, LogQueryPassesEachArgumentToJournalctlAsIs) {
  testing_support::TempDir bin;
  const std::string script = (bin.path() / "journalctl").string();
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
           "printf 'x [CONTROL]: line\\n'\n";
  }
  ::chmod(script.c_str(), 0755);
  Start("in", [&](GateRig& g) {
    g.adjustPlatform = [&](control::Platform& p) {
      p.execCommand = std::make_shared<Redirect>("journalctl", script);
    };
  });

  struct Row {
    const char* tag;
    std::string data;
  };
  const std::string rm = "2025-01-02; rm -rf /";
  const Row rows[] = {
      {" ",
       "<-u>\n<manless.service>\n<--since>\n<2025-01-02; rm -rf / 10:00>\n<--until>\n"
       "<$(reboot) 11:00>\nx [CONTROL]: line\n"},
      {"all",
       "<-u>\n<manless.service>\n<--since>\n<2025-01-02; rm -rf / 10:00>\n<--until>\n"
       "<$(reboot) 11:00>\nx [CONTROL]: line\n"},
      // Any other tag keeps the controller's lines only.
      {"CONTROL", "x [CONTROL]: line\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tag);
    const json answer = Call("GET", "/api/v1/gate/logger",
                             {{"date_since", rm},
                              {"hour_since", "10:00"},
                              {"date_until", "$(reboot)"},
                              {"hour_until", "11:00"},
                              {"tag", r.tag}});
    EXPECT_EQ(answer, (json{{"data", r.data}, {"message", "success"}, {"status", true}}));
  }
  EXPECT_TRUE(gate->WaitLog(
      "manless.service | \"2025-01-02; rm -rf / 10:00\" | \"$(reboot) 11:00\" | CONTROL"));
  EXPECT_TRUE(
      gate->WaitLog("manless.service | 2025-01-02; rm -rf / 10:00 | $(reboot) 11:00 | all"));
}

}  // namespace
