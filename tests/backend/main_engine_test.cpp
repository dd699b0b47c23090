/*
 * Tests ApiMainEngine's package check, a GET of the gate's location package from a fake main
 * engine, decoded into the gate ID, the package name and an optional feature list. The tests pin
 * the request (no body, no bearer token) and the seven CLIENT lines of an answered check. They
 * show that any answer which decodes counts as success whatever its status or code. Decode,
 * transport and URL failures return empty fields along with the error. The engine's time limit and
 * Cancel() both end a stalled exchange.
 */
#include "backend/main_engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>

#include "config/global.h"
#include "http/api_log.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeBackend;
using testing_support::Reply;
using json = nlohmann::json;

constexpr const char* kPath = "/api/v1/main-engine/location-package/G1/manless";

// The main engine's answer for gate "G1"; without `features` the list is left out.
json Package(std::optional<json> features) {
  // Leaving features out of the data lets the tests tell an absent list from a null or empty one.
  json data = {
      {"location_id", 7}, {"location_name", "Lokasi Uji"}, {"gate_id", "G1"}, {"package", "basic"}};
  if (features) data["features"] = *features;
  return {{"status", 1}, {"code", 200}, {"message", "success"}, {"data", data}};
}

json Feature(const std::string& code, bool enabled, bool active) {
  return {
      {"code", code}, {"name", code + " device"}, {"enabled", enabled}, {"feature_active", active}};
}

class MainEngineTest : public ::testing::Test {
 protected:
  MainEngineTest() {
    config::global::GlobalGateID = "G1";
    api::InitLogApi();
  }
  std::vector<std::string> Client() const { return logFile.Messages("CLIENT"); }

  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  testing_support::LogFile logFile{"G1"};
  FakeBackend fake;
  api::ApiMainEngine engine{fake.url(), 5s};
};

TEST_F(MainEngineTest, AsksForTheGatesPackageWithoutTheBackendsToken) {
  fake.On("GET", kPath,
          Reply::Json(
              Package(json::array({Feature("NFC", true, true), Feature("PRINTER", true, false)}))));
  const auto r = engine.MainEnginePackageCheck("G1");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.gateIDResp, "G1");
  EXPECT_EQ(r.pkg, "basic");
  ASSERT_TRUE(r.features);
  ASSERT_EQ(r.features->size(), 2u);
  // The second feature is enabled but not active, which shows the two flags are carried
  // separately.
  const api::Feature& printer = (*r.features)[1];
  EXPECT_EQ(printer.Code, "PRINTER");
  EXPECT_EQ(printer.Name, "PRINTER device");
  EXPECT_TRUE(printer.Enabled);
  EXPECT_FALSE(printer.FeatureActive);

  const auto requests = fake.Requests(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // The engine sends no Authorization and not the backend's Accept header, only a JSON content
  // type.
  EXPECT_EQ(requests[0].Header("Authorization"), "");
  EXPECT_NE(requests[0].Header("Accept"), "application/json") << "no backend headers";

  const auto lines = Client();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "main engine package check status status code: 200");
  EXPECT_EQ(lines[1], "main engine package check status err code 200");
  // The response line prints the decoded answer in field order, with nested braces for data and
  // brackets for the feature list.
  EXPECT_EQ(lines[2],
            "main engine package check status response: {1 200 success {7 Lokasi Uji G1 basic "
            "[{NFC NFC device true true} {PRINTER PRINTER device true false}]}}");
  // Start and finish are wall-clock times, so only their layout is matched. The fractional seconds
  // are absent or have one to three digits.
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,3})?)";
  EXPECT_TRUE(
      std::regex_match(lines[3], std::regex("main engine package check status start: " + time)))
      << lines[3];
  EXPECT_TRUE(
      std::regex_match(lines[4], std::regex("main engine package check status finish: " + time)))
      << lines[4];
  EXPECT_TRUE(
      std::regex_match(lines[5], std::regex(R"(main engine package check status latency: \d+ ms)")))
      << lines[5];
  EXPECT_EQ(lines[6], "main engine package check status: success");
  EXPECT_TRUE(logFile.Contains("[INFO ] [CLIENT ]: main engine package check status: success"));
}

