// Exit-side operations: the parking-rate check, the QRIS payment code and its status, and the
// gate-out request that closes a transaction.
#include <charconv>
#include <cmath>
#include <limits>

#include "backend/client.h"
#include "backend/client_internal.h"
#include "http/api_log.h"

namespace api {
namespace {

using client_detail::ImagesOf;
using client_detail::OpClock;
using client_detail::TextOr;

// A decimal text as the backend writes amounts ("5000", "5000.0", "-1.5e3"), read as a 64-bit
// floating-point number; the whole text must be the number.
std::optional<double> ParseDecimal(std::string_view text) {
  // std::from_chars accepts no plus sign, so one leading '+' is dropped and "+5000" becomes
  // "5000". A lone "+", "+-1" and "++1" keep their sign and fail below.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  double x = 0;
  // from_chars also accepts "inf" and "nan"; AmountOf rejects those afterwards with its finiteness
  // check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  // Trailing characters fail the whole text, so "5000 " gives no value, while "5000.0" gives 5000
  // and "-1.5e3" gives -1500.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return x;
}

// An amount of the parking-rate answer in whole rupiah, truncated toward zero. Absent,
// unreadable, of another JSON type, not finite or beyond the 64-bit range: 0.
std::int64_t AmountOf(const nlohmann::json& data, std::string_view key) {
  // A null from Find means the key is absent, which reads as 0.
  const nlohmann::json* v = Find(data, key);
  if (v == nullptr) return 0;
  // Unsigned values are taken only up to 2^63 − 1; 2^63 or more gives 0 instead of wrapping to a
  // negative amount.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : 0;
  }
  // Signed JSON integers already fit int64 and are returned unchanged.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  double x = 0;
  // Floating values and numeric texts both end up in x, and the cast below truncates them, so
  // 5000.9 becomes 5000 and -1.5 becomes -1.
  if (v->is_number()) {
    x = v->get<double>();
  } else if (v->is_string()) {
    const auto parsed = ParseDecimal(v->get_ref<const std::string&>());
    if (!parsed) return 0;
    x = *parsed;
  } else {
    return 0;
  }
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The lower bound keeps -2^63 itself, which int64 holds exactly. Anything below it, and any
  // infinity or NaN, gives 0.
  if (!std::isfinite(x) || x >= kLimit || x < -kLimit) return 0;
  return static_cast<std::int64_t>(x);
}

// A time of the parking-rate answer; the zero time when absent or unreadable.
Time TimeOf(const nlohmann::json& data, std::string_view key) {
  // TextOf gives no value for an absent or non-text entry, and a text that will not parse also
  // falls back to the zero time.
  const auto text = TextOf(data, key);
  if (!text) return ZeroTime();
  return ParseTimeText(*text).value_or(ZeroTime());
}

}  // namespace

