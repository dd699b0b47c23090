/*
 * Checks the entry-side calls of api::ApiClient against a FakeBackend through the OpsTest fixture:
 * CheckLPR, GateIn, CancelGateIn and MemberLock. Each case registers a reply for a path and calls
 * Mark, so that Logged and Errors return only lines written after it. It then calls the client and
 * checks the error text, the decoded result and the exact order of log lines. In the expected
 * texts * stands for any run of characters. Tables of rows cover backend answers and transport
 * failures, and each row is tagged with SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include "backend/client.h"
#include "client_ops_fixture.h"

namespace {

using ops_test::ExpectError;
using ops_test::ExpectLines;
using ops_test::FakeBackend;
using ops_test::kRefusingUrl;
using ops_test::kUnbuildableUrl;
using ops_test::Reply;

using EntryTest = ops_test::OpsTest;

const char kDate[] = "2025-03-04 13:04:05.25";
// The form encoding of kDate: the space becomes + and each colon becomes %3A, so "13:04:05.25" is
// sent as "13%3A04%3A05.25".
const char kDateEncoded[] = "2025-03-04+13%3A04%3A05.25";

const nlohmann::json kImage = {
    {"license_plate", "lp.jpg"}, {"vehicle", "vh.jpg"}, {"face", "fc.jpg"}};
// How kImage prints inside a %v dump, with its keys sorted.
const char kImageMap[] = "map[face:fc.jpg license_plate:lp.jpg vehicle:vh.jpg]";

// ---------------------------------------------------------------------------------------------
// CheckLPR

const nlohmann::json kLprData = {{"transaction_id", "T1"}, {"plate_number", "B1234XY"},
                                 {"lpr_data", "L9"},       {"member_name", "Budi"},
                                 {"image", kImage},        {"lpr_detected", 1},
                                 {"is_member", 1},         {"is_membership", 0}};

// Packing every field into a tuple lets one EXPECT_EQ compare a whole result and print every field
// when it fails.
auto Values(const api::CheckLPRResult& r) {
  return std::tuple(r.trxId, r.plateNumber, r.lprData, r.lprDetected, r.isMember, r.isMembership,
                    r.nameMember, r.lpImage, r.vehicleImage, r.faceImage);
}

TEST_F(EntryTest, CheckLPRPostsTheFormToThePathOfTheGateType) {
  client->SetTrackingCode("12G1abc");
  // Only the path changes with the gate type. The tracking code set above stays in force for both
  // iterations.
  for (const auto& [type, path] :
       {std::pair{"in", "/api/v2/gate/in/check-lpr"}, {"out", "/api/v2/gate/out/check-lpr"}}) {
    SCOPED_TRACE(type);
    Mark();
    fake.On("POST", path, FakeBackend::Answer(200, kLprData));
    const auto r = client->CheckLPR("G1", type, "MOBIL", "", kDate);
    ExpectError(r.err, "");
    const auto req = Only(path);
    ExpectFormHeaders(req);
    // Form fields are sent in alphabetical order, and an empty plate number is still sent, as
    // "plate_number=".
    EXPECT_EQ(req.body, std::string("date=") + kDateEncoded +
                            "&gate_id=G1&plate_number=&source=MANLESS&tracking_code=12G1abc"
                            "&vehicle_type=MOBIL");
    // Because of Mark, Paths lists just this iteration's requests, so exactly one call was made.
    EXPECT_EQ(fake.Paths(), std::vector<std::string>{path});
  }
}

TEST_F(EntryTest, CheckLPRSuccessLogsEveryStep) {
  fake.On("POST", "/api/v2/gate/in/check-lpr", FakeBackend::Answer(200, kLprData));
  // No tracking code is set in this test, so the body carries an empty tracking_code.
  const auto r = client->CheckLPR("G1", "in", "MOBIL", "B1", kDate);
  ExpectError(r.err, "");
  EXPECT_EQ(Values(r), std::tuple("T1", "B1234XY", "L9", true, true, false, "Budi", "lp.jpg",
                                  "vh.jpg", "fc.jpg"));
  ExpectLines(Logged(),
              {"Check LPR gate id G1", "Check LPR in",
               std::string("check lpr body: date=") + kDateEncoded +
                   "&gate_id=G1&plate_number=B1&source=MANLESS&tracking_code=&vehicle_type=MOBIL",
               "Check LPR Status Code: 200", "Check LPR err code 200",
               std::string("Check LPR response: {200 1 success  map[image:") + kImageMap +
                   " is_member:1 is_membership:0 lpr_data:L9 lpr_detected:1 member_name:Budi "
                   "plate_number:B1234XY transaction_id:T1]}",
               "Check LPR success", "LPR check start: 20*", "LPR check finish: 20*",
               "check lpr latency: * ms"});
  EXPECT_TRUE(Errors().empty());
}

TEST_F(EntryTest, CheckLPRAnswers) {
  using T = decltype(Values(api::CheckLPRResult{}));
  const T none{"", "", "", false, false, false, "", "", "", ""};
  const T full{"T1", "B1234XY", "L9", true, true, false, "Budi", "lp.jpg", "vh.jpg", "fc.jpg"};
  // merge_patch replaces only the keys named in the patch and keeps the rest of kLprData.
  auto with = [](nlohmann::json patch) {
    nlohmann::json d = kLprData;
    d.merge_patch(patch);
    return d;
  };
  const struct {
    const char* name;
    Reply reply;
    T values;
    const char* error;
    std::vector<std::string> errors;  // error-level lines
  } rows[] = {
      {"refusal keeps every value", FakeBackend::Answer(111, kLprData), full, "111", {}},
      {"fractional flag counts as yes",
       FakeBackend::Answer(200, with({{"lpr_detected", 0.5}, {"is_membership", 2}})),
       {"T1", "B1234XY", "L9", true, true, true, "Budi", "lp.jpg", "vh.jpg", "fc.jpg"},
       "",
       {}},
      {"zero and negative flags are no",
       FakeBackend::Answer(200, with({{"lpr_detected", 0}, {"is_member", -1}})),
       {"T1", "B1234XY", "L9", false, false, false, "Budi", "lp.jpg", "vh.jpg", "fc.jpg"},
       "",
       {}},
      {"HTTP 500 with code 200 fails with the code",
       FakeBackend::Answer(200, kLprData, "success", 500),
       none,
       "200",
       {}},
      {"HTTP 404 with a refusal", FakeBackend::Answer(111, kLprData, "x", 404), none, "111", {}},
      {"no data object",
       FakeBackend::Answer(200, nullptr, "empty"),
       none,
       "200",
       {"Data is nillempty"}},
      {"empty data", FakeBackend::Answer(200, nlohmann::json::object()), none, "", {}},
      {"values of the wrong type count as absent",
       FakeBackend::Answer(200, {{"transaction_id", 7},
                                 {"plate_number", false},
                                 {"lpr_data", nlohmann::json::array()},
                                 {"member_name", 1},
                                 {"image", "lp.jpg"},
                                 {"lpr_detected", "1"},
                                 {"is_member", true}}),
       none,
       "",
       {}},
      {"image texts of the wrong type or null",
       FakeBackend::Answer(200, with({{"image", {{"license_plate", 1}, {"face", nullptr}}}})),
       {"T1", "B1234XY", "L9", true, true, false, "Budi", "", "vh.jpg", ""},
       "",
       {}},
      {"answer keys in any letter case",
       Reply::Json({{"CODE", 111}, {"Message", "m"}, {"DATA", kLprData}}),
       full,
       "111",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Mark();
    fake.On("POST", "/api/v2/gate/out/check-lpr", row.reply);
    const auto r = client->CheckLPR("G1", "out", "MOBIL", "", kDate);
    ExpectError(r.err, row.error);
    EXPECT_EQ(Values(r), row.values);
    ExpectLines(Errors(), row.errors);
  }
}

TEST_F(EntryTest, CheckLPRLogsWhatIsMissing) {
  fake.On("POST", "/api/v2/gate/in/check-lpr", FakeBackend::Answer(612, {{"lpr_data", "L"}}));
  const auto r = client->CheckLPR("G1", "in", "MOBIL", "", kDate);
  ExpectError(r.err, "612");
  // Each missing key is logged on a line of its own. A missing member_name logs "transaction non
  // member", and the call still logs "Check LPR success" while returning the code 612 as its
  // error.
  ExpectLines(Logged(),
              {"Check LPR gate id G1", "Check LPR in", "check lpr body: *",
               "Check LPR Status Code: 200", "Check LPR err code 612",
               "Check LPR response: {612 1 success  map[lpr_data:L]}", "Data[transaction] is null",
               "Data[plate_number] is null", "transaction non member", "Check LPR success",
               "LPR check start: *", "LPR check finish: *", "check lpr latency: * ms"});
}

// Every failure leaves the result at its defaults. The logged line's prefix tells the stages
// apart: "failed" for building the URL, "failed1" for sending, "failed2" for reading the answer.
TEST_F(EntryTest, CheckLPRFailures) {
  const std::vector<std::string> head = {"Check LPR gate id G1", "Check LPR *",
                                         "check lpr body: *"};
  auto lines = [&](std::vector<std::string> tail) {
    auto all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const struct {
    const char* name;
    std::string base;
    const char* gateType;
    Reply reply;
    const char* error;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
  } rows[] = {
      {"unbuildable URL",
       kUnbuildableUrl,
       "in",
       FakeBackend::Answer(200),
       "parse *: invalid control character in URL",
       lines({"Check LPR failed parse *: invalid control character in URL"}),
       {"Check LPR failed parse *"}},
      {"refused connection",
       kRefusingUrl,
       "in",
       FakeBackend::Answer(200),
       "Post \"http://127.0.0.1:1/api/v2/gate/in/check-lpr\": *",
       lines({"Check LPR failed1 Post \"http://127.0.0.1:1/api/v2/gate/in/check-lpr\": *"}),
       {"Check LPR failed1 *"}},
      {"unknown gate type has no address",
       "",
       "both",
       FakeBackend::Answer(200),
       "Post \"\": unsupported protocol scheme \"\"",
       lines({"Check LPR failed1 Post \"\": unsupported protocol scheme \"\""}),
       {"Check LPR failed1 *"}},
      // An unreadable answer is logged at info level only.
      {"HTML answer",
       "",
       "in",
       Reply::Text("<html>busy</html>", 502),
       "*parse error*",
       lines({"Check LPR failed2 *parse error*"}),
       {}},
      {"code of the wrong type",
       "",
       "in",
       Reply::Json({{"code", "200"}, {"data", kLprData}}),
       "json: cannot unmarshal string into field code of type int",
       lines({"Check LPR failed2 json: cannot unmarshal string into field code of type int"}),
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The base URL is set on every row, because an earlier row may have pointed the client at a
    // broken address.
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    fake.On("POST", "/api/v2/gate/in/check-lpr", row.reply);
    Mark();
    const auto r = client->CheckLPR("G1", row.gateType, "MOBIL", "", kDate);
    ExpectError(r.err, row.error);
    EXPECT_EQ(Values(r), Values(api::CheckLPRResult{}));
    ExpectLines(Logged(), row.lines);
    ExpectLines(Errors(), row.errors);
  }
}

// ---------------------------------------------------------------------------------------------
// GateIn

const nlohmann::json kGateInData = {{"ticket_id", "TK1"},
                                    {"plate_number", "B1234XY"},
                                    {"card_balance_status", 0},
                                    {"member_name", "Budi"},
                                    {"image", kImage}};

auto Values(const api::GateInResult& r) {
  return std::tuple(r.ticketId, r.plateNumber, r.lpImage, r.vhImage, r.fcImage, r.cardBalStatus,
                    r.nameMember);
}

api::GateInResult CallGateIn(api::ApiClient& client) {
  // The credential "6032 98" goes out in the ticket_id field, encoded as "6032+98".
  return client.GateIn("G1", "paymentcard", "6032 98", "MOBIL", "L9", "T1", "B1234XY", kDate);
}

TEST_F(EntryTest, GateInPostsTheCredentialAndTheTrackingCode) {
  for (const char* code : {"", "12G1abc"}) {
    SCOPED_TRACE(code);
    client->SetTrackingCode(code);
    Mark();
    // The fake's default answer has no ticket_id, so the call fails with the code "200". Only the
    // request it sent matters here.
    ExpectError(CallGateIn(*client).err, "200");  // the default answer has no ticket
    const auto req = Only("/api/v2/gate/in");
    ExpectFormHeaders(req);
    EXPECT_EQ(req.body, std::string("credentials_type=paymentcard&date=") + kDateEncoded +
                            "&gate_id=G1&lpr_data=L9&plate_number=B1234XY&source=MANLESS"
                            "&ticket_id=6032+98&tracking_code=" +
                            code + "&transaction_id=T1&vehicle_type=MOBIL");
  }
}

TEST_F(EntryTest, GateInSuccessLogsEveryStep) {
  fake.On("POST", "/api/v2/gate/in", FakeBackend::Answer(200, kGateInData));
  const auto r = CallGateIn(*client);
  ExpectError(r.err, "");
  // card_balance_status 0 decodes as false.
  EXPECT_EQ(Values(r), std::tuple("TK1", "B1234XY", "lp.jpg", "vh.jpg", "fc.jpg", false, "Budi"));
  // The image map is logged on a line of its own after the latency line and before "Gate in
  // success".
  ExpectLines(Logged(), {"gate in body: credentials_type=paymentcard&date=*",
                         "Gate In Status Code: 200", "Gate In err code 200",
                         std::string("Gate In response: {200 1 success  map[card_balance_status:0 "
                                     "image:") +
                             kImageMap + " member_name:Budi plate_number:B1234XY ticket_id:TK1]}",
                         "gate in start: 20*", "gate in finish: 20*", "gate in latency: * ms",
                         kImageMap, "Gate in success"});
  EXPECT_TRUE(Errors().empty());
}

TEST_F(EntryTest, GateInAnswers) {
  using T = decltype(Values(api::GateInResult{}));
  const T none{"", "", "", "", "", false, ""};
  auto without = [](std::initializer_list<const char*> keys) {
    nlohmann::json d = kGateInData;
    for (const char* k : keys)
      d.erase(k);
    return d;
  };
  const std::vector<std::string> head = {
      "gate in body: *",  "Gate In Status Code: *", "Gate In err code *",   "Gate In response: *",
      "gate in start: *", "gate in finish: *",      "gate in latency: * ms"};
  auto lines = [&](std::vector<std::string> tail) {
    auto all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const struct {
    const char* name;
    Reply reply;
    T values;
    const char* error;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
  } rows[] = {
      {"refusal keeps every value",
       FakeBackend::Answer(411, kGateInData),
       {"TK1", "B1234XY", "lp.jpg", "vh.jpg", "fc.jpg", false, "Budi"},
       "411",
       lines({kImageMap}),
       {}},
      {"no card balance status counts as enough",
       FakeBackend::Answer(200, without({"card_balance_status", "member_name"})),
       {"TK1", "B1234XY", "lp.jpg", "vh.jpg", "fc.jpg", true, ""},
       "",
       lines({"transaction non member", kImageMap, "Gate in success"}),
       {}},
      {"no image",
       FakeBackend::Answer(200, without({"image"})),
       {"TK1", "B1234XY", "", "", "", false, ""},
       "there is no lpr data",
       lines({"Gate in failed : there is no lpr data"}),
       {"Gate in failed : there is no lpr data"}},
      {"no plate number",
       FakeBackend::Answer(200, without({"plate_number", "image"})),
       {"TK1", "", "", "", "", false, ""},
       "there is no plate number",
       lines({"Gate in failed : there is no plate number"}),
       {"Gate in failed : there is no plate number"}},
      {"no ticket id",
       FakeBackend::Answer(200, without({"ticket_id"})),
       none,
       "200",
       lines({"Gate in failed : there is no ticket id"}),
       {"Gate in failed : there is no ticket id"}},
      {"no data object",
       FakeBackend::Answer(200, nullptr),
       none,
       "200",
       lines({"Gate in failed : there is no ticket id"}),
       {"Gate in failed : there is no ticket id"}},
      {"ticket id of the wrong type",
       FakeBackend::Answer(200, {{"ticket_id", 12}}),
       none,
       "200",
       lines({"Gate in failed : there is no ticket id"}),
       {"Gate in failed : there is no ticket id"}},
      {"HTTP 404 with code 200",
       FakeBackend::Answer(200, kGateInData, "success", 404),
       none,
       "200",
       head,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.On("POST", "/api/v2/gate/in", row.reply);
    Mark();
    const auto r = CallGateIn(*client);
    ExpectError(r.err, row.error);
    EXPECT_EQ(Values(r), row.values);
    ExpectLines(Logged(), row.lines);
    ExpectLines(Errors(), row.errors);
  }
}

// Here the same failure line has to appear both in the log and among the error-level lines.
TEST_F(EntryTest, GateInFailures) {
  const struct {
    const char* name;
    std::string base;
    Reply reply;
    const char* error;
    const char* line;
  } rows[] = {
      {"unbuildable URL", kUnbuildableUrl, FakeBackend::Answer(200), "parse *", "Gate in failed 1"},
      {"refused connection", kRefusingUrl, FakeBackend::Answer(200),
       "Post \"http://127.0.0.1:1/api/v2/gate/in\": *",
       "Gate in failed 1 : Post \"http://127.0.0.1:1/api/v2/gate/in\": *"},
      {"HTML answer", "", Reply::Text("<html></html>"), "*parse error*",
       "Gate in failed 2: *parse error*"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    fake.On("POST", "/api/v2/gate/in", row.reply);
    Mark();
    const auto r = CallGateIn(*client);
    ExpectError(r.err, row.error);
    EXPECT_EQ(Values(r), Values(api::GateInResult{}));
    ExpectLines(Logged(), {"gate in body: *", row.line});
    ExpectLines(Errors(), {row.line});
  }
}

// ---------------------------------------------------------------------------------------------
// CancelGateIn and MemberLock: success or a code, nothing else comes back.

struct OutcomeRow {
  const char* name;
  // Because an empty base means the fake, the request body check in the loops runs only for those
  // rows.
  std::string base;  // empty: the fake
  Reply reply;
  const char* error;
  std::vector<std::string> lines;
  std::vector<std::string> errors;
};

TEST_F(EntryTest, CancelGateIn) {
  const std::vector<std::string> answered = {
      "cancel gate in body: gate_id=G1&source=MANLESS&transaction_id=T1",
      "cancel gate in Status Code: *",
      "cancel gate in err code *",
      "cancel gate in response: *",
      "cancel gate in rate start: 20*",
      "cancel gate in finish: 20*",
      "cancel gate in latency: * ms"};
  auto lines = [&](std::vector<std::string> tail) {
    auto all = answered;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // For this call the HTTP status is not checked: a 500 with code 200 still succeeds. A null data
  // object fails with "data is nil".
  const OutcomeRow rows[] = {
      {"success",
       "",
       FakeBackend::Answer(200, {{"id", 5}}),
       "",
       {"cancel gate in body: gate_id=G1&source=MANLESS&transaction_id=T1",
        "cancel gate in Status Code: 200", "cancel gate in err code 200",
        "cancel gate in response: {200 1 success  map[id:5]}", "cancel gate in rate start: 20*",
        "cancel gate in finish: 20*", "cancel gate in latency: * ms", "cancel gate in success"},
       {}},
      {"HTTP status is not looked at",
       "",
       FakeBackend::Answer(200, {{"id", 5}}, "ok", 500),
       "",
       lines({"cancel gate in success"}),
       {}},
      {"refusal", "", FakeBackend::Answer(404, {{"id", 5}}), "404", answered, {}},
      {"data null",
       "",
       FakeBackend::Answer(200, nullptr),
       "data is nil",
       lines({"Data is nil"}),
       {"Data is nil"}},
      {"unbuildable URL",
       kUnbuildableUrl,
       FakeBackend::Answer(200),
       "parse *",
       {"cancel gate in body: *", "cancel gate in failed, parse *"},
       {"cancel gate in failed, parse *"}},
      {"refused connection",
       kRefusingUrl,
       FakeBackend::Answer(200),
       "Post *",
       {"cancel gate in body: *", "cancel gate in failed 2, Post *"},
       {"cancel gate in failed 2, Post *"}},
      {"HTML answer",
       "",
       Reply::Text("<html></html>"),
       "*parse error*",
       {"cancel gate in body: *", "cancel gate in failed 2, *parse error*"},
       {"cancel gate in failed 2, *"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    fake.On("POST", "/api/v2/gate/delete-transaction", row.reply);
    Mark();
    ExpectError(client->CancelGateIn("T1", "G1"), row.error);
    ExpectLines(Logged(), row.lines);
    ExpectLines(Errors(), row.errors);
    // Rows with a broken base URL never reach the fake, so the request is checked only when the
    // fake was used.
    if (row.base.empty()) {
      const auto req = Only("/api/v2/gate/delete-transaction");
      ExpectFormHeaders(req);
      EXPECT_EQ(req.body, "gate_id=G1&source=MANLESS&transaction_id=T1");
    }
  }
}

// Unlike CancelGateIn, a null data object is a success here, and no request body is logged. With
// an unbuildable URL the parse error is the only line logged.
TEST_F(EntryTest, MemberLock) {
  const std::vector<std::string> answered = {
      "Member Lock Status Code: *",      "Member Lock err code *",
      "Member Lock response: *",         "member lock trigger start: 20*",
      "member lock trigger finish: 20*", "member lock trigger latency: * ms"};
  auto lines = [&](std::vector<std::string> tail) {
    auto all = answered;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const OutcomeRow rows[] = {
      {"success",
       "",
       FakeBackend::Answer(200, nullptr),
       "",
       {"Member Lock Status Code: 200", "Member Lock err code 200",
        "Member Lock response: {200 1 success  map[]}", "member lock trigger start: 20*",
        "member lock trigger finish: 20*", "member lock trigger latency: * ms",
        "Member lock trigger success"},
       {}},
      {"HTTP status is not looked at",
       "",
       FakeBackend::Answer(200, nullptr, "ok", 502),
       "",
       lines({"Member lock trigger success"}),
       {}},
      {"refusal", "", FakeBackend::Answer(500), "500", answered, {}},
      {"unbuildable URL",
       kUnbuildableUrl,
       FakeBackend::Answer(200),
       "parse *",
       {"parse *"},
       {"parse *"}},
      {"refused connection",
       kRefusingUrl,
       FakeBackend::Answer(200),
       "Post *",
       {"Member lock failed 2, Post *"},
       {"Member lock failed 2, Post *"}},
      {"HTML answer",
       "",
       Reply::Text("<html></html>"),
       "*parse error*",
       {"Member lock failed 2, *parse error*"},
       {"Member lock failed 2, *"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    fake.On("POST", "/api/v2/trigger-member-notification", row.reply);
    Mark();
    ExpectError(client->MemberLock("T1", kDate), row.error);
    ExpectLines(Logged(), row.lines);
    ExpectLines(Errors(), row.errors);
    if (row.base.empty()) {
      const auto req = Only("/api/v2/trigger-member-notification");
      ExpectFormHeaders(req);
      // The date is encoded the same way as in kDateEncoded, and the fields are sent in
      // alphabetical order.
      EXPECT_EQ(req.body,
                std::string("date=") + kDateEncoded + "&source=MANLESS&transaction_id=T1");
    }
  }
}

}  // namespace
