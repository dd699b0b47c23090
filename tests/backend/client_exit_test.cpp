/*
 * Tests the exit-side calls of api::ApiClient: the parking-rate check, gate out, QRIS generation
 * and the Xendit status check. Each runs against the fixture's FakeBackend. Most tests are tables
 * of rows. Each row points the client at a base URL, registers a canned reply for one POST path,
 * calls Mark() and then the client method. It then checks the returned error and values, the form
 * body that reached the fake (through Only()), and the lines written to the normal and error logs
 * (Logged(), Errors()). Rows share the fixture's client, so any setting a row depends on, such as
 * the base URL, is set again in every row.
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

using ExitTest = ops_test::OpsTest;

// The date passed to every call, and the same text as it must appear form-encoded in request
// bodies: the space becomes '+' and each ':' becomes %3A.
const char kDate[] = "2025-03-04 13:04:05";
const char kDateEncoded[] = "2025-03-04+13%3A04%3A05";

// Nested image object of the rate answer; its three names end up in lpImage, vehicleImage and
// faceImage.
const nlohmann::json kImage = {
    {"license_plate", "lp.jpg"}, {"vehicle", "vh.jpg"}, {"face", "fc.jpg"}};

// ---------------------------------------------------------------------------------------------
// CheckParkingRates

const nlohmann::json kRateData = {{"in_date", "2025-01-02 03:04:05.5"},
                                  {"out_date", "2025-01-02 05:00:00"},
                                  {"parking_rate", "7500.9"},
                                  {"amount_fine", "2000"},
                                  {"ewallet_balance", "1500.0"},
                                  {"qris_value", "QR1"},
                                  {"transaction_id", "T1"},
                                  {"plate_number", "B1"},
                                  {"image", kImage},
                                  {"ewallet_name", "GoPay"},
                                  {"member_name", "Budi"}};

// Renders the zero time as the word "zero", so that unread times can sit in the expected tuples
// next to real ones.
std::string TimeText(api::Time t) {
  return api::IsZero(t) ? "zero" : api::FormatTimeText(t, true);
}

// Flattens a result into one tuple, so a single EXPECT_EQ compares every field and prints them all
// on a mismatch. Slots 3, 4 and 5 are the parking rate, fine and e-wallet balance, which the table
// test below overwrites by index.
auto Values(const api::ParkingRateResult& r) {
  return std::tuple(r.lp, TimeText(r.ti), TimeText(r.to), r.pr, r.fine, r.eWalletBalance, r.qris,
                    r.trxId, r.lpImage, r.vehicleImage, r.faceImage, r.eWalletType, r.nameMember);
}
using RateValues = decltype(Values(api::ParkingRateResult{}));
// Every field empty or zero: the expected result when the answer has no data or the call fails
// before an answer.
const RateValues kNoRate{"", "zero", "zero", 0, 0, 0, "", "", "", "", "", "", ""};
// What kRateData decodes to; the amount texts are cut to whole numbers, e.g. "7500.9" gives 7500
// and "1500.0" gives 1500.
const RateValues kFullRate{"B1",
                           "2025-01-02 03:04:05.5",
                           "2025-01-02 05:00:00",
                           7500,
                           2000,
                           1500,
                           "QR1",
                           "T1",
                           "lp.jpg",
                           "vh.jpg",
                           "fc.jpg",
                           "GoPay",
                           "Budi"};

// Fixes every argument but the card balance. The default 0 is sent as an empty card_balance field,
// as the next test shows.
api::ParkingRateResult CallRates(api::ApiClient& client, std::int64_t cardBal = 0) {
  return client.CheckParkingRates("G1", "6032984", cardBal, "B1", "L9", kDate);
}

// A balance of 0 is sent as an empty card_balance, while any other value, including the negative
// -5, is sent as its decimal text. The body keys come out in alphabetical order.
TEST_F(ExitTest, CheckParkingRatesSendsTheBalanceOnlyWhenKnown) {
  client->SetTrackingCode("12G1abc");
  for (const auto& [balance, field] :
       {std::pair<std::int64_t, const char*>{0, ""}, {15000, "15000"}, {-5, "-5"}}) {
    SCOPED_TRACE(balance);
    Mark();
    ExpectError(CallRates(*client, balance).err, "");
    // No reply is registered here, so only the request that was sent and the empty error are
    // checked.
    const auto req = Only("/api/v2/check-parking-rates");
    ExpectFormHeaders(req);
    EXPECT_EQ(req.body, std::string("card_balance=") + field + "&date=" + kDateEncoded +
                            "&gate_id=G1&lpr_data=L9&plate_number=B1&source=MANLESS"
                            "&ticket_id=6032984&tracking_code=12G1abc");
  }
}

// On success the log holds, in order: the body, the status and code lines, the response in its map
// rendering, the start and finish stamps, the latency and a success line carrying the QRIS value.
// tracking_code is empty because this test never sets one.
TEST_F(ExitTest, CheckParkingRatesSuccessLogsEveryStep) {
  fake.On("POST", "/api/v2/check-parking-rates", FakeBackend::Answer(200, kRateData));
  const auto r = CallRates(*client);
  ExpectError(r.err, "");
  EXPECT_EQ(Values(r), kFullRate);
  ExpectLines(
      Logged(),
      {std::string("check parking rate body: card_balance=&date=") + kDateEncoded +
           "&gate_id=G1&lpr_data=L9&plate_number=B1&source=MANLESS&ticket_id=6032984"
           "&tracking_code=",
       "Check Parking Rate Status Code: 200", "Check Parking Rate err code 200",
       "Check Parking Rate response: {200 1 success  map[amount_fine:2000 ewallet_balance:1500.0 "
       "ewallet_name:GoPay image:map[face:fc.jpg license_plate:lp.jpg vehicle:vh.jpg] "
       "in_date:2025-01-02 03:04:05.5 member_name:Budi out_date:2025-01-02 05:00:00 "
       "parking_rate:7500.9 plate_number:B1 qris_value:QR1 transaction_id:T1]}",
       "check parking rate start: 20*", "check parking rate finish: 20*",
       "check parking rate latency: * ms", "Check parking rate success QR1"});
  // A successful call writes nothing to the error log.
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ExitTest, CheckParkingRatesAnswers) {
  // Overlays only the listed keys onto kRateData through merge_patch; every other field keeps its
  // kFullRate value.
  auto with = [](nlohmann::json patch) {
    nlohmann::json d = kRateData;
    d.merge_patch(patch);
    return d;
  };
  // kFullRate with only the three amount slots replaced.
  auto full = [](std::int64_t pr, std::int64_t fine, std::int64_t balance) {
    RateValues v = kFullRate;
    std::get<3>(v) = pr;
    std::get<4>(v) = fine;
    std::get<5>(v) = balance;
    return v;
  };
  // Amount texts are read as numbers and cut toward zero: "5e3" gives 5000, "-2.9" gives -2, "+7"
  // gives 7, and JSON 5000.7 and -1.5 give 5000 and -1. "abc", the out-of-range "1e30", " 10" with
  // its leading space, "NaN", "inf" and true all give 0. A date in another layout or a number
  // gives the zero time. A string where the image object belongs empties all three image names.
  const struct {
    const char* name;
    Reply reply;
    RateValues values;
    // The expected error text; "" means no error. A code other than 200 in the answer becomes the
    // error text (615, 404, 612) while its data is still decoded.
    const char* error;
  } rows[] = {
      {"refusal keeps every value", FakeBackend::Answer(615, kRateData), kFullRate, "615"},
      {"HTTP status is not looked at", FakeBackend::Answer(200, kRateData, "ok", 500), kFullRate,
       ""},
      {"amount texts truncate toward zero",
       FakeBackend::Answer(
           200,
           with({{"parking_rate", "5e3"}, {"amount_fine", "-2.9"}, {"ewallet_balance", "+7"}})),
       full(5000, -2, 7), ""},
      {"JSON numbers in place of amount texts",
       FakeBackend::Answer(
           200, with({{"parking_rate", 5000.7}, {"amount_fine", 3}, {"ewallet_balance", -1.5}})),
       full(5000, 3, -1), ""},
      {"unreadable amounts are 0",
       FakeBackend::Answer(
           200,
           with({{"parking_rate", "abc"}, {"amount_fine", "1e30"}, {"ewallet_balance", " 10"}})),
       full(0, 0, 0), ""},
      {"not finite or of the wrong type is 0",
       FakeBackend::Answer(
           200, with({{"parking_rate", "NaN"}, {"amount_fine", true}, {"ewallet_balance", "inf"}})),
       full(0, 0, 0), ""},
      {"unreadable times are the zero time",
       FakeBackend::Answer(200, with({{"in_date", "02-01-2025"}, {"out_date", 20250102}})),
       {"B1", "zero", "zero", 7500, 2000, 1500, "QR1", "T1", "lp.jpg", "vh.jpg", "fc.jpg", "GoPay",
        "Budi"},
       ""},
      {"texts of the wrong type are empty",
       FakeBackend::Answer(200,
                           with({{"plate_number", 5}, {"qris_value", false}, {"image", "lp.jpg"}})),
       {"", "2025-01-02 03:04:05.5", "2025-01-02 05:00:00", 7500, 2000, 1500, "", "T1", "", "", "",
        "GoPay", "Budi"},
       ""},
      {"no data", FakeBackend::Answer(200, nullptr), kNoRate, ""},
      {"refusal without data", FakeBackend::Answer(404, nullptr), kNoRate, "404"},
      {"answer keys in any letter case", Reply::Json({{"Code", 612}, {"DATA", kRateData}}),
       kFullRate, "612"},
  };
  // The reply is registered again for every row, so each call sees only its own row's answer.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.On("POST", "/api/v2/check-parking-rates", row.reply);
    Mark();
    const auto r = CallRates(*client);
    ExpectError(r.err, row.error);
    EXPECT_EQ(Values(r), row.values);
    // No row here writes to the error log, not even the refusals with code 615, 404 or 612.
    EXPECT_TRUE(Errors().empty());
  }
}

// When no usable answer arrives, the error becomes a code: 911 when the request cannot be sent and
// 912 when the body cannot be decoded. The logged line keeps the detail, marked "failed 1" or
// "failed 2". A request whose URL cannot be built returns its own parse error instead.
TEST_F(ExitTest, CheckParkingRatesTurnsMissingAnswersInto911And912) {
  const struct {
    const char* name;
    std::string base;
    Reply reply;
    const char* error;
    const char* line;
  } rows[] = {
      {"refused connection", kRefusingUrl, FakeBackend::Answer(200), "911",
       "Check parking rate failed 1: Post \"http://127.0.0.1:1/api/v2/check-parking-rates\": *"},
      {"HTML answer", "", Reply::Text("<html><body>Bad gateway</body></html>", 502), "912",
       "Check parking rate failed 2: *parse error*"},
      {"code of the wrong type", "", Reply::Json({{"code", "200"}}), "912",
       "Check parking rate failed 2: json: cannot unmarshal string into field code of type int"},
      {"data of the wrong type", "", Reply::Json({{"code", 200}, {"data", {1, 2}}}), "912",
       "Check parking rate failed 2: json: cannot unmarshal array into field data of type object"},
      {"empty body", "", Reply::Text("", 200), "912", "Check parking rate failed 2: EOF"},
      // A request that cannot even be built keeps its own error.
      {"unbuildable URL", kUnbuildableUrl, FakeBackend::Answer(200),
       "parse *: invalid control character in URL", "parse *: invalid control character in URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty base means the fake's own URL; it is reset every row because a refusing or
    // unbuildable URL from an earlier row would otherwise stay on the client.
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    fake.On("POST", "/api/v2/check-parking-rates", row.reply);
    Mark();
    const auto r = CallRates(*client);
    ExpectError(r.err, row.error);
    EXPECT_EQ(Values(r), kNoRate);
    // No status, response or timing lines appear, only the body and the failure line, and that
    // same line also goes to the error log.
    ExpectLines(Logged(), {"check parking rate body: *", row.line});
    ExpectLines(Errors(), {row.line});
  }
}

TEST_F(ExitTest, CheckParkingRatesTimeOutIs911) {
  // A separate client is built so the fixture's client is left as it is. The hanging reply never
  // answers, and the call ends as 911 with a "failed 1" line, as a refused connection does.
  api::ApiClient slow({fake.url(), 1, "u", "p", 0});
  fake.On("POST", "/api/v2/check-parking-rates", Reply::Hang());
  Mark();
  const auto r = CallRates(slow);
  ExpectError(r.err, "911");
  EXPECT_EQ(Values(r), kNoRate);
  ExpectLines(Errors(), {"Check parking rate failed 1: Post *"});
}

// ---------------------------------------------------------------------------------------------
// GateOut

TEST_F(ExitTest, GateOutSendsPaymentFieldsOnlyWithTheirPayment) {
  // Unlike the QRIS call below, gate out does send the tracking code.
  client->SetTrackingCode("12G1abc");
  // Shared start and tail of every expected body; the keys between them differ per row and stay in
  // alphabetical order.
  const std::string date = std::string("date=") + kDateEncoded + "&gate_id=G1";
  const std::string tail = "&source=MANLESS&tracking_code=12G1abc";
  // Card fields go out only when a card type is given. A card number without a type drops the
  // number and the settlement, while a type with an empty settlement and number still sends both
  // as empty fields. The cash QR is encoded, '#' as %23, and the space in the settlement is sent
  // as '+'.
  const struct {
    const char* name;
    const char* settlement;
    const char* cardType;
    const char* cardNumber;
    const char* qr;
    std::string body;
  } rows[] = {
      {"no payment data", "", "", "", "", date + "&plate_number=B1" + tail + "&transaction_id=T1"},
      {"card payment", "SETTLE 01", "mandiri", "6032984", "",
       date + "&paymentcard_number=6032984&paymentcard_type=mandiri&plate_number=B1" + tail +
           "&transaction_data=SETTLE+01&transaction_id=T1"},
      {"card number without a card type", "SETTLE 01", "", "6032984", "",
       date + "&plate_number=B1" + tail + "&transaction_id=T1"},
      {"empty settlement still sent with a card", "", "bca", "", "",
       date + "&paymentcard_number=&paymentcard_type=bca&plate_number=B1" + tail +
           "&transaction_data=&transaction_id=T1"},
      {"cash QR", "", "", "", "CASH#1",
       date + "&plate_number=B1&qrcash=CASH%231" + tail + "&transaction_id=T1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Mark();
    const auto r = client->GateOut("G1", "T1", row.settlement, row.cardType, row.cardNumber, "B1",
                                   kDate, row.qr);
    ExpectError(r.err, "");
    const auto req = Only("/api/v2/gate/out");
    ExpectFormHeaders(req);
    EXPECT_EQ(req.body, row.body);
    // The first log line of each call is the exact body that was sent.
    EXPECT_EQ(Logged().front(), "gate out body: " + row.body);
  }
}

TEST_F(ExitTest, GateOutAnswers) {
  // Lines logged whenever an answer is decoded, whatever its code. "Gate Outresponse" with no
  // space is the exact logged text.
  const std::vector<std::string> answered = {"gate out body: *",      "Gate Out Status Code: *",
                                             "Gate Out err code *",   "Gate Outresponse: *",
                                             "gate out start: 20*",   "gate out finish: 20*",
                                             "gate out latency: * ms"};
  // The answered lines followed by the row's own closing lines.
  auto lines = [&](std::vector<std::string> tail) {
    auto all = answered;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const nlohmann::json id = {{"transaction_id", "T9"}};
  // The returned id comes from the answer's data, not the T1 that was sent. A code of 400 still
  // returns the id and logs success. An answer with code 200 but HTTP 500 returns "200" as the
  // error, no id and no success line. Missing data or a numeric id gives an empty id without an
  // error.
  const struct {
    const char* name;
    std::string base;
    Reply reply;
    const char* transactionId;
    const char* error;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
  } rows[] = {
      {"success",
       "",
       FakeBackend::Answer(200, id),
       "T9",
       "",
       {"gate out body: *", "Gate Out Status Code: 200", "Gate Out err code 200",
        "Gate Outresponse: {200 1 success  map[transaction_id:T9]}", "gate out start: 20*",
        "gate out finish: 20*", "gate out latency: * ms", "Gate out success"},
       {}},
      {"refusal on HTTP 200 keeps the id",
       "",
       FakeBackend::Answer(400, id),
       "T9",
       "400",
       lines({"Gate out success"}),
       {}},
      {"HTTP 500 with code 200",
       "",
       FakeBackend::Answer(200, id, "success", 500),
       "",
       "200",
       answered,
       {}},
      {"no data", "", FakeBackend::Answer(200, nullptr), "", "", lines({"Gate out success"}), {}},
      {"id of the wrong type",
       "",
       FakeBackend::Answer(200, {{"transaction_id", 9}}),
       "",
       "",
       lines({"Gate out success"}),
       {}},
      // Failures before an answer: the line names 911/912, the error stays the real one.
      {"refused connection",
       kRefusingUrl,
       FakeBackend::Answer(200),
       "",
       "Post \"http://127.0.0.1:1/api/v2/gate/out\": *",
       {"gate out body: *", "Gate out failed: 911"},
       {"Gate out failed: 911"}},
      {"HTML answer",
       "",
       Reply::Text("<html></html>"),
       "",
       "*parse error*",
       {"gate out body: *", "Gate out failed: 912"},
       {"Gate out failed: 912"}},
      {"unbuildable URL",
       kUnbuildableUrl,
       FakeBackend::Answer(200),
       "",
       "parse *",
       {"gate out body: *", "Gate out failed: parse *"},
       {"Gate out failed: parse *"}},
  };
  // For failures before an answer, the log line names 911 or 912 while the returned error keeps
  // the real text. An unbuildable URL puts the parse error into the line itself.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    fake.On("POST", "/api/v2/gate/out", row.reply);
    Mark();
    const auto r = client->GateOut("G1", "T1", "", "", "", "B1", kDate, "");
    ExpectError(r.err, row.error);
    EXPECT_EQ(r.transactionId, row.transactionId);
    ExpectLines(Logged(), row.lines);
    ExpectLines(Errors(), row.errors);
  }
}

// ---------------------------------------------------------------------------------------------
// GenerateQRIS

TEST_F(ExitTest, GenerateQRIS) {
  // The expected body below therefore has no tracking_code.
  client->SetTrackingCode("12G1abc");  // not part of this request
  const std::string body =
      std::string("date=") + kDateEncoded + "&gate_id=G1&source=MANLESS&transaction_id=T1";
  // "generate QRIS rate start" is the exact logged wording.
  const std::vector<std::string> answered = {
      "generate QRIS body: " + body, "generate QRIS Status Code: *",  "generate QRIS err code *",
      "generate QRIS response: *",   "generate QRIS rate start: 20*", "generate QRIS finish: 20*",
      "generate QRIS latency: * ms"};
  auto lines = [&](std::vector<std::string> tail) {
    auto all = answered;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const nlohmann::json qris = {{"qris_value", "00020101"}};
  // A refusal returns its code as the error and logs no failure line. Missing data returns "200"
  // and logs "Data is nill" to both logs. A missing or non-string QRIS value returns "qris value
  // is nill" while the log says "null". An empty value is refused because there is nothing to
  // scan. Failures before an answer log "failed," for an unbuildable URL and "failed 2," for send
  // or decode errors.
  const struct {
    const char* name;
    std::string base;
    Reply reply;
    const char* qris;
    const char* error;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
  } rows[] = {
      {"success",
       "",
       FakeBackend::Answer(200, qris),
       "00020101",
       "",
       {"generate QRIS body: " + body, "generate QRIS Status Code: 200",
        "generate QRIS err code 200",
        "generate QRIS response: {200 1 success  map[qris_value:00020101]}",
        "generate QRIS rate start: 20*", "generate QRIS finish: 20*", "generate QRIS latency: * ms",
        "Generate QRIS success"},
       {}},
      {"HTTP status is not looked at",
       "",
       FakeBackend::Answer(200, qris, "ok", 500),
       "00020101",
       "",
       lines({"Generate QRIS success"}),
       {}},
      {"refusal", "", FakeBackend::Answer(500, qris), "", "500", answered, {}},
      {"no data",
       "",
       FakeBackend::Answer(200, nullptr),
       "",
       "200",
       lines({"Data is nill"}),
       {"Data is nill"}},
      {"no QRIS value",
       "",
       FakeBackend::Answer(200, {{"x", 1}}),
       "",
       "qris value is nill",
       lines({"qris value is null"}),
       {"qris value is null"}},
      {"empty QRIS value: nothing to scan",
       "",
       FakeBackend::Answer(200, {{"qris_value", ""}}),
       "",
       "qris value is empty",
       lines({"qris value is empty"}),
       {"qris value is empty"}},
      {"QRIS value of the wrong type",
       "",
       FakeBackend::Answer(200, {{"qris_value", 1}}),
       "",
       "qris value is nill",
       lines({"qris value is null"}),
       {"qris value is null"}},
      {"unbuildable URL",
       kUnbuildableUrl,
       FakeBackend::Answer(200),
       "",
       "parse *",
       {"generate QRIS body: *", "Generate QRIS failed, parse *"},
       {"Generate QRIS failed, parse *"}},
      {"refused connection",
       kRefusingUrl,
       FakeBackend::Answer(200),
       "",
       "Post *",
       {"generate QRIS body: *", "Generate QRIS failed 2, Post *"},
       {"Generate QRIS failed 2, Post *"}},
      {"HTML answer",
       "",
       Reply::Text("<html></html>"),
       "",
       "*parse error*",
       {"generate QRIS body: *", "Generate QRIS failed 2, *parse error*"},
       {"Generate QRIS failed 2, *"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    fake.On("POST", "/api/v2/gate/generate-qris", row.reply);
    Mark();
    const auto r = client->GenerateQRIS("T1", "G1", kDate);
    // The result holds either the QRIS text or an error. When it holds the text, a default
    // base::Error is compared, which has to match the row's empty expected error.
    ExpectError(r ? base::Error() : r.error(), row.error);
    EXPECT_EQ(r.value_or(""), row.qris);
    ExpectLines(Logged(), row.lines);
    ExpectLines(Errors(), row.errors);
    // Rows with a refusing or unbuildable URL never reach the fake, so there is no request to
    // check for them.
    if (row.base.empty()) {
      const auto req = Only("/api/v2/gate/generate-qris");
      ExpectFormHeaders(req);
      EXPECT_EQ(req.body, body);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// CheckXenditStatus

TEST_F(ExitTest, CheckXenditStatus) {
  // Only the transaction id and source are sent; no date, gate or tracking code.
  const char* body = "source=MANLESS&transaction_id=T1";
  const std::vector<std::string> answered = {std::string("check xendit status body: ") + body,
                                             "check xendit status Status Code: *",
                                             "check xendit status err code *",
                                             "check xendit status response: *",
                                             "check xendit status start: 20*",
                                             "check xendit status finish: 20*",
                                             "check xendit status latency: * ms"};
  auto lines = [&](std::vector<std::string> tail) {
    auto all = answered;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The returned code is the answer's code. 200 and 404 count as no error, and 404 is logged as a
  // normal status line. 500 becomes the error "500" and the status line also goes to the error
  // log. Failures before or during decoding leave the code at 0, including a "status" field sent
  // as a string where a number is read.
  const struct {
    const char* name;
    std::string base;
    Reply reply;
    int code;
    const char* error;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
  } rows[] = {
      {"paid",
       "",
       FakeBackend::Answer(200, nullptr, "PAID"),
       200,
       "",
       {std::string("check xendit status body: ") + body, "check xendit status Status Code: 200",
        "check xendit status err code 200", "check xendit status response: {200 1 PAID}",
        "check xendit status start: 20*", "check xendit status finish: 20*",
        "check xendit status latency: * ms", "Check xendit status: PAID"},
       {}},
      {"already notified",
       "",
       FakeBackend::Answer(404, nullptr, "not found", 404),
       404,
       "",
       lines({"Check xendit status: not found"}),
       {}},
      {"pending",
       "",
       FakeBackend::Answer(500, nullptr, "PENDING"),
       500,
       "500",
       lines({"Check xendit status: PENDING"}),
       {"Check xendit status: PENDING"}},
      {"unbuildable URL",
       kUnbuildableUrl,
       FakeBackend::Answer(200),
       0,
       "parse *",
       {"check xendit status body: *", "Check xendit status failed: parse *"},
       {"Check xendit status failed: parse *"}},
      {"refused connection",
       kRefusingUrl,
       FakeBackend::Answer(200),
       0,
       "Post *",
       {"check xendit status body: *", "Check xendit status failed: Post *"},
       {"Check xendit status failed: Post *"}},
      {"status of the wrong type",
       "",
       Reply::Json({{"code", 200}, {"status", "PAID"}}),
       0,
       "json: cannot unmarshal string into field status of type int",
       {"check xendit status body: *", "Check xendit status failed: json: *"},
       {"Check xendit status failed: json: *"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client->SetBaseUrl(row.base.empty() ? fake.url() : row.base);
    fake.On("POST", "/api/v2/gate/check-xendit-status", row.reply);
    Mark();
    const auto r = client->CheckXenditStatus("T1");
    ExpectError(r.err, row.error);
    // 0 here means the call never decoded an answer.
    EXPECT_EQ(r.code, row.code);
    ExpectLines(Logged(), row.lines);
    ExpectLines(Errors(), row.errors);
    if (row.base.empty()) {
      const auto req = Only("/api/v2/gate/check-xendit-status");
      ExpectFormHeaders(req);
      EXPECT_EQ(req.body, body);
    }
  }
}

}  // namespace