// Reads every field of Data whatever the HTTP status or the answer's code, so the caller always
// gets what was there next to any error.
ParkingRateResult ApiClient::CheckParkingRates(const std::string& gateId,
                                               const std::string& ticketId, std::int64_t cardBal,
                                               const std::string& plateNumber,
                                               const std::string& lprData,
                                               const std::string& date) {
  auto& log = LogClient();
  const OpClock clock;
  Form form;
  form.Add("source", "MANLESS")
      .Add("gate_id", gateId)
      .Add("ticket_id", ticketId)
      .Add("card_balance", cardBal != 0 ? std::to_string(cardBal) : std::string())
      .Add("plate_number", plateNumber)
      .Add("lpr_data", lprData)
      .Add("date", date)
      .Add("tracking_code", GetTrackingCode());
  log.Info("check parking rate body: ", form.Encode());

  ApiClientResponse answer;
  const Exchange ex = exchange("POST", "/api/v2/check-parking-rates", form, answer);
  ParkingRateResult r;
  // A build failure keeps the exchange's error, while transport and decode failures are replaced
  // by fixed codes.
  switch (ex.failure) {
    case Failure::kNone:
      break;
    case Failure::kBuild:
      log.Error(ex.err.text());
      r.err = ex.err;
      return r;
    case Failure::kTransport:
      // The caller tells "no answer" and "no readable answer" apart by these two codes.
      log.Error("Check parking rate failed 1: ", ex.err.text());
      r.err = CodeError(911);
      return r;
    case Failure::kDecode:
      log.Error("Check parking rate failed 2: ", ex.err.text());
      r.err = CodeError(912);
      return r;
  }

  log.Info("Check Parking Rate Status Code: ", ex.status);
  log.Info("Check Parking Rate err code ", answer.Code);
  log.Infof("Check Parking Rate response: %v", answer);
  clock.Log(log, "check parking rate start: ", "check parking rate finish: ",
            "check parking rate latency: %d ms");

  // No status or Data check comes before these reads; each helper yields zero, an empty text or
  // the zero time for what is missing.
  const nlohmann::json& data = answer.Data;
  r.ti = TimeOf(data, "in_date");
  r.to = TimeOf(data, "out_date");
  r.pr = AmountOf(data, "parking_rate");
  r.fine = AmountOf(data, "amount_fine");
  r.eWalletBalance = AmountOf(data, "ewallet_balance");
  r.qris = TextOr(data, "qris_value");
  r.trxId = TextOr(data, "transaction_id");
  r.lp = TextOr(data, "plate_number");
  const auto images = ImagesOf(ObjectOf(data, "image"));
  r.lpImage = images.licensePlate;
  r.vehicleImage = images.vehicle;
  r.faceImage = images.face;
  r.eWalletType = TextOr(data, "ewallet_name");
  r.nameMember = TextOr(data, "member_name");

  // Several refusals (611, 612, 615, 424) still let the exit go on with these values.
  if (answer.Code == 200) {
    log.Info("Check parking rate success ", r.qris);
  } else {
    r.err = CodeError(answer.Code);
  }
  return r;
}

// The payment fields added to the request depend on which payment arguments are non-empty.
GateOutResult ApiClient::GateOut(const std::string& gateId, const std::string& trxId,
                                 const std::string& settlement, const std::string& paymentcardType,
                                 const std::string& paymentcardNumber,
                                 const std::string& plateNumber, const std::string& date,
                                 const std::string& qr) {
  auto& log = LogClient();
  const OpClock clock;
  Form form;
  form.Add("source", "MANLESS")
      .Add("gate_id", gateId)
      .Add("transaction_id", trxId)
      .Add("plate_number", plateNumber)
      .Add("date", date)
      .Add("tracking_code", GetTrackingCode());
  // The card fields travel only with a card payment, the cash QR only with a scanned one.
  if (!paymentcardType.empty()) {
    // Whether the card fields go is decided by paymentcardType alone, so a number or settlement
    // given with an empty type is dropped.
    form.Add("paymentcard_type", paymentcardType)
        .Add("paymentcard_number", paymentcardNumber)
        .Add("transaction_data", settlement);
  }
  // qr is independent of the card fields, so both can travel in one request.
  if (!qr.empty()) form.Add("qrcash", qr);
  log.Info("gate out body: ", form.Encode());

  ApiClientResponse answer;
  const Exchange ex = exchange("POST", "/api/v2/gate/out", form, answer);
  GateOutResult r;
  switch (ex.failure) {
    case Failure::kNone:
      break;
    case Failure::kBuild:
      log.Error("Gate out failed: ", ex.err.text());
      r.err = ex.err;
      return r;
    case Failure::kTransport:
      // These two return the exchange's own error; the numbers appear only in the log text, unlike
      // in the parking-rate check, which returns them as codes.
      log.Error("Gate out failed: 911");
      r.err = ex.err;
      return r;
    case Failure::kDecode:
      log.Error("Gate out failed: 912");
      r.err = ex.err;
      return r;
  }

  log.Info("Gate Out Status Code: ", ex.status);
  log.Info("Gate Out err code ", answer.Code);
  log.Infof("Gate Outresponse: %v", answer);
  clock.Log(log, "gate out start: ", "gate out finish: ", "gate out latency: %d ms");

  // A non-200 status returns before transaction_id is read, so transactionId stays empty.
  if (ex.status != 200) {
    r.err = CodeError(answer.Code);
    return r;
  }
  // Read before the code check, so a status-200 refusal still carries the transaction id.
  r.transactionId = TextOr(answer.Data, "transaction_id");
  log.Info("Gate out success");
  if (answer.Code != 200) r.err = CodeError(answer.Code);
  return r;
}