TEST_F(MainEngineTest, AnyDecodableAnswerIsASuccess) {
  // A refusal by status 0, code 500 and HTTP 500 still decodes, so no error is returned. The
  // answer's message is logged as the outcome in place of "success".
  json refused = Package(json::array({Feature("STI", true, true)}));
  refused["status"] = 0;
  refused["code"] = 500;
  refused["message"] = "package expired";
  json noData = {{"status", 1}, {"code", 200}, {"message", "ok"}};
  // `features` stays an empty optional when the key is missing or null, and is an empty list only
  // for []. Keys match in any letter case, as with GATE_ID.
  const struct {
    const char* name;
    Reply reply;
    std::string gateId;
    std::optional<std::size_t> features;  // absent when the answer has no list
  } rows[] = {
      {"status 0, code 500, HTTP 500", Reply::Json(refused, 500), "G1", 1},
      {"no data", Reply::Json(noData), "", std::nullopt},
      {"no features", Reply::Json(Package(std::nullopt)), "G1", std::nullopt},
      {"features null", Reply::Json(Package(json(nullptr))), "G1", std::nullopt},
      {"empty features", Reply::Json(Package(json::array())), "G1", 0},
      {"keys in other case",
       Reply::Json({{"Data", {{"GATE_ID", "G1"}, {"Features", json::array()}}}}), "G1", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake.On("GET", kPath, r.reply);
    const auto res = engine.MainEnginePackageCheck("G1");
    EXPECT_FALSE(res.err) << res.err.text();
    EXPECT_EQ(res.gateIDResp, r.gateId);
    ASSERT_EQ(res.features.has_value(), r.features.has_value());
    if (r.features) {
      EXPECT_EQ(res.features->size(), *r.features);
    }
  }
  // The refused row's code and message appear in the log even though that call succeeded.
  EXPECT_TRUE(logFile.Contains("main engine package check status err code 500"));
  EXPECT_TRUE(logFile.Contains("main engine package check status: package expired"));
}

TEST_F(MainEngineTest, FailuresReturnNothing) {
  // A single field of the wrong type, such as "true" as a string for enabled, fails the whole
  // decode rather than skipping that field.
  json enabledAsText = Package(json::array({Feature("NFC", true, true)}));
  enabledAsText["data"]["features"][0]["enabled"] = "true";
  json featuresAsObject = Package(json::object());
  const struct {
    const char* name;
    Reply reply;
    const char* error;  // the start of the logged error
  } rows[] = {
      {"HTML page", Reply::Text("<html>502</html>", 502), "[json.exception.parse_error"},
      {"enabled as text", Reply::Json(enabledAsText),
       "json: cannot unmarshal string into field enabled of type bool"},
      {"features as object", Reply::Json(featuresAsObject),
       "json: cannot unmarshal object into field features of type array"},
      {"data as list", Reply::Json({{"data", json::array()}}),
       "json: cannot unmarshal array into field data of type object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake.On("GET", kPath, r.reply);
    const auto res = engine.MainEnginePackageCheck("G1");
    ASSERT_TRUE(res.err);
    // rfind(prefix, 0) returning 0 means the error text begins with the row's text.
    EXPECT_EQ(res.err.text().rfind(r.error, 0), 0u) << res.err.text();
    EXPECT_EQ(res.gateIDResp, "");
    EXPECT_EQ(res.pkg, "");
    EXPECT_FALSE(res.features);
    // The last CLIENT line carries the same error text that the call returned.
    EXPECT_EQ(Client().back(), "main engine package check failed: " + res.err.text());
  }

  // For a refused connection, the logged error names the method and the full URL.
  api::ApiMainEngine down("http://127.0.0.1:1", 5s);
  auto res = down.MainEnginePackageCheck("G1");
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(
      logFile.Contains("[ERROR] [CLIENT ]: main engine package check failed: Get "
                       "\"http://127.0.0.1:1/api/v1/main-engine/location-package/G1/manless\": "));

  const auto sent = fake.Requests().size();
  // A trailing newline makes the URL unparsable, so the check fails before sending and the fake's
  // request count stays the same.
  api::ApiMainEngine broken(fake.url() + "\n", 5s);
  res = broken.MainEnginePackageCheck("G1");
  ASSERT_TRUE(res.err);
  EXPECT_EQ(Client().back().rfind("main engine package check request failed: parse ", 0), 0u)
      << Client().back();
  EXPECT_EQ(fake.Requests().size(), sent) << "nothing is sent";
}

TEST_F(MainEngineTest, TheGateIdIsOnePathSegment) {
  // The space, slash and dots are percent-encoded, so the ID stays one path segment and "/../"
  // cannot climb the path.
  const auto res = engine.MainEnginePackageCheck("A B/../x");
  EXPECT_FALSE(res.err);
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/main-engine/location-package/A%20B%2F..%2Fx/manless");
}

TEST_F(MainEngineTest, ExchangesAreBoundedAndCanBeCancelled) {
  fake.On("GET", kPath, Reply::Hang());
  // A 100 ms limit ends the wait on a reply that never comes.
  api::ApiMainEngine quick(fake.url(), 100ms);
  EXPECT_TRUE(quick.MainEnginePackageCheck("G1").err) << "the time limit ends a silent peer";

  // The quick engine made the first request to the hanging path, so the canceller waits for the
  // second one and then cancels the engine blocked on it. The jthread joins at scope end.
  std::jthread canceller([&] {
    if (fake.WaitFor(kPath, 2)) engine.Cancel();
  });
  const auto res = engine.MainEnginePackageCheck("G1");
  ASSERT_TRUE(res.err);
  // Cancel ends the blocked call with an error whose text contains "request canceled".
  EXPECT_NE(res.err.text().find("request canceled"), std::string::npos) << res.err.text();
}

TEST(FeatureTest, IsEnabledOnlyWhenEnabledAndActive) {
  const struct {
    bool enabled, active, want;
  } rows[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.enabled << r.active);
    // IsEnabled is true only when both Enabled and FeatureActive are true.
    EXPECT_EQ((api::Feature{"PRINTER", "Printer", r.enabled, r.active}.IsEnabled()), r.want);
  }
}

}  // namespace
