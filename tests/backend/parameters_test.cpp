/*
 * Checks how ApiClient::GetParameters turns the backend's gate list into a Gate and a Pinout. The
 * fixture points a client at a FakeBackend. Fetch registers one canned reply for the list path,
 * then calls GetParameters for location 7 with fresh output objects. GateList builds a complete
 * list for one gate, and each test edits only the keys it checks. The log grows through a whole
 * test, so table tests count matching lines before each call and compare only the new ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "backend/client.h"
#include "config/global.h"
#include "http/api_log.h"
#include "support/fake_backend.h"
#include "support/gate_list.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GateList;
using testing_support::Reply;
using json = nlohmann::json;

// Every fetch is served on this path, and fake.Requests reads back what the client sent to it.
constexpr const char* kListPath = "/api/v2/gate/list";

// Holds one call's outcome with the two objects GetParameters wrote into; they start
// default-constructed, so every value seen came from that call.
struct Fetched {
  api::GetParametersResult result;
  config::Gate gate;
  config::Pinout pinout;
};

class ParametersTest : public ::testing::Test {
 protected:
  // The body runs after every member below is built, so fake.url() is known when the client is
  // created; the global gate id matches the G1 used by the log file and most lists.
  ParametersTest() {
    config::global::GlobalGateID = "G1";
    api::InitLogApi();
    client = std::make_unique<api::ApiClient>(api::ApiClientConfig{fake.url(), 5, "gate", "pw", 0});
  }

  // Table tests call this once per row and rely on the newest registration for the path replacing
  // the earlier one; the gate id defaults to G1.
  Fetched Fetch(const Reply& reply, const std::string& gateId = "G1") {
    fake.On("GET", kListPath, reply);
    Fetched f;
    f.result = client->GetParameters(7, gateId, f.gate, f.pinout, defaults);
    return f;
  }
  Fetched Fetch(const GateList& list) { return Fetch(list.ToReply()); }

  // The lines of the "CLIENT" logger that start with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& m : logFile.Messages("CLIENT")) {
      // rfind from position 0 is a starts-with test: prefix "Get parameter" matches both "Get
      // parameter success" and "Get parameter failed: ...".
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }

  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  testing_support::LogFile logFile{"G1"};
  FakeBackend fake;
  std::unique_ptr<api::ApiClient> client;
  // Fallback addresses passed to every fetch: the first is the update server the version URLs are
  // built on, the second becomes MainEngineBaseUrl when the list gives none.
  api::ParameterDefaults defaults{"http://127.0.0.1:8001", "http://127.0.0.1:8002"};
};

// A complete list must fill every required field from one GET that carries the location id in the
// query and a form-encoded body.
TEST_F(ParametersTest, FetchesTheGateListAndFillsTheRequiredFields) {
  const Fetched f = Fetch(GateList("G1"));
  ASSERT_FALSE(f.result.err) << f.result.err.text();
  EXPECT_FALSE(f.result.missingRequired);

  const auto requests = fake.Requests(kListPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "location_id=7");
  EXPECT_EQ(requests[0].body, "source=MANLESS");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer test-token");

  EXPECT_EQ(f.gate.GateID, "G1");
  EXPECT_EQ(f.gate.Name, "Pintu Masuk 1");
  EXPECT_EQ(f.gate.Type, "in");
  EXPECT_EQ(f.gate.VehicleType, "MOBIL");
  EXPECT_EQ(f.gate.HasGateResponse, 1);
  EXPECT_EQ(f.gate.LocationID, 7);
  EXPECT_EQ(f.gate.LocationName, "Lokasi Uji");

  const config::Pinout& p = f.pinout;
  // Pinout numbers in the check order of the keys pinout_loop1 through pinout_ticket.
  EXPECT_EQ((std::vector<int>{p.Loop1, p.Loop2, p.LimitUp, p.LimitDown, p.Relay1, p.Relay2,
                              p.Relay3, p.Relay4, p.Relay5, p.Emergency, p.Ticket}),
            (std::vector<int>{17, 27, 22, 23, 5, 6, 13, 19, 26, 24, 25}));
  EXPECT_EQ((std::vector<int>{p.QREndpoint, p.QRVID, p.QRPID, p.PrinterVID, p.PrinterPID,
                              p.Loop2DebouncingTime, p.RelayOpenDuration, p.RelayCloseDuration}),
            (std::vector<int>{1, 1155, 22352, 1208, 3605, 100, 100, 100}));
  // STIKey and STIPort come from payment_key and payment_port; the key is the value that must stay
  // out of the log below.
  EXPECT_EQ(p.STIKey, "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(p.STIPort, "/dev/ttyUSB0");
  EXPECT_EQ(f.gate.BridgeBaseUrl, "http://127.0.0.1:9");
  EXPECT_EQ(f.gate.GateLockState, "unlock");
  EXPECT_EQ(f.gate.UiBaseUrl, "http://127.0.0.1:9");
  EXPECT_EQ(f.gate.WebserverBaseUrl, "127.0.0.1:0");
  EXPECT_EQ(f.gate.CheckLprDelay, 0);
  EXPECT_EQ(f.gate.MaxOpenedGateDuration, 30);
  EXPECT_EQ(f.gate.MaxLifeCycleDuration, 120);
  // BaseUrl is taken from the required ip property.
  EXPECT_EQ(f.gate.BaseUrl, "http://127.0.0.1:9");

  EXPECT_EQ(Lines("Get parameter"), (std::vector<std::string>{"Get parameter success"}));
  EXPECT_FALSE(logFile.Contains("00112233445566778899AABBCCDDEEFF")) << "the reader key leaked";
}

// Each row fails at a different stage before any gate is picked: a zero status, a body that is not
// JSON, or a wrong JSON type for status, gate_list or property_list. These are plain errors, never
// missing-property failures, and they leave the Gate untouched.
TEST_F(ParametersTest, FailuresBeforeAGateAreErrors) {
  const struct {
    const char* name;
    Reply reply;
    const char* error;  // exact error text, or null when only the log line is checked
    const char* line;   // the last "Get parameter" line
  } rows[] = {
      {"status 0", Reply::Json({{"status", 0}, {"message", "location unknown"}}),
       "location unknown", "Get parameter failed"},
      {"not JSON", Reply::Text("<html>bad gateway</html>", 502), nullptr,
       "Get parameter failed: [json.exception.parse_error"},
      {"status as text", Reply::Json({{"status", "1"}}),
       "json: cannot unmarshal string into field status of type int",
       "Get parameter failed: json: cannot unmarshal string into field status of type int"},
      {"gate list not a list", Reply::Json({{"status", 1}, {"data", {{"gate_list", {{"a", 1}}}}}}),
       "json: cannot unmarshal object into field gate_list of type array",
       "Get parameter failed: json: cannot unmarshal object into field gate_list of type array"},
      {"property list as text",
       Reply::Json({{"status", 1},
                    {"data", {{"gate_list", {{{"gate_id", "G1"}, {"property_list", "x"}}}}}}}),
       "json: cannot unmarshal string into field property_list of type object",
       "Get parameter failed: json: cannot unmarshal string into field property_list of type "
       "object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Fetched f = Fetch(r.reply);
    ASSERT_TRUE(f.result.err);
    EXPECT_FALSE(f.result.missingRequired);
    // The not-JSON row passes null because its message comes from the JSON parser and is checked
    // only through the prefix of the log line.
    if (r.error) {
      EXPECT_EQ(f.result.err.text(), r.error);
    }
    const auto lines = Lines("Get parameter");
    ASSERT_FALSE(lines.empty());
    // This is a prefix match, since a parse error's text runs on past what the row gives.
    EXPECT_EQ(lines.back().rfind(r.line, 0), 0u) << lines.back();
    EXPECT_EQ(f.gate.GateID, "") << "nothing is filled";
    // The file form of the same line carries the ERROR level and the logger name with a trailing
    // space.
    EXPECT_TRUE(logFile.Contains("[ERROR] [CLIENT ]: Get parameter failed"));
  }

  // An unreachable backend.
  api::ApiClient down({"http://127.0.0.1:1", 1, "u", "p", 0});
  config::Gate gate;
  config::Pinout pinout;
  // A transport failure logs the full request URL with its query, so location 3 gives
  // location_id=3; only that prefix is checked because the connection error follows it.
  const auto r = down.GetParameters(3, "G1", gate, pinout, defaults);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(
      logFile.Contains("[ERROR] [CLIENT ]: Get parameter failed: Get "
                       "\"http://127.0.0.1:1/api/v2/gate/list?location_id=3\": "));
}

// The list holds G1 "first", then G2, then a second G1. The first exact match supplies both the
// Gate and its Pinout, so Loop1 is 1, not 2. Matching is case-sensitive, and an unknown or empty
// id is an error that names the id as asked.
TEST_F(ParametersTest, PicksTheFirstGateWithTheIdOrFails) {
  GateList list("G1");
  list.Field("name", "first").Set("pinout_loop1", "1");
  list.AddGate(GateList("G2").Field("name", "other").Gate(), true);
  list.AddGate(GateList("G1").Field("name", "second").Set("pinout_loop1", "2").Gate());
  Fetched f = Fetch(list);
  ASSERT_FALSE(f.result.err);
  EXPECT_EQ(f.gate.Name, "first");
  EXPECT_EQ(f.pinout.Loop1, 1);

  // For the empty id the log line has two spaces before "not found", because the id is inserted
  // exactly as given.
  for (const std::string wanted : {"g1", "G3", ""}) {
    SCOPED_TRACE(wanted);
    f = Fetch(list.ToReply(), wanted);
    ASSERT_TRUE(f.result.err);
    EXPECT_FALSE(f.result.missingRequired);
    EXPECT_EQ(f.gate.Name, "");
    EXPECT_EQ(Lines("Gate with gate_id").back(), "Gate with gate_id " + wanted + " not found");
  }
  // An empty gate_list gives the same not-found error for G1.
  const Fetched empty =
      Fetch(Reply::Json({{"status", 1}, {"data", {{"gate_list", json::array()}}}}));
  EXPECT_TRUE(empty.result.err);
  EXPECT_TRUE(logFile.Contains("[ERROR] [CLIENT ]: Gate with gate_id G1 not found"));
}

// Every missing required key is logged in a fixed check order before the call fails with
// missingRequired set. Nothing from the list reaches the outputs, and no success line is written.
TEST_F(ParametersTest, EveryMissingRequiredPropertyIsNamedBeforeGivingUp) {
  const json required = testing_support::RequiredGateProperties();
  // The order of the check, which the log shows.
  const std::vector<std::string> order = {"pinout_loop1",
                                          "pinout_loop2",
                                          "pinout_limit_up",
                                          "pinout_limit_down",
                                          "pinout_relay1",
                                          "pinout_relay2",
                                          "pinout_relay3",
                                          "pinout_relay4",
                                          "pinout_relay5",
                                          "pinout_emergency",
                                          "pinout_ticket",
                                          "qr_endpoint",
                                          "qr_vid",
                                          "qr_pid",
                                          "payment_key",
                                          "payment_port",
                                          "loop2_debouncing_time",
                                          "printer_vid",
                                          "printer_pid",
                                          "bridge_url",
                                          "gate_lock_state",
                                          "ui_base_url",
                                          "webserver_base_url",
                                          "check_lpr_delay",
                                          "max_opened_gate_duration",
                                          "max_life_cycle_duration",
                                          "relay_open_duration",
                                          "relay_close_duration",
                                          "ip"};
  // Pinning both lengths makes a key added to the required set but not to order fail here.
  ASSERT_EQ(order.size(), 29u);
  ASSERT_EQ(required.size(), 29u);

  const struct {
    const char* name;
    std::function<void(GateList&)> change;
    std::vector<std::string> missing;
  } rows[] = {
      {"one removed", [](GateList& l) { l.Remove("ip"); }, {"ip"}},
      {"null counts as missing",
       [](GateList& l) {
         // The edits touch qr_vid, pinout_loop2 and then payment_key, yet the log follows the
         // check order: pinout_loop2, qr_vid, payment_key. A null value counts as missing.
         l.Set("qr_vid", nullptr).Remove("pinout_loop2").Set("payment_key", nullptr);
       },
       {"pinout_loop2", "qr_vid", "payment_key"}},
      {"every one removed",
       [&](GateList& l) {
         for (const auto& k : order)
           l.Remove(k);
       },
       order},
      {"no property list", [](GateList& l) { l.Field("property_list", nullptr); }, order},
  };
  // A null property_list names all 29 keys, exactly as removing every one does.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    GateList list("G1");
    r.change(list);
    // Counts are taken before the call so that only this row's new lines are compared.
    const auto before = Lines("missing required parameter: ").size();
    const auto successes = Lines("Get parameter success").size();
    const Fetched f = Fetch(list);
    EXPECT_TRUE(f.result.err);
    EXPECT_TRUE(f.result.missingRequired);
    auto lines = Lines("missing required parameter: ");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> want;
    for (const auto& k : r.missing)
      want.push_back("missing required parameter: " + k);
    EXPECT_EQ(lines, want);
    EXPECT_EQ(f.pinout.Loop1, 0) << "nothing is read from an incomplete list";
    EXPECT_EQ(Lines("Get parameter success").size(), successes);
  }
  EXPECT_TRUE(logFile.Contains("[ERROR] [CLIENT ]: missing required parameter: ip"));
}

// Each row writes the same value under all four keys, so one row compares four parsing rules side
// by side.
TEST_F(ParametersTest, IntegerProperties) {
  // "pinout_loop1": integer; "manless_delay_check_xendit": optional integer (30);
  // "ota_fe_download": kept on error (60); "ads_width": kept on error, texts only (1237).
  const struct {
    std::optional<json> value;  // absent when empty
    int loop1, xendit, otaFe, adsWidth;
  } rows[] = {
      {"17", 17, 17, 17, 17},
      {"-3", -3, -3, -3, -3},
      {"+5", 5, 5, 5, 5},
      {"007", 7, 7, 7, 7},
      {"abc", 0, 0, 0, 0},
      {"wide", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
      {" 5", 0, 0, 0, 0},
      {"5.0", 0, 0, 0, 0},
      {"+-5", 0, 0, 0, 0},
      {"99999999999", 0, 0, 0, 0},
      {17, 17, 17, 17, 1237},
      {17.5, 0, 0, 0, 1237},
      {true, 0, 30, 60, 1237},
      {json::array(), 0, 30, 60, 1237},
      {std::nullopt, 17, 30, 60, 1237},
  };
  // Signed and zero-padded decimal texts parse: "+5" gives 5 and "007" gives 7. A space, a
  // fraction, "+-5" or "99999999999", which is past the int range, fails and yields 0; for the
  // kept-on-error keys that 0 is just the fresh Gate's value. A JSON integer suits the first
  // three, but ads_width keeps its default 1237. With true or an array the optional keys fall back
  // to 30 and 60, while pinout_loop1 becomes 0. When the keys are absent, pinout_loop1 keeps the
  // list's 17.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value->dump() : "absent");
    GateList list("G1");
    if (r.value) {
      for (const char* key :
           {"pinout_loop1", "manless_delay_check_xendit", "ota_fe_download", "ads_width"})
        list.Set(key, *r.value);
    }
    const Fetched f = Fetch(list);
    ASSERT_FALSE(f.result.err);
    EXPECT_EQ(f.pinout.Loop1, r.loop1);
    EXPECT_EQ(f.gate.ManlessDelayCheckXendit, r.xendit);
    EXPECT_EQ(f.gate.OTAFEDownload, r.otaFe);
    EXPECT_EQ(f.gate.AdsWidth, r.adsWidth);
  }
}

// After an unparsable text, a kept-on-error field holds whatever the Gate had before the call
// (here 45 and 90) rather than a default.
TEST_F(ParametersTest, KeptOnErrorLeavesTheFieldAsItWas) {
  fake.On("GET", kListPath,
          GateList("G1").Set("ota_fe_download", "soon").Set("ads_height", "x").ToReply());
  config::Gate gate;
  config::Pinout pinout;
  gate.OTAFEDownload = 45;
  gate.AdsHeight = 90;
  // Calls the client directly so the Gate can be preset, which Fetch does not allow.
  ASSERT_FALSE(client->GetParameters(7, "G1", gate, pinout, defaults).err);
  EXPECT_EQ(gate.OTAFEDownload, 45);
  EXPECT_EQ(gate.AdsHeight, 90);
}

TEST_F(ParametersTest, TextAndSwitchProperties) {
  // "payment_port": text or empty; "bridge_url": text; "version_update_url": optional text;
  // "ho_gate" and "sti_disable": true-text; "show_ads": the decimal 1, texts only (true).
  const std::string versionDefault = "http://127.0.0.1:8001/ota-update/orn-manless/version.txt";
  const struct {
    std::optional<json> value;  // the optional keys are absent when empty
    std::string port, bridge, versionUrl;
    bool on, showAds;
  } rows[] = {
      {"true", "true", "true", "true", true, false},
      {"TRUE", "TRUE", "TRUE", "TRUE", false, false},
      {" true", " true", " true", " true", false, false},
      {"1", "1", "1", "1", false, true},
      {"01", "01", "01", "01", false, true},
      {"0", "0", "0", "0", false, false},
      {"", "", "", "", false, false},
      {true, "", "", versionDefault, false, true},
      {1, "", "", versionDefault, false, true},
      {std::nullopt, "/dev/ttyUSB0", "http://127.0.0.1:9", versionDefault, false, true},
  };
  // The three text keys store a text exactly, even an empty one or " true". A non-text value
  // empties the first two and gives the version URL its default. ho_gate and sti_disable are on
  // only for the exact text "true", with case and spaces counting. show_ads is on for a decimal
  // text equal to 1, so "01" counts and "true" does not; a non-text value leaves it on.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value->dump() : "absent");
    GateList list("G1");
    if (r.value) {
      for (const char* key : {"payment_port", "bridge_url", "version_update_url", "ho_gate",
                              "sti_disable", "show_ads"})
        list.Set(key, *r.value);
    }
    const Fetched f = Fetch(list);
    ASSERT_FALSE(f.result.err);
    EXPECT_EQ(f.pinout.STIPort, r.port);
    EXPECT_EQ(f.gate.BridgeBaseUrl, r.bridge);
    EXPECT_EQ(f.gate.VersioUpdateUrl, r.versionUrl);
    EXPECT_EQ(f.gate.HO, r.on);
    EXPECT_EQ(f.gate.STIDisable, r.on);
    EXPECT_EQ(f.gate.ShowAds, r.showAds);
  }
}

// timed_ads_url holds a JSON list of file names inside a text. Each non-empty name is joined to
// the fake backend's address plus /ads-banner/, so ["a.jpg","","c.jpg"] gives two URLs. Bad text,
// an object, a non-text element, trailing characters or a real JSON array each log one invalid
// line and leave the list empty, and the call still succeeds.
TEST_F(ParametersTest, TimedAdsAreAJsonListInAText) {
  // Marks the row with no key, since every row's value must be JSON; no row uses this text.
  const json absent = "<absent>";
  const std::string base = fake.url() + "/ads-banner/";
  const struct {
    json value;
    std::vector<std::string> urls;
    bool invalid;
  } rows[] = {
      {R"(["a.jpg","","c.jpg"])", {base + "a.jpg", base + "c.jpg"}, false},
      {"[]", {}, false},
      {"not json", {}, true},
      {"", {}, true},
      {R"({"a":"b.jpg"})", {}, true},
      {R"(["a.jpg", 2])", {}, true},
      {R"(["a.jpg"] x)", {}, true},
      {json::array({"a.jpg"}), {}, true},
      {absent, {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value.dump());
    GateList list("G1");
    if (r.value != absent) list.Set("timed_ads_url", r.value);
    const auto before = Lines("timed_ads_url invalid:").size();
    Fetched f;
    // The stale entry shows the list is replaced on every outcome, including invalid and absent.
    f.gate.TimedAdsUrl = {"stale"};
    fake.On("GET", kListPath, list.ToReply());
    f.result = client->GetParameters(7, "G1", f.gate, f.pinout, defaults);
    ASSERT_FALSE(f.result.err) << "a bad ad list never stops the gate";
    EXPECT_EQ(f.gate.TimedAdsUrl, r.urls);
    // Exactly one invalid line is logged per invalid row, and none for an empty list or an absent
    // key.
    EXPECT_EQ(Lines("timed_ads_url invalid:").size() - before, r.invalid ? 1u : 0u);
  }
  // For a parse failure, the parser's message follows the colon with no space.
  EXPECT_TRUE(logFile.Contains("[CLIENT ]: timed_ads_url invalid:[json.exception.parse_error"));
}

// Intercom settings accept a JSON number or a text holding one. Anything else, or a text beyond
// the double range such as "1e999", leaves the default: 48000 for sample_rate and 1.0 for
// output_gain. Each row reads its field back as a double through a lambda, so integer and float
// fields share one table.
TEST_F(ParametersTest, IntercomNumbersAreNumbersOrNumericTexts) {
  const struct {
    const char* key;
    json value;
    double want;
    std::function<double(const config::Gate&)> field;
  } rows[] = {
      {"sample_rate", 44100, 44100, [](auto& g) { return g.SampleRate; }},
      {"sample_rate", "16000", 16000, [](auto& g) { return g.SampleRate; }},
      {"sample_rate", "fast", 48000, [](auto& g) { return g.SampleRate; }},
      {"sample_rate", true, 48000, [](auto& g) { return g.SampleRate; }},
      {"frame_size", 960.0, 960, [](auto& g) { return g.FrameSize; }},
      {"channels_intercom", "2", 2, [](auto& g) { return g.ChannelsIntercom; }},
      {"opus_write_duration", 20, 20, [](auto& g) { return g.OpusWriteDuration; }},
      {"input_gain", "2.5", 2.5, [](auto& g) { return g.InputGain; }},
      {"input_gain", 0.5, 0.5, [](auto& g) { return g.InputGain; }},
      {"output_gain", "loud", 1.0, [](auto& g) { return g.OutputGain; }},
      {"output_gain", "1e999", 1.0, [](auto& g) { return g.OutputGain; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.key) + "=" + r.value.dump());
    const Fetched f = Fetch(GateList("G1").Set(r.key, r.value));
    ASSERT_FALSE(f.result.err);
    EXPECT_DOUBLE_EQ(r.field(f.gate), r.want);
  }
}

// Null optional keys are treated like absent ones. Several defaults come from defaults or the
// backend address rather than from constants.
TEST_F(ParametersTest, OptionalPropertiesTakeTheirDefaultsWhenAbsentOrNull) {
  defaults.updateServerUrl = "http://127.0.0.1:8001/";  // a trailing slash is not doubled
  GateList list("G1");
  list.Set("dark_mode", nullptr).Set("show_ads", nullptr).Set("main_engine_base_url", nullptr);
  const Fetched f = Fetch(list);
  ASSERT_FALSE(f.result.err);
  const config::Gate& g = f.gate;
  EXPECT_FALSE(g.HO);
  EXPECT_EQ(g.ManlessDelayCheckXendit, 30);
  EXPECT_FALSE(g.STIDisable);
  EXPECT_EQ(g.VersioUpdateUrl, "http://127.0.0.1:8001/ota-update/orn-manless/version.txt");
  EXPECT_EQ(g.VersionService2UpdateUrl,
            "http://127.0.0.1:8001/ota-update/orn-manless/version_service2.txt");
  EXPECT_EQ(g.VersionFEUpdateURL, "http://127.0.0.1:8001/ota-update/orn-frontend/version.txt");
  EXPECT_EQ(g.OTAFEDownload, 60);
  EXPECT_EQ(g.OTAFESchedule, "");
  EXPECT_EQ(g.DarkModeTime, "18:00:00 - 04:59:59");
  EXPECT_EQ(g.MainEngineCheckDelay, 60);
  EXPECT_TRUE(g.ShowAds);
  EXPECT_EQ(g.AdsWidth, 1237);
  EXPECT_EQ(g.AdsHeight, 103);
  EXPECT_EQ(g.AdsStartDate, "01-01-2025 01:00:00");
  EXPECT_EQ(g.AdsStopDate, "31-12-2025 23:59:59");
  // This comes from the second address in defaults, since main_engine_base_url is null.
  EXPECT_EQ(g.MainEngineBaseUrl, "http://127.0.0.1:8002");
  // Built on the fake backend's address, not on the ip property.
  EXPECT_EQ(g.DefaultAdsUrl, fake.url() + "/ads-banner/default_ads.jpg");
  EXPECT_TRUE(g.TimedAdsUrl.empty());
  EXPECT_EQ(g.SampleRate, 48000);
  EXPECT_EQ(g.FrameSize, 480);
  EXPECT_EQ(g.ChannelsIntercom, 1);
  EXPECT_EQ(g.OpusWriteDuration, 10);
  EXPECT_FLOAT_EQ(g.InputGain, 20.0f);
  EXPECT_FLOAT_EQ(g.OutputGain, 1.0f);
  EXPECT_EQ(g.RestartFeDelay, 3);
}

// Present values override every default; ads_end_date lands in AdsStopDate, and
// default_ads_base_url is stored as the full URL given.
TEST_F(ParametersTest, OptionalPropertiesAreReadWhenPresent) {
  GateList list("G1");
  list.Set("ip", "http://10.0.0.5")
      .Set("ho_gate", "true")
      .Set("manless_delay_check_xendit", "15")
      .Set("sti_disable", "true")
      .Set("version_update_url", "http://127.0.0.1:8101/v.txt")
      .Set("version_service2_update_url", "http://127.0.0.1:8101/v2.txt")
      .Set("version_fe_update_url", "http://127.0.0.1:8101/fe.txt")
      .Set("ota_fe_download", "30")
      .Set("ota_fe_schedule", "0 3 * * *")
      .Set("dark_mode", "19:00:00 - 05:00:00")
      .Set("main_engine_check_delay", "5")
      .Set("show_ads", "0")
      .Set("ads_width", "800")
      .Set("ads_height", "60")
      .Set("ads_start_date", "01-02-2025 00:00:00")
      .Set("ads_end_date", "28-02-2025 23:59:59")
      .Set("main_engine_base_url", "http://127.0.0.1:8102")
      .Set("default_ads_base_url", "http://127.0.0.1:8103/banner.png")
      .Set("timed_ads_url", R"(["x.png"])")
      .Set("restart_fe_delay", "7");
  const Fetched f = Fetch(list);
  ASSERT_FALSE(f.result.err);
  const config::Gate& g = f.gate;
  EXPECT_EQ(g.BaseUrl, "http://10.0.0.5");
  EXPECT_TRUE(g.HO);
  EXPECT_EQ(g.ManlessDelayCheckXendit, 15);
  EXPECT_TRUE(g.STIDisable);
  EXPECT_EQ(g.VersioUpdateUrl, "http://127.0.0.1:8101/v.txt");
  EXPECT_EQ(g.VersionService2UpdateUrl, "http://127.0.0.1:8101/v2.txt");
  EXPECT_EQ(g.VersionFEUpdateURL, "http://127.0.0.1:8101/fe.txt");
  EXPECT_EQ(g.OTAFEDownload, 30);
  EXPECT_EQ(g.OTAFESchedule, "0 3 * * *");
  EXPECT_EQ(g.DarkModeTime, "19:00:00 - 05:00:00");
  EXPECT_EQ(g.MainEngineCheckDelay, 5);
  // "0" is a decimal text not equal to 1, so ads are off.
  EXPECT_FALSE(g.ShowAds);
  EXPECT_EQ(g.AdsWidth, 800);
  EXPECT_EQ(g.AdsHeight, 60);
  EXPECT_EQ(g.AdsStartDate, "01-02-2025 00:00:00");
  EXPECT_EQ(g.AdsStopDate, "28-02-2025 23:59:59");
  EXPECT_EQ(g.MainEngineBaseUrl, "http://127.0.0.1:8102");
  EXPECT_EQ(g.DefaultAdsUrl, "http://127.0.0.1:8103/banner.png");
  // The ads live on the configured backend, not on the gate's "ip".
  EXPECT_EQ(g.TimedAdsUrl, (std::vector<std::string>{fake.url() + "/ads-banner/x.png"}));
  EXPECT_EQ(g.RestartFeDelay, 7);
}

}  // namespace
