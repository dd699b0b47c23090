// Reporting operations: help requests and alarms, per-vehicle tracking steps, the gate response
// after a vehicle left loop 1, and the telemetry upload to the bridge.
#include "backend/client.h"
#include "backend/client_internal.h"
#include "http/api_log.h"

namespace api {

using client_detail::OpClock;

// Succeeds only when the decoded answer carries Code 200; the HTTP status is only logged. An empty
// title or message is left out of the form rather than sent as an empty value.
base::Error ApiClient::AskHelp(const std::string& gateId, const std::string& t,
                               const std::string& title, const std::string& message,
                               const std::string& lpr, const std::string& ticketId,
                               const std::string& trxId, const std::string& date) {
  auto& log = LogClient();
  // The clock starts before the form is built, so the logged latency covers building, sending and
  // decoding.
  const OpClock clock;
  Form form;
  form.Add("source", "MANLESS").Add("gate_id", gateId).Add("type", t);
  if (!title.empty()) form.Add("title", title);
  if (!message.empty()) form.Add("message", message);
  // The backend reads the type a second time under the same key; both copies are sent.
  form.Add("type", t)
      .Add("lpr_data", lpr)
      .Add("ticket_id", ticketId)
      .Add("transaction_id", trxId)
      .Add("date", date);
  log.Info("ask help body: ", form.Encode());

  AskHelpResponse answer;
  // exchange fills `answer` and reports at which stage it stopped: building the request, the
  // transport, or decoding the reply. Every stage returns its error unchanged; only the number in
  // the log text tells them apart.
  const Exchange ex = exchange("POST", "/api/v2/gate/ask-help", form, answer);
  switch (ex.failure) {
    case Failure::kNone:
      break;
    case Failure::kBuild:
      log.Error("Ask help failed 1, ", ex.err.text());
      return ex.err;
    case Failure::kTransport:
      log.Error("Ask help failed 2, ", ex.err.text());
      return ex.err;
    case Failure::kDecode:
      log.Error("Ask help failed 3, ", ex.err.text());
      return ex.err;
  }

  log.Info("Ask Help Status Code: ", ex.status);
  log.Info("Ask Help err code ", answer.Code);
  log.Infof("Ask Help response: %v", answer);
  // Reached only when a reply was decoded, so failed calls log no latency.
  clock.Log(log, "ask help start: ", "ask help finish: ", "ask help latency: %d ms");

  // The answer's own Code decides, not the transport: a reply carrying Code 500 becomes
  // CodeError(500).
  if (answer.Code != 200) return CodeError(answer.Code);
  log.Info("Ask help success");
  return base::Error();
}

// Records one tracking step. Unlike AskHelp, the date is not taken from the caller: it is the
// local time when the form is built.
base::Error ApiClient::LifeCycleTracking(const std::string& trackingId, const std::string& gateId,
                                         const std::string& trackingCode, const std::string& order,
                                         const std::string& description) {
  auto& log = LogClient();
  Form form;
  form.Add("source", "MANLESS")
      .Add("tracking_id", trackingId)
      .Add("gate_id", gateId)
      .Add("tracking_code", trackingCode)
      .Add("order", order)
      .Add("description", description)
      .Add("date", GetTimeStr());

  StatusResponse answer;
  // Failures map exactly as in AskHelp, but no latency clock is kept here.
  const Exchange ex = exchange("POST", "/api/v2/gate/log/tracking", form, answer);
  switch (ex.failure) {
    case Failure::kNone:
      break;
    case Failure::kBuild:
      log.Error("Life Cycle Tracking failed, ", ex.err.text());
      return ex.err;
    case Failure::kTransport:
      log.Error("Life Cycle Trackingfailed 2, ", ex.err.text());
      return ex.err;
    case Failure::kDecode:
      log.Error("Life Cycle Tracking failed 2, ", ex.err.text());
      return ex.err;
  }

  log.Info("Life Cycle Tracking Status Code: ", ex.status);
  log.Info("Life Cycle Tracking err code ", answer.Code);
  log.Infof("Life Cycle Tracking response: %v", answer);

  if (answer.Code != 200) return CodeError(answer.Code);
  log.Info("Life Cycle Tracking success");
  return base::Error();
}

// `gateType` goes into the path as given: "in" posts to "/api/v2/gate/in/response".
base::Error ApiClient::GateResponse(const std::string& gateType, const std::string& transactionId) {
  auto& log = LogClient();
  Form form;
  // The transaction id travels under the key "id", and the date is stamped at send time.
  form.Add("source", "MANLESS").Add("id", transactionId).Add("date", GetTimeStr());

  StatusResponse answer;
  const Exchange ex =
      exchange("POST", base::Sprintf("/api/v2/gate/%s/response", gateType), form, answer);
  switch (ex.failure) {
    case Failure::kNone:
      break;
    case Failure::kBuild:
      log.Error("Gate Response failed, ", ex.err.text());
      return ex.err;
    case Failure::kTransport:
      log.Error("Gate Response failed 2, ", ex.err.text());
      return ex.err;
    case Failure::kDecode:
      log.Error("Gate In Response failed 2, ", ex.err.text());
      return ex.err;
  }

  log.Info("Gate Response Status Code: ", ex.status);
  log.Info("Gate Response err code ", answer.Code);
  log.Infof("Gate Response response: %v", answer);

  if (answer.Code != 200) return CodeError(answer.Code);
  log.Info("Gate Response success");
  return base::Error();
}

// Unlike the other calls, this one posts JSON to the bridge's URL, not a form to the backend, and
// it logs nothing itself.
base::Error ApiClient::SendLog(const std::string& gateId, const std::vector<nlohmann::json>& data) {
  std::string body;
  try {
    // The record's fields in their own order, "gate" before "data"; each telemetry record keeps
    // its keys sorted. Bytes that are not UTF-8 become U+FFFD instead of costing the upload.
    const auto text = [](const nlohmann::json& v) {
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // text(gateId) dumps a JSON string, so the id arrives quoted and escaped. For example, gate
    // "G1" with one record {"a":1} gives {"gate":"G1","data":[{"a":1}]}.
    body = "{\"gate\":" + text(gateId) + ",\"data\":" + text(data) + "}";
  } catch (const std::exception& e) {
    return base::Error(base::Sprintf("error marshaling data: %v", e.what()));
  }

  std::string bridge;
  {
    // The bridge URL is copied under the shared lock, so the lock is not held during the network
    // exchange.
    std::shared_lock lock(tokenMutex);
    bridge = bridgeBaseUrl_;
  }
  const Exchange ex =
      send("POST", bridge + "/api/gate_log", std::move(body), "application/json", true);
  // A request that could not be built gets its own message; every other failure is reported as a
  // sending error.
  if (ex.failure == Failure::kBuild) {
    return base::Error(base::Sprintf("error creating request: %v", ex.err.text()));
  }
  if (ex.failure != Failure::kNone) {
    return base::Error(base::Sprintf("error sending request: %v", ex.err.text()));
  }

  // The bridge's answer is only checked for being readable; its values change nothing.
  bool status = false;
  std::string message;
  using K = AnswerField::Kind;
  const AnswerField fields[] = {{"status", K::kBool, &status}, {"message", K::kText, &message}};
  // Only a reply that fails decoding turns into an error.
  if (auto err = DecodeAnswer(ex.body, fields)) {
    return base::Error(base::Sprintf("error decoding response JSON: %v", err.text()));
  }
  return base::Error();
}

}  // namespace api