// Returns the payment code text or a failure. The checks run from the answer's code to Data, then
// to qris_value and its emptiness, and stop at the first that fails.
base::Result<std::string> ApiClient::GenerateQRIS(const std::string& trxId,
                                                  const std::string& gateId,
                                                  const std::string& date) {
  auto& log = LogClient();
  const OpClock clock;
  Form form;
  form.Add("source", "MANLESS")
      .Add("transaction_id", trxId)
      .Add("gate_id", gateId)
      .Add("date", date);
  log.Info("generate QRIS body: ", form.Encode());

  ApiClientResponse answer;
  const Exchange ex = exchange("POST", "/api/v2/gate/generate-qris", form, answer);
  if (ex.failure == Failure::kBuild) {
    log.Error("Generate QRIS failed, ", ex.err.text());
    return base::Fail(ex.err);
  }
  if (ex.failure != Failure::kNone) {
    log.Error("Generate QRIS failed 2, ", ex.err.text());
    return base::Fail(ex.err);
  }

  log.Info("generate QRIS Status Code: ", ex.status);
  log.Info("generate QRIS err code ", answer.Code);
  log.Infof("generate QRIS response: %v", answer);
  clock.Log(log,
            "generate QRIS rate start: ", "generate QRIS finish: ", "generate QRIS latency: %d ms");

  // A refusal code fails before Data is looked at.
  if (answer.Code != 200) return base::Fail(CodeError(answer.Code));
  if (!answer.Data.is_object()) {
    log.Error("Data is nill");
    return base::Fail(CodeError(answer.Code));
  }
  auto qris = TextOf(answer.Data, "qris_value");
  // An absent or non-text qris_value fails with its own message rather than a code error.
  if (!qris) {
    log.Error("qris value is null");
    return base::Fail("qris value is nill");
  }
  // An empty code is no code: the payment screen would show nothing to scan.
  if (qris->empty()) {
    log.Error("qris value is empty");
    return base::Fail("qris value is empty");
  }
  log.Info("Generate QRIS success");
  return std::move(*qris);
}

// Decodes into StatusResponse rather than the general answer.
XenditStatusResult ApiClient::CheckXenditStatus(const std::string& trxID) {
  auto& log = LogClient();
  const OpClock clock;
  Form form;
  form.Add("source", "MANLESS").Add("transaction_id", trxID);
  log.Info("check xendit status body: ", form.Encode());

  StatusResponse answer;
  const Exchange ex = exchange("POST", "/api/v2/gate/check-xendit-status", form, answer);
  XenditStatusResult r;
  // Build, transport and decode failures share this return, and r.code is not set.
  if (ex.failure != Failure::kNone) {
    log.Error("Check xendit status failed: ", ex.err.text());
    r.err = ex.err;
    return r;
  }

  log.Info("check xendit status Status Code: ", ex.status);
  log.Info("check xendit status err code ", answer.Code);
  log.Infof("check xendit status response: %v", answer);
  clock.Log(log, "check xendit status start: ", "check xendit status finish: ",
            "check xendit status latency: %d ms");

  // The raw code is copied before it is judged, so the caller sees 404 with no error attached and
  // any other refusal together with its error.
  r.code = answer.Code;
  // 404: the backend already has the payment from the gateway's notification; nothing is
  // pending any more, which the checker treats like a paid answer.
  if (answer.Code == 200 || answer.Code == 404) {
    log.Infof("Check xendit status: %s", answer.Message);
  } else {
    log.Errorf("Check xendit status: %s", answer.Message);
    r.err = CodeError(answer.Code);
  }
  return r;
}

}  // namespace api
