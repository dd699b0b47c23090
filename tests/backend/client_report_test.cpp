/*
 * Checks the client's report calls (AskHelp, LifeCycleTracking, GateResponse and SendLog) against
 * a fake backend. For each call, one test pins the exact form or JSON body and the headers sent.
 * Table tests pin the returned error text and the "CLIENT" log lines for answers, refusals and
 * transport failures. In each table loop, a row first points the client at its own base URL and
 * installs the fake's reply, then calls Mark(), so Logged(), Errors() and Only() see only that
 * row's output. SendLog goes to a second fake standing for the bridge, and its tests expect
 * nothing in the CLIENT log.
 */
#include <gtest/gtest.h>

#include "backend/client.h"
#include "client_ops_fixture.h"

namespace {

using ops_test::ExpectError;
using ops_test::ExpectLines;
using ops_test::FakeBackend;
using ops_test::Glob;
using ops_test::kRefusingUrl;
using ops_test::kUnbuildableUrl;
using ops_test::Reply;

using ReportTest = ops_test::OpsTest;

// The "date" a report stamps itself: the time now in the layout of GetTimeStr.
void ExpectNowStamp(const testing_support::RecordedRequest& req) {
  // The exact value follows the clock at call time, so only its form is checked: it must parse
  // back through ParseTimeText and begin with "20".
  const std::string date = req.Form("date");
  EXPECT_TRUE(api::ParseTimeText(date).has_value()) << date;
  EXPECT_EQ(date.substr(0, 2), "20");
}

// ---------------------------------------------------------------------------------------------
// AskHelp

TEST_F(ReportTest, AskHelpSendsTheTypeTwiceAndOnlyTheTextsItHas) {
  client->SetTrackingCode("12G1abc");  // help requests carry none
  // Each body lists its fields in sorted key order, and type appears twice. An empty title or
  // message is left out of the form rather than sent empty. The date argument is sent as given and
  // URL-encoded, with "+" for the space and %3A for each colon.
  const struct {
    const char* name;
    const char* title;
    const char* message;
    std::string body;
  } rows[] = {
      {"title and message", "Printer tidak terhubung pada Gate 1 Mall", "Segera lakukan pengecekan",
       "date=2025-03-04+13%3A04%3A05.5&gate_id=G1&lpr_data=B1"
       "&message=Segera+lakukan+pengecekan&source=MANLESS&ticket_id=TK1"
       "&title=Printer+tidak+terhubung+pada+Gate+1+Mall&transaction_id=T1"
       "&type=emergency_printer&type=emergency_printer"},
      {"neither", "", "",
       "date=2025-03-04+13%3A04%3A05.5&gate_id=G1&lpr_data=B1&source=MANLESS&ticket_id=TK1"
       "&transaction_id=T1&type=emergency_printer&type=emergency_printer"},
      {"message only", "", "m",
       "date=2025-03-04+13%3A04%3A05.5&gate_id=G1&lpr_data=B1&message=m&source=MANLESS"
       "&ticket_id=TK1&transaction_id=T1&type=emergency_printer&type=emergency_printer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Marking per row keeps Only() to this row's single request and makes Logged().front() this
    // row's first line.
    Mark();
    ExpectError(client->AskHelp("G1", "emergency_printer", row.title, row.message, "B1", "TK1",
                                "T1", "2025-03-04 13:04:05.5"),
                "");
    const auto req = Only("/api/v2/gate/ask-help");
    ExpectFormHeaders(req);
    EXPECT_EQ(req.body, row.body);
    // The first CLIENT line of the call is the form body, logged exactly as it was sent.
    EXPECT_EQ(Logged().front(), "ask help body: " + row.body);
  }
}

TEST_F(ReportTest, AskHelpAnswers) {
  // These seven lines are written whenever an answer arrives and decodes, whatever code it
  // carries. On success, "Ask help success" follows them. On a refusal (a code other than 200),
  // the code is returned as the error and nothing more is logged, not even at error level.
  const std::vector<std::string> answered = {"ask help body: *",      "Ask Help Status Code: *",
                                             "Ask Help err code *",   "Ask Help response: *",
                                             "ask help start: 20*",   "ask help finish: 20*",
                                             "ask help latency: * ms"};
  // Builds a row's expected lines as the seven answer lines followed by `tail`.
  auto lines = [&](std::vector<std::string> tail) {
    auto all = answered;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The "HTTP status is not looked at" row expects success although the reply's HTTP status is
  // 500, so only the code inside the JSON decides. Failures are numbered 1 for a URL that cannot
  // be built, 2 for a request that could not be sent and 3 for an answer that is not JSON. Only
  // those failures reach Errors().
  const struct {
    const char* name;
    std::string base;
    Reply reply;
    const char* error;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
  } rows[] = {
      {"success",
       "",
       Reply::Json({{"code", 200}, {"status", 1}, {"message", "sent"}, {"token", "t"}}),
       "",
       {"ask help body: *", "Ask Help Status Code: 200", "Ask Help err code 200",
        "Ask Help response: {200 1 sent t}", "ask help start: 20*", "ask help finish: 20*",
        "ask help latency: * ms", "Ask help success"},
       {}},
      {"HTTP status is not looked at",
       "",
       FakeBackend::Answer(200, nullptr, "ok", 500),
       "",
       lines({"Ask help success"}),
       {}},
      {"refusal on HTTP 200", "", FakeBackend::Answer(500), "500", answered, {}},
      {"answer keys in any letter case",
       "",
       Reply::Json({{"Code", 403}, {"MESSAGE", "no"}}),
       "403",
       answered,
       {}},
      {"unbuildable URL",
       kUnbuildableUrl,
       FakeBackend::Answer(200),
       "parse *",
       {"ask help body: *", "Ask help failed 1, parse *"},
       {"Ask help failed 1, parse *"}},
      {"refused connection",
       kRefusingUrl,
       FakeBackend::Answer(200),
       "Post \"http://127.0.0.1:1/api/v2/gate/ask-help\": *",
       {"ask help body: *", "Ask help failed 2, Post *"},
       {"Ask help failed 2, Post *"}},
      {"HTML answer",
       "",
       Reply::Text("<html></html>"),
       "*parse error*",
       {"ask help body: *", "Ask help failed 3, *parse error*"},
       {"Ask help failed 3, *"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty base means the fake. Because the URL stays set after each row, every row must set
    // it again, or a row after a refusing address would inherit it.
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    fake.On("POST", "/api/v2/gate/ask-help", row.reply);
    Mark();
    // An empty error pattern means success. Otherwise the error text must match the row's pattern,
    // for example "403" when the answer carries {"Code": 403}.
    ExpectError(client->AskHelp("G1", "help", "", "", "", "", "", "2025-03-04 13:04:05"),
                row.error);
    // Both the full sequence and the error-level subset are compared in count as well as pattern,
    // so one extra line fails the row.
    ExpectLines(Logged(), row.lines);
    ExpectLines(Errors(), row.errors);
  }
}

// ---------------------------------------------------------------------------------------------
// LifeCycleTracking

TEST_F(ReportTest, LifeCycleTrackingSendsTheStepWithTheTimeNow) {
  client->SetTrackingCode("other");  // the step's own code is sent, not the client's
  ExpectError(client->LifeCycleTracking("", "G1", "12G1abc", "3", ""), "");
  const auto req = Only("/api/v2/gate/log/tracking");
  ExpectFormHeaders(req);
  // Unlike AskHelp, empty fields are sent with empty values (description= and tracking_id=). The
  // date is a fresh stamp, hence the '*'.
  EXPECT_TRUE(Glob(
      "date=20*&description=&gate_id=G1&order=3&source=MANLESS&tracking_code=12G1abc&tracking_id=",
      req.body))
      << req.body;
  ExpectNowStamp(req);
}

TEST_F(ReportTest, LifeCycleTrackingAnswers) {
  // An answer here logs only these three lines: there is no start, finish or latency line as
  // AskHelp writes.
  const std::vector<std::string> answered = {"Life Cycle Tracking Status Code: *",
                                             "Life Cycle Tracking err code *",
                                             "Life Cycle Tracking response: *"};
  auto lines = [&](std::vector<std::string> tail) {
    auto all = answered;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The failure rows pin the exact message text of each case: "failed" for an unbuildable URL, and
  // "failed 2" for both a refused connection and an undecodable answer, each written once at error
  // level.
  const struct {
    const char* name;
    std::string base;
    Reply reply;
    const char* error;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
  } rows[] = {
      {"success",
       "",
       FakeBackend::Answer(200, {{"x", 1}}, "tracked"),
       "",
       {"Life Cycle Tracking Status Code: 200", "Life Cycle Tracking err code 200",
        "Life Cycle Tracking response: {200 1 tracked}", "Life Cycle Tracking success"},
       {}},
      {"HTTP status is not looked at",
       "",
       FakeBackend::Answer(200, nullptr, "ok", 500),
       "",
       lines({"Life Cycle Tracking success"}),
       {}},
      {"refusal", "", FakeBackend::Answer(422), "422", answered, {}},
      {"unbuildable URL",
       kUnbuildableUrl,
       FakeBackend::Answer(200),
       "parse *",
       {"Life Cycle Tracking failed, parse *"},
       {"Life Cycle Tracking failed, parse *"}},
      {"refused connection",
       kRefusingUrl,
       FakeBackend::Answer(200),
       "Post *",
       {"Life Cycle Trackingfailed 2, Post *"},
       {"Life Cycle Trackingfailed 2, Post *"}},
      {"HTML answer",
       "",
       Reply::Text("<html></html>"),
       "*parse error*",
       {"Life Cycle Tracking failed 2, *parse error*"},
       {"Life Cycle Tracking failed 2, *"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    fake.On("POST", "/api/v2/gate/log/tracking", row.reply);
    Mark();
    // The description carries free text with commas and colons. These rows check only how the
    // answer is handled, not the body.
    ExpectError(client->LifeCycleTracking("", "G1", "12G1abc", "5", "duration: 1s, anomaly: false"),
                row.error);
    ExpectLines(Logged(), row.lines);
    ExpectLines(Errors(), row.errors);
  }
}

// ---------------------------------------------------------------------------------------------
// GateResponse

TEST_F(ReportTest, GateResponsePostsToThePathOfTheGateType) {
  // The gate type picks the path: "in" or "out" is placed inside /api/v2/gate/<type>/response.
  for (const auto& [type, path] :
       {std::pair{"in", "/api/v2/gate/in/response"}, {"out", "/api/v2/gate/out/response"}}) {
    SCOPED_TRACE(type);
    Mark();
    ExpectError(client->GateResponse(type, "T1"), "");
    const auto req = Only(path);
    ExpectFormHeaders(req);
    // The body is just date, id and source, with source MANLESS as in the other forms.
    EXPECT_TRUE(Glob("date=20*&id=T1&source=MANLESS", req.body)) << req.body;
    ExpectNowStamp(req);
    // The fake holding only this path since Mark() shows the call made no other request.
    EXPECT_EQ(fake.Paths(), std::vector<std::string>{path});
  }
}

TEST_F(ReportTest, GateResponseAnswers) {
  const std::vector<std::string> answered = {
      "Gate Response Status Code: *", "Gate Response err code *", "Gate Response response: *"};
  // The success row shows the two codes logged separately. "Status Code" is the HTTP status 201,
  // while "err code" is the 200 inside the answer, and only that inner code decides success.
  const struct {
    const char* name;
    std::string base;
    Reply reply;
    const char* error;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
  } rows[] = {
      {"success",
       "",
       FakeBackend::Answer(200, nullptr, "ok", 201),
       "",
       {"Gate Response Status Code: 201", "Gate Response err code 200",
        "Gate Response response: {200 1 ok}", "Gate Response success"},
       {}},
      {"refusal", "", FakeBackend::Answer(404), "404", answered, {}},
      {"unbuildable URL",
       kUnbuildableUrl,
       FakeBackend::Answer(200),
       "parse *",
       {"Gate Response failed, parse *"},
       {"Gate Response failed, parse *"}},
      {"refused connection",
       kRefusingUrl,
       FakeBackend::Answer(200),
       "Post \"http://127.0.0.1:1/api/v2/gate/out/response\": *",
       {"Gate Response failed 2, Post *"},
       {"Gate Response failed 2, Post *"}},
      {"HTML answer",
       "",
       Reply::Text("<html></html>"),
       "*parse error*",
       {"Gate In Response failed 2, *parse error*"},
       {"Gate In Response failed 2, *"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    // Only the out path is served, so every row calls GateResponse with "out".
    fake.On("POST", "/api/v2/gate/out/response", row.reply);
    Mark();
    ExpectError(client->GateResponse("out", "T1"), row.error);
    ExpectLines(Logged(), row.lines);
    ExpectLines(Errors(), row.errors);
  }
}

// ---------------------------------------------------------------------------------------------
// SendLog

TEST_F(ReportTest, SendLogPostsJsonToTheBridge) {
  // The bridge is a second fake. SetBrideBaseUrl points SendLog at it, while the backend fake
  // should receive nothing.
  FakeBackend bridge;
  client->SetBrideBaseUrl(bridge.url());
  const std::vector<nlohmann::json> records = {
      {{"tag", "INDICATOR"}, {"timestamp", "2025-03-04 13:04:05"}, {"message", "{\"a\":1}"}}};
  ExpectError(client->SendLog("G1", records), "");
  const auto sent = bridge.Requests("/api/gate_log");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The body wraps the records as {"gate", "data"}, with each record's keys in sorted order. The
  // message string stays escaped as text rather than being parsed as JSON.
  EXPECT_EQ(sent[0].body, R"({"gate":"G1","data":[{"message":"{\"a\":1}","tag":"INDICATOR",)"
                          R"("timestamp":"2025-03-04 13:04:05"}]})");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // SendLog sends JSON instead of a form, but carries the same bearer token from login.
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer test-token");
  EXPECT_TRUE(fake.Requests().empty()) << "nothing goes to the backend";
  EXPECT_TRUE(Logged().empty());
}

TEST_F(ReportTest, SendLogErrors) {
  FakeBackend bridge;
  // Errors are prefixed by the stage that failed: creating, sending or decoding. A decodable
  // answer is a success whatever its status value or HTTP status, but a status that is not a
  // boolean fails decoding. In bridgeUrl, "-" selects the bridge fake, while "" leaves the address
  // empty so the POST goes to the bare path.
  const struct {
    const char* name;
    std::string bridgeUrl;  // "-": the bridge fake
    Reply reply;
    const char* error;
  } rows[] = {
      {"answer values are not acted on", "-", Reply::Json({{"status", false}}, 500), ""},
      {"keys in any letter case", "-", Reply::Json({{"STATUS", true}, {"Message", "ok"}}), ""},
      {"HTML answer", "-", Reply::Text("<html></html>", 502),
       "error decoding response JSON: *parse error*"},
      {"status of the wrong type", "-", Reply::Json({{"status", 1}}),
       "error decoding response JSON: json: cannot unmarshal number into field status of type "
       "bool"},
      {"no bridge address", "", Reply::Json({{"status", true}}),
       "error sending request: Post \"/api/gate_log\": *"},
      {"refused connection", kRefusingUrl, Reply::Json({{"status", true}}),
       "error sending request: Post \"http://127.0.0.1:1/api/gate_log\": *"},
      {"unbuildable URL", kUnbuildableUrl, Reply::Json({{"status", true}}),
       "error creating request: parse *: invalid control character in URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client->SetBrideBaseUrl(row.bridgeUrl == "-" ? bridge.url() : row.bridgeUrl);
    bridge.On("POST", "/api/gate_log", row.reply);
    Mark();
    ExpectError(client->SendLog("G1", {nlohmann::json{{"tag", "RESOURCES"}}}), row.error);
    // No outcome, failures included, is logged under CLIENT.
    EXPECT_TRUE(Logged().empty());
  }
}

TEST_F(ReportTest, SendLogReplacesBytesThatAreNotText) {
  FakeBackend bridge;
  client->SetBrideBaseUrl(bridge.url());
  // Byte 0xff is not valid UTF-8. The JSON sent carries U+FFFD in its place (bytes EF BF BD)
  // instead of the call failing.
  ExpectError(client->SendLog("G1", {nlohmann::json{{"message", std::string("temp \xff")}}}), "");
  const auto sent = bridge.Requests("/api/gate_log");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{\"gate\":\"G1\",\"data\":[{\"message\":\"temp \xef\xbf\xbd\"}]}");
}

}  // namespace
