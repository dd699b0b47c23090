// Entry-side operations: the plate check on arrival, the gate-in request, the withdrawal of an
// entry whose ticket did not print, and the member notification.
#include "backend/client.h"
#include "backend/client_internal.h"
#include "http/api_log.h"

namespace api {

using client_detail::ImagesOf;
using client_detail::OpClock;
using client_detail::TextOr;

// Unlike the other operations, it calls send with a full address instead of exchange with a path,
// because the path depends on gateType, and so it decodes the answer itself.
CheckLPRResult ApiClient::CheckLPR(const std::string& gateId, const std::string& gateType,
                                   const std::string& vehicleType, const std::string& plate_number,
                                   const std::string& date) {
  auto& log = LogClient();
  const OpClock clock;
  Form form;
  form.Add("source", "MANLESS")
      .Add("gate_id", gateId)
      .Add("vehicle_type", vehicleType)
      .Add("plate_number", plate_number)
      .Add("date", date)
      .Add("tracking_code", GetTrackingCode());
  // Encoded once: the same text goes to the log and is the request body.
  const std::string body = form.Encode();
  log.Info("Check LPR gate id ", gateId);
  log.Info("Check LPR ", gateType);
  log.Info("check lpr body: ", body);

  // Only the two gate types have a check; any other type has no address, so the exchange fails.
  std::string url;
  if (gateType == "in") {
    url = GetBaseUrl() + "/api/v2/gate/in/check-lpr";
  } else if (gateType == "out") {
    url = GetBaseUrl() + "/api/v2/gate/out/check-lpr";
  }
  ApiClientResponse answer;
  Exchange ex = send("POST", url, body, "application/x-www-form-urlencoded", true);
  // Decoding runs only after a clean exchange, and a decode error is folded into ex.failure so
  // that the one switch below sorts every kind of failure.
  if (ex.failure == Failure::kNone) {
    if (auto err = answer.Decode(ex.body)) {
      ex.failure = Failure::kDecode;
      ex.err = std::move(err);
    }
  }

  CheckLPRResult r;
  // Each failure returns a result that holds only the exchange's error: no fields are read and no
  // timing lines are written.
  switch (ex.failure) {
    case Failure::kNone:
      break;
    case Failure::kBuild:
      log.Error("Check LPR failed ", ex.err.text());
      r.err = ex.err;
      return r;
    case Failure::kTransport:
      log.Error("Check LPR failed1 ", ex.err.text());
      r.err = ex.err;
      return r;
    case Failure::kDecode:
      log.Info("Check LPR failed2 ", ex.err.text());
      r.err = ex.err;
      return r;
  }

  log.Info("Check LPR Status Code: ", ex.status);
  log.Info("Check LPR err code ", answer.Code);
  log.Infof("Check LPR response: %v", answer);

  // A status other than 200 returns the error of the answer's own code with no fields read. For
  // example, status 400 carrying code 611 gives CodeError(611).
  if (ex.status != 200) {
    r.err = CodeError(answer.Code);
    return r;
  }
  // A null, array or text Data also stops here, before any field is read.
  if (!answer.Data.is_object()) {
    log.Error("Data is nill", answer.Message);
    r.err = CodeError(answer.Code);
    return r;
  }

  const nlohmann::json& data = answer.Data;
  // A missing transaction id or plate only leaves the field empty and does not end the check,
  // unlike the gate-in read below.
  if (auto v = TextOf(data, "transaction_id")) {
    r.trxId = *v;
  } else {
    log.Info("Data[transaction] is null");
  }
  if (auto v = TextOf(data, "plate_number")) {
    r.plateNumber = *v;
  } else {
    log.Info("Data[plate_number] is null");
  }
  // TextOr gives an empty text when lpr_data is absent or not a text.
  r.lprData = TextOr(data, "lpr_data");
  if (auto v = TextOf(data, "member_name")) {
    r.nameMember = *v;
  } else {
    log.Info("transaction non member");
  }
  // ObjectOf's result goes straight to ImagesOf, which turns a null into three empty references,
  // so a missing image object is no error here.
  const auto images = ImagesOf(ObjectOf(data, "image"));
  r.lpImage = images.licensePlate;
  r.vehicleImage = images.vehicle;
  r.faceImage = images.face;
  // FlagOf reads each of these as false when it is absent or not a number.
  r.lprDetected = client_detail::FlagOf(data, "lpr_detected");
  r.isMember = client_detail::FlagOf(data, "is_member");
  r.isMembership = client_detail::FlagOf(data, "is_membership");

  log.Info("Check LPR success");
  // The timing lines are written only on this path; every earlier return skips them.
  clock.Log(log, "LPR check start: ", "LPR check finish: ", "check lpr latency: %d ms");

  // A refusal still carries everything read: the plate check stores it and acts on the code.
  if (answer.Code != 200) r.err = CodeError(answer.Code);
  return r;
}

// Posts the entry to a fixed path through exchange, which is handed the form itself and the answer
// to fill.
GateInResult ApiClient::GateIn(const std::string& gateId, const std::string& credType,
                               const std::string& credData, const std::string& vehicleType,
                               const std::string& lprData, const std::string& trxId,
                               const std::string& plate_number, const std::string& date) {
  auto& log = LogClient();
  const OpClock clock;
  Form form;
  form.Add("source", "MANLESS")
      .Add("gate_id", gateId)
      .Add("ticket_id", credData)
      .Add("credentials_type", credType)
      .Add("vehicle_type", vehicleType)
      .Add("lpr_data", lprData)
      .Add("transaction_id", trxId)
      .Add("plate_number", plate_number)
      .Add("date", date)
      .Add("tracking_code", GetTrackingCode());
  // The encoded form is built here only for the log.
  log.Info("gate in body: ", form.Encode());

  ApiClientResponse answer;
  const Exchange ex = exchange("POST", "/api/v2/gate/in", form, answer);
  GateInResult r;
  // The three failures differ only in their log lines; each returns the exchange's own error and
  // nothing else.
  switch (ex.failure) {
    case Failure::kNone:
      break;
    case Failure::kBuild:
      log.Error("Gate in failed 1");
      r.err = ex.err;
      return r;
    case Failure::kTransport:
      log.Error("Gate in failed 1 : ", ex.err.text());
      r.err = ex.err;
      return r;
    case Failure::kDecode:
      log.Error("Gate in failed 2: ", ex.err.text());
      r.err = ex.err;
      return r;
  }

  log.Info("Gate In Status Code: ", ex.status);
  log.Info("Gate In err code ", answer.Code);
  log.Infof("Gate In response: %v", answer);
  // Timed before the status check, so these lines appear for a non-200 status too, unlike in the
  // plate check.
  clock.Log(log, "gate in start: ", "gate in finish: ", "gate in latency: %d ms");

  if (ex.status != 200) {
    r.err = CodeError(answer.Code);
    return r;
  }

  // Read in order, stopping at the first missing required value; what was read so far goes
  // back with the error.
  const nlohmann::json& data = answer.Data;
  // Without a ticket id nothing is stored in r, and the error is built from the answer's code.
  const auto ticketId = TextOf(data, "ticket_id");
  if (!ticketId) {
    log.Error("Gate in failed : there is no ticket id");
    r.err = CodeError(answer.Code);
    return r;
  }
  const auto cardBalance = NumberOf(data, "card_balance_status");
  // A card_balance_status that is absent or not a number counts as true; a number goes through
  // Float2bool.
  const bool cardBalStatus = !cardBalance || Float2bool(*cardBalance);
  // Stored before the plate check, so a missing plate or image still hands the ticket back with
  // its error.
  r.ticketId = *ticketId;
  r.cardBalStatus = cardBalStatus;

  const auto plateNumber = TextOf(data, "plate_number");
  if (!plateNumber) {
    log.Error("Gate in failed : there is no plate number");
    r.err = base::Error("there is no plate number");
    return r;
  }
  r.plateNumber = *plateNumber;

  // Here the image object is required, while the plate check accepts its absence.
  const nlohmann::json* image = ObjectOf(data, "image");
  if (image == nullptr) {
    log.Error("Gate in failed : there is no lpr data");
    r.err = base::Error("there is no lpr data");
    return r;
  }
  // Read only after the image check, so a missing image also leaves nameMember empty.
  if (auto v = TextOf(data, "member_name")) {
    r.nameMember = *v;
  } else {
    log.Info("transaction non member");
  }
  const auto images = ImagesOf(image);
  r.lpImage = images.licensePlate;
  r.vhImage = images.vehicle;
  r.fcImage = images.face;
  log.Infof("%v", *image);

  // With status 200 but another answer code, every field read above goes back together with the
  // code's error.
  if (answer.Code == 200) {
    log.Info("Gate in success");
  } else {
    r.err = CodeError(answer.Code);
  }
  return r;
}

// Returns an empty base::Error on success and the failing one otherwise.
base::Error ApiClient::CancelGateIn(const std::string& trxId, const std::string& gateId) {
  auto& log = LogClient();
  const OpClock clock;
  Form form;
  form.Add("source", "MANLESS").Add("transaction_id", trxId).Add("gate_id", gateId);
  log.Info("cancel gate in body: ", form.Encode());

  ApiClientResponse answer;
  const Exchange ex = exchange("POST", "/api/v2/gate/delete-transaction", form, answer);
  // A build failure and any other failure both return the exchange's error; only the log text
  // differs.
  if (ex.failure == Failure::kBuild) {
    log.Error("cancel gate in failed, ", ex.err.text());
    return ex.err;
  }
  if (ex.failure != Failure::kNone) {
    log.Error("cancel gate in failed 2, ", ex.err.text());
    return ex.err;
  }

  log.Info("cancel gate in Status Code: ", ex.status);
  log.Info("cancel gate in err code ", answer.Code);
  log.Infof("cancel gate in response: %v", answer);
  clock.Log(log, "cancel gate in rate start: ", "cancel gate in finish: ",
            "cancel gate in latency: %d ms");

  // The code is checked before Data, so a refusal is reported by its code even when Data is
  // absent, and a success code still needs Data to be an object.
  if (answer.Code != 200) return CodeError(answer.Code);
  if (!answer.Data.is_object()) {
    log.Error("Data is nil");
    return base::Error("data is nil");
  }
  log.Info("cancel gate in success");
  return base::Error();
}

// Success rests on the answer's code alone: Data is never read and the request body is not logged.
base::Error ApiClient::MemberLock(const std::string& trxId, const std::string& date) {
  auto& log = LogClient();
  const OpClock clock;
  Form form;
  form.Add("source", "MANLESS").Add("transaction_id", trxId).Add("date", date);

  ApiClientResponse answer;
  const Exchange ex = exchange("POST", "/api/v2/trigger-member-notification", form, answer);
  if (ex.failure == Failure::kBuild) {
    log.Error(ex.err.text());
    return ex.err;
  }
  if (ex.failure != Failure::kNone) {
    log.Error("Member lock failed 2, ", ex.err.text());
    return ex.err;
  }

  log.Info("Member Lock Status Code: ", ex.status);
  log.Info("Member Lock err code ", answer.Code);
  log.Infof("Member Lock response: %v", answer);
  clock.Log(log, "member lock trigger start: ", "member lock trigger finish: ",
            "member lock trigger latency: %d ms");

  if (answer.Code != 200) return CodeError(answer.Code);
  log.Info("Member lock trigger success");
  return base::Error();
}

}  // namespace api
