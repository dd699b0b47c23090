/*
 * The gate's local HTTP API. The constructor registers fixed method and path pairs, and dispatch
 * normalises each request path, runs the first matching member handler, or answers 405 or 404 in
 * plain text. Most handlers parse the body into a typed request, call the function the gate stored
 * through the matching On... setter when one is stored, and write JSON in one of three shapes:
 * Plain (sorted keys), Coded, or a route's own ordered shape. Listen binds and then serves; Stop
 * marks the server stopped so that a later Listen returns before binding; WaitListening lets
 * another thread wait for Listen's bind result.
 */
#include "localapi/server.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "backend/time_text.h"
#include "config/version.h"
#include "http/api_log.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;                 // keys in sorted order: the plain answers
using OrderedJson = nlohmann::ordered_json;  // keys as written: every other answer shape

// The message of every plain success answer, e.g. {"message":"success","status":true}.
constexpr const char* kSuccess = "success";

// Every JSON answer goes out with HTTP 200, failures included: success or failure lives in the
// body's status (and code) keys.
template <class J>
void WriteJson(ServerResponse& res, const J& body) {
  res.status = 200;
  res.contentType = "application/json";
  // Texts from slots (a journal excerpt, an error) may hold invalid UTF-8.
  res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {"message": ..., "status": ...} with the route's extra keys, sorted.
void Plain(ServerResponse& res, bool status, const std::string& message,
           Json extra = Json::object()) {
  // Set after the route's extra keys, so an extra key of the same name cannot replace them; Json
  // sorts its keys, so get logger answers {"data":...,"message":"success","status":true}.
  extra["status"] = status;
  extra["message"] = message;
  WriteJson(res, extra);
}

// Keys come out in the order written: status, code, message.
void Coded(ServerResponse& res, bool status, int code, const std::string& message) {
  OrderedJson j;
  j["status"] = status;
  j["code"] = code;
  j["message"] = message;
  WriteJson(res, j);
}

// The server's own answer to a body it could not read.
void BodyFailure(ServerResponse& res, const BodyError& err) {
  // Unlike the JSON answers, this one carries the parser's own HTTP status.
  res.status = err.status;
  res.contentType = "text/plain; charset=utf-8";
  res.body = err.text;
}

// On failure the response is already written and nullopt comes back; the caller must return
// without touching res again.
template <class R>
std::optional<R> ReadOrFail(const ServerRequest& req, ServerResponse& res) {
  auto parsed = ParseBody<R>(req.Header("Content-Type"), req.body);
  if (!parsed) {
    BodyFailure(res, parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Routes that add rollback keys append them after these two, because ordered_json keeps insertion
// order.
OrderedJson FirmwareData() {
  OrderedJson data;
  data["version"] = config::kVersion;
  data["change_log"] = config::kChangeLog;
  return data;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The form a path is matched in: without scheme and host (a request may name them), rooted,
// lower case, without one trailing "/".
std::string RoutePath(std::string_view path) {
  if (const auto scheme = path.find("://");
      scheme != std::string_view::npos && path.find('/') > scheme) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  std::string p = Lower(path);
  // Makes a route registered without its leading "/" (check-vehicle-lock) match a request for the
  // rooted path.
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  // Only one slash goes: "/x//" becomes "/x/", and the root "/" is kept.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Escapes the five characters & < > " ' so that the request path echoed in the 404 body cannot
// carry markup.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

HttpServer::Options ApiServer::DefaultOptions() {
  HttpServer::Options o;
  // The head may hold at most 4096 bytes; 4u << 20 is 4194304 bytes, the 4 MiB body limit.
  o.maxHead = 4096;
  o.maxBody = 4u << 20;
  // A connection that says nothing for 30 s is closed, and a request must arrive whole within
  // 60 s of its request line: a client that connects and stalls cannot keep its place for long,
  // while a 4 MiB body still fits through a slow link. One host (a tool gone wrong, or someone
  // who should not be on the operator's network) cannot take every place: the other hosts keep
  // being served.
  o.idleTimeout = 30s;
  o.requestTimeout = 60s;
  // With 64 per address against 256 in all, one host can hold at most a quarter of the
  // connections.
  o.maxConnections = 256;
  o.maxConnectionsPerAddress = 64;
  return o;
}

// Every request goes through dispatch; the routes below are tried in the order they are
// registered.
ApiServer::ApiServer(HttpServer::Options options)
    : http_([this](const ServerRequest& req, ServerResponse& res) { dispatch(req, res); },
            options) {
  route("POST", "/api/v1/gate/set_state", &ApiServer::setGateStateHandler);
  route("POST", "/api/v1/gate/set_lpr", &ApiServer::setLprStateHandler);
  route("POST", "/api/v1/gate/set_nfc", &ApiServer::SetNFCHandler);
  route("POST", "/api/v1/gate/set_nfc_status", &ApiServer::updateNFCStatus);
  route("POST", "/api/v1/gate/set_parking_rate", &ApiServer::setParkingRateHandler);
  route("GET", "/api/v1/gate/logger", &ApiServer::getLoggerHandler);
  route("POST", "/api/v1/gate/reset_transaction", &ApiServer::ResetTransaction);
  route("GET", "/api/v1/gate/ping", &ApiServer::pingManlessHandler);
  route("POST", "/api/v1/gate/set_lock_state", &ApiServer::setLockGateState);
  route("POST", "/api/v1/gate/restart_service", &ApiServer::setRestartServiceState);
  route("GET", "/api/v1/gate/get_gate_state", &ApiServer::getGateStateHandler);
  route("GET", "/api/v1/gate/version", &ApiServer::getFirmwareVersion);
  route("POST", "/api/v1/gate/ota", &ApiServer::firwareUpdate);
  route("GET", "/api/v1/gate/is-rollbackable", &ApiServer::isRollbackable);
  route("POST", "/api/v1/gate/rollback", &ApiServer::rollback);
  route("POST", "/api/v1/gate/cv_loop_event", &ApiServer::cvLoopEvent);
  route("POST", "/api/v1/gate/cv_loop_state", &ApiServer::cvLoopState);
  route("POST", "/api/v1/gate/update-property", &ApiServer::updateProperty);
  route("POST", "api/v1/gate/check-vehicle-lock", &ApiServer::vehicleLockCheck);
  route("POST", "/api/v1/intercom/signaling", &ApiServer::intercomEventHandler);
  route("GET", "/api/v1/gate/manless-version", &ApiServer::getManlessVersion);
}

ApiServer::~ApiServer() {
  // Stop wakes any WaitListening waiter before http_ stops.
  Stop();
}

void ApiServer::route(std::string method, std::string path, Handler handler) {
  // Paths go through the same RoutePath as requests, so registration and lookup compare identical
  // forms.
  routes_.push_back({std::move(method), RoutePath(path), handler});
}

void ApiServer::dispatch(const ServerRequest& req, ServerResponse& res) {
  const std::string path = RoutePath(req.path);
  std::string allowed;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    // A GET route also answers HEAD; the first route matching both path and method wins.
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      (this->*r.handler)(req, res);
      return;
    }
    // Collects the methods of routes on this path for the Allow header: a path with only a POST
    // route, asked with GET, gets 405 and "Allow: POST"; a GET route lists "GET, HEAD".
    allowed += (allowed.empty() ? "" : ", ") + r.method + (r.method == "GET" ? ", HEAD" : "");
  }
  res.contentType = "text/plain; charset=utf-8";
  if (!allowed.empty()) {
    res.status = 405;
    res.body = "Method Not Allowed";
    res.headers.emplace_back("Allow", allowed);
    return;
  }
  // Reached only when no route has this path at all.
  res.status = 404;
  // Echoes the request's raw path (escaped), not its normalised form.
  res.body = "Cannot " + req.method + " " + HtmlEscape(req.path);
}

// ---------------------------------------------------------------------------------------------
// Slots.

void ApiServer::OnSetGateState(SetGateStateFn fn) {
  // Each setter stores the function its route reads through slot(); with an empty slot the plain
  // routes and the OTA route answer success with empty data, rollback answers failure, and routes
  // 16 to 21 answer false with their own codes.
  fill(onSetGateStateHandler, std::move(fn));
}
void ApiServer::OnSetLprState(SetLprStateFn fn) {
  fill(onSetLprStateHandler, std::move(fn));
}
void ApiServer::OnSetNFCState(SetNFCFn fn) {
  fill(onSetNFCHandler, std::move(fn));
}
void ApiServer::OnSetParkingRateState(SetParkingRateFn fn) {
  fill(onSetParkingRateHandler, std::move(fn));
}
void ApiServer::OnResetTransactionHandlerState(ResetTransactionFn fn) {
  fill(onResetTransactionHandler, std::move(fn));
}
void ApiServer::OnUpdateNFCStatusState(UpdateNFCStatusFn fn) {
  fill(onUpdateNFCStatusHandler, std::move(fn));
}
void ApiServer::OnGetLogHandlerState(GetLogFn fn) {
  fill(onGetLogHandler, std::move(fn));
}
void ApiServer::OnSetLockGateState(SetLockGateFn fn) {
  fill(onSetLockGate, std::move(fn));
}
void ApiServer::OnSetRestartServiceState(RestartServiceFn fn) {
  fill(onRestartService, std::move(fn));
}
void ApiServer::OnGetGateStateState(GetStateFn fn) {
  fill(onGetStateHandler, std::move(fn));
}
void ApiServer::OnFirmwareUpdateState(FirmwareUpdateFn fn) {
  fill(onFirmwareUpdateHandler, std::move(fn));
}
void ApiServer::OnIsRollbackableState(IsRollbackableFn fn) {
  fill(onIsRollbackableHandler, std::move(fn));
}
void ApiServer::OnRollbackState(RollbackFn fn) {
  fill(onRollbackHandler, std::move(fn));
}
void ApiServer::OnCVLoopEvent(CVLoopEventFn fn) {
  fill(onCVLoopEventHandler, std::move(fn));
}
void ApiServer::OnCVLoopState(CVLoopStateFn fn) {
  fill(onCVLoopStateHandler, std::move(fn));
}
void ApiServer::OnUpdateProperty(UpdatePropertyFn fn) {
  fill(onUpdatePropertyHandler, std::move(fn));
}
void ApiServer::OnVehicleLockCheck(VehicleLockCheckFn fn) {
  fill(onVehicleLockCheckHandler, std::move(fn));
}
void ApiServer::OnIntercomEvent(IntercomEventFn fn) {
  fill(onIntercomEventHandler, std::move(fn));
}
void ApiServer::OnGetManlessVersion(GetManlessVersionFn fn) {
  fill(onGetManlessVersionHandler, std::move(fn));
}

// ---------------------------------------------------------------------------------------------
// Serving.

void ApiServer::Listen(const std::string& address) {
  {
    // After Stop nothing is served: do not take a port that would only queue connections.
    std::lock_guard lock(listenMu_);
    // A Listen after Stop binds nothing and returns.
    if (stopped_) return;
  }
  // Bind runs without listenMu_ held, so Port and WaitListening are not blocked meanwhile.
  auto port = http_.Bind(address);
  {
    std::lock_guard lock(listenMu_);
    if (port) port_ = *port;
    // Set on failure as well, so a waiter wakes either way; on failure port_ keeps its earlier
    // value.
    listenDone_ = true;
  }
  listenChanged_.notify_all();
  if (!port) {
    // Nothing is served after this; say why rather than end silently.
    LogServer().Errorf("Web server listen failed: %v", port.error());
    return;
  }
  http_.Serve();
}

void ApiServer::Stop() {
  {
    std::lock_guard lock(listenMu_);
    // Also sets listenDone_, so WaitListening returns at once after Stop, with port_ as it stands.
    stopped_ = true;
    listenDone_ = true;
  }
  listenChanged_.notify_all();
  http_.Stop();
}

int ApiServer::Port() const {
  std::lock_guard lock(listenMu_);
  return port_;
}

int ApiServer::WaitListening(std::chrono::milliseconds limit) const {
  std::unique_lock lock(listenMu_);
  // Returns after at most limit even if Listen never bound; the caller gets whatever port_ holds
  // then.
  listenChanged_.wait_for(lock, limit, [this] { return listenDone_; });
  return port_;
}

// ---------------------------------------------------------------------------------------------
// Routes 1 to 11: plain answers.

void ApiServer::setGateStateHandler(const ServerRequest& req, ServerResponse& res) {
  // A body that cannot be read gets the server's own status and text, and the slot is never
  // called.
  auto r = ReadOrFail<SetGateStateRequest>(req, res);
  if (!r) return;
  auto& log = LogServer();
  log.Infof("Gate State: %v", *r);
  // Without a stored function the route still answers success.
  if (auto fn = slot(onSetGateStateHandler)) {
    // The gate acts on itself: a gate id in the body is not passed on.
    if (auto err = fn("", r->State, r->Reason, r->PlateNumber, r->InDate, r->OutDate, r->MemberName,
                      r->Image.LicensePlate, r->Image.Vehicle, r->Image.Face)) {
      log.Error(r->State, " gate failed");
      // The slot's error text becomes the message, with status false.
      return Plain(res, false, err.text());
    }
  }
  log.Info(r->State, " gate success");
  Plain(res, true, kSuccess);
}

void ApiServer::setLprStateHandler(const ServerRequest& req, ServerResponse& res) {
  auto r = ReadOrFail<SetLprRequest>(req, res);
  if (!r) return;
  auto& log = LogServer();
  log.Infof("set LPR: %v", *r);
  if (auto fn = slot(onSetLprStateHandler)) {
    if (auto err = fn(r->TransactionId, r->PlateNumber, r->LprData, Float2bool(r->LprDetected),
                      Float2bool(r->IsMember), Float2bool(r->IsMembership))) {
      log.Error("set LPR failed");
      return Plain(res, false, err.text());
    }
  }
  log.Info("set LPR success");
  Plain(res, true, kSuccess);
}

void ApiServer::SetNFCHandler(const ServerRequest& req, ServerResponse& res) {
  auto r = ReadOrFail<SetNFCRequest>(req, res);
  if (!r) return;
  auto& log = LogServer();
  log.Infof("set NFC: %v", *r);
  if (auto fn = slot(onSetNFCHandler)) {
    if (auto err = fn(r->Status, r->Raw, r->CardType, r->CardNumber)) {
      log.Error("set NFC failed");
      return Plain(res, false, err.text());
    }
  }
  log.Info("set NFC success");
  Plain(res, true, kSuccess);
}

void ApiServer::updateNFCStatus(const ServerRequest& req, ServerResponse& res) {
  auto r = ReadOrFail<UpdateNFCStatusRequest>(req, res);
  if (!r) return;
  if (auto fn = slot(onUpdateNFCStatusHandler)) {
    if (auto err = fn(r->Status)) {
      LogServer().Info("update NFC Status Failed");
      return Plain(res, false, err.text());
    }
  }
  Plain(res, true, kSuccess);
}

void ApiServer::setParkingRateHandler(const ServerRequest& req, ServerResponse& res) {
  auto r = ReadOrFail<SetParkingRateRequest>(req, res);
  if (!r) return;
  auto& log = LogServer();
  log.Infof("set parking rate: %v", *r);
  if (auto fn = slot(onSetParkingRateHandler)) {
    if (auto err = fn(ParseRateText(r->ParkingRate), ParseRateText(r->AmountFine), r->QrisValue,
                      r->InDate, r->OutDate, r->PlateNumber, r->LprData, r->Image.LicensePlate,
                      r->Image.Vehicle, r->Image.Face, r->TransactionId, r->GenerateQris)) {
      log.Error("set parking rate failed");
      return Plain(res, false, err.text());
    }
  }
  log.Info("set parking rate success");
  Plain(res, true, kSuccess);
}

void ApiServer::getLoggerHandler(const ServerRequest& req, ServerResponse& res) {
  auto r = ReadOrFail<GetLogRequest>(req, res);
  if (!r) return;
  auto& log = LogServer();
  log.Infof("get logger: %v", *r);
  std::string text;
  if (auto fn = slot(onGetLogHandler)) {
    // The slot returns either the excerpt text or an error; the text travels as "data".
    auto got = fn(r->DateSince, r->HourSince, r->DateUntil, r->HourUntil, r->Tag);
    if (!got) {
      log.Error("get logger Failed");
      return Plain(res, false, got.error().text());
    }
    text = std::move(*got);
  }
  log.Info("get logger success");
  Plain(res, true, kSuccess, Json{{"data", std::move(text)}});
}

void ApiServer::ResetTransaction(const ServerRequest& req, ServerResponse& res) {
  auto r = ReadOrFail<ResetTransactionRequest>(req, res);
  if (!r) return;
  auto& log = LogServer();
  log.Infof("reset transaction: %v", r->GateId);
  if (auto fn = slot(onResetTransactionHandler)) {
    if (auto err = fn(r->GateId)) {
      log.Error("reset member transaction failed");
      return Plain(res, false, err.text());
    }
  }
  log.Info("reset member transaction success");
  Plain(res, true, kSuccess);
}

void ApiServer::pingManlessHandler(const ServerRequest&, ServerResponse& res) {
  // No body is read: the answer is always success.
  Plain(res, true, kSuccess);
}

void ApiServer::setLockGateState(const ServerRequest& req, ServerResponse& res) {
  auto r = ReadOrFail<SetLockStateRequest>(req, res);
  if (!r) return;
  auto& log = LogServer();
  log.Infof("set Manless Lock State request: %v", r->State);
  if (auto fn = slot(onSetLockGate)) {
    if (auto err = fn(r->State)) {
      log.Error("Set Manless Lock State Failed");
      return Plain(res, false, err.text());
    }
  }
  log.Info("set Manless Lock State success");
  Plain(res, true, kSuccess);
}

// The request is ignored entirely; only the slot's result matters.
void ApiServer::setRestartServiceState(const ServerRequest&, ServerResponse& res) {
  auto& log = LogServer();
  log.Info("set manless restart service");
  if (auto fn = slot(onRestartService)) {
    if (auto err = fn()) {
      log.Info("set manless restart failed");
      return Plain(res, false, err.text());
    }
  }
  log.Info("set manless restart success");
  Plain(res, true, kSuccess);
}

void ApiServer::getGateStateHandler(const ServerRequest&, ServerResponse& res) {
  auto& log = LogServer();
  log.Info("get Gate State Request");
  // Default-constructed, so without a slot the answer carries the default position and state.
  GateStateResult state;
  if (auto fn = slot(onGetStateHandler)) {
    state = fn();
    if (state.err) {
      log.Error("Get Gate State failed");
      return Plain(res, false, state.err.text());
    }
  }
  log.Info("get Gate State success");
  // Sorted keys give message, position, state, status in that order.
  Plain(res, true, kSuccess,
        Json{{"position", std::move(state.gatePos)}, {"state", std::move(state.gateLockingState)}});
}

// ---------------------------------------------------------------------------------------------
// Routes 12 to 15: the build's versions, update and rollback.

void ApiServer::getFirmwareVersion(const ServerRequest&, ServerResponse& res) {
  // No slot: the answer is always true with the compiled-in version and change log.
  OrderedJson j;
  j["status"] = true;
  j["message"] = kSuccess;
  j["data"] = FirmwareData();
  WriteJson(res, j);
}

void ApiServer::firwareUpdate(const ServerRequest& req, ServerResponse& res) {
  auto r = ReadOrFail<FirmwareUpdateRequest>(req, res);
  if (!r) return;
  auto& log = LogServer();
  log.Infof("OTA firmware update request: %v", r->OtaUrl);
  std::string version;
  if (auto fn = slot(onFirmwareUpdateHandler)) {
    auto got = fn(r->OtaUrl);
    if (!got) {
      log.Error("OTA firmware update failed: ", got.error().text());
      return Plain(res, false, got.error().text());
    }
    version = std::move(*got);
  }
  log.Info("OTA firmware update success");
  OrderedJson j;
  j["status"] = true;
  j["message"] = kSuccess;
  // The version comes from the slot (empty without one); the change log is a fixed text, not the
  // build's kChangeLog.
  j["data"] = {{"version", std::move(version)},
               {"change_log", "restart service to load the change log"}};
  WriteJson(res, j);
}

void ApiServer::isRollbackable(const ServerRequest&, ServerResponse& res) {
  bool rollbackable = false;
  // Without a slot the answer is false with the "NOT rollbackable" message, yet data still carries
  // both version pairs.
  if (auto fn = slot(onIsRollbackableHandler)) rollbackable = fn().rollbackable;
  OrderedJson data = FirmwareData();
  data["rollback_version"] = config::kRollbackVersion;
  data["rollback_change_log"] = config::kRollbackChangeLog;
  OrderedJson j;
  j["status"] = rollbackable;
  j["message"] = rollbackable
                     ? "the manless firmware is rollbackable"
                     : "the manless firmware is NOT rollbackable, you have to rollback manually";
  j["data"] = std::move(data);
  WriteJson(res, j);
}

void ApiServer::rollback(const ServerRequest&, ServerResponse& res) {
  bool ok = false;
  // Stays as the message when no slot is stored.
  std::string message =
      "rollback failed. the app version is not changed. please check the firmware version to "
      "check the firmware version anf change logs";
  if (auto fn = slot(onRollbackHandler)) {
    const RollbackResult r = fn();
    ok = !r.err;
    message = ok ? "rollback successed. restart the app to complete the process"
                 : base::Sprintf(
                       "rollback failed. the app version is not changed. error due to: %v", r.err);
  }
  OrderedJson data = FirmwareData();
  data["rollback_version"] = config::kRollbackVersion;
  data["rolback_change_log"] = config::kRollbackChangeLog;  // sic: clients read this spelling
  OrderedJson j;
  j["status"] = ok;
  j["message"] = std::move(message);
  j["data"] = std::move(data);
  WriteJson(res, j);
}

// ---------------------------------------------------------------------------------------------
// Routes 16 to 21: their own answers, also to a body that cannot be read.

void ApiServer::cvLoopEvent(const ServerRequest& req, ServerResponse& res) {
  // Unlike routes 1 to 15, an unreadable body gets a JSON answer with status false and the
  // parser's text, under HTTP 200.
  auto r = ParseBody<CVLoopEventRequest>(req.Header("Content-Type"), req.body);
  if (!r) return Plain(res, false, r.error().text);
  auto& log = LogServer();
  log.Infof("cv as loop request: %v", *r);
  auto fn = slot(onCVLoopEventHandler);
  if (!fn) {
    log.Warnf("cv as %s event is not implemented yet", r->LoopType);
    // No slot: status false with an empty message.
    return Plain(res, false, "");
  }
  const base::Error err = fn(r->LoopStatus, r->LoopType);
  // A LoopType of "X" gives "cv as X event success", or "cv as X event failed: " followed by the
  // error.
  const std::string message = err ? base::Sprintf("cv as %s event failed: %v", r->LoopType, err)
                                  : base::Sprintf("cv as %s event success", r->LoopType);
  log.Info(message);
  Plain(res, !err, message);
}

void ApiServer::cvLoopState(const ServerRequest& req, ServerResponse& res) {
  auto r = ParseBody<CVLoopStateRequest>(req.Header("Content-Type"), req.body);
  if (!r) return Plain(res, false, r.error().text);
  auto& log = LogServer();
  log.Infof("cv as loop request: %v", *r);
  auto fn = slot(onCVLoopStateHandler);
  if (!fn) {
    log.Warn("cv as loop state is not implemented yet");
    return Plain(res, false, "");
  }
  const base::Error err = fn(r->Loop1State, r->Loop2State);
  const std::string message = err ? base::Sprintf("set cv loop state failed: %v", err)
                                  : std::string("set cv loop state success");
  log.Info(message);
  Plain(res, !err, message);
}

void ApiServer::updateProperty(const ServerRequest& req, ServerResponse& res) {
  auto& log = LogServer();
  auto r = ParseBody<UpdatePropertyRequest>(req.Header("Content-Type"), req.body);
  if (!r) {
    log.Errorf("update property failed: %s", r.error().text);
    // 400 is a code inside the body only; WriteJson still sends HTTP 200.
    return Coded(res, false, 400, r.error().text);
  }
  log.Infof("update property request: %s", r->ToJson());
  auto fn = slot(onUpdatePropertyHandler);
  if (!fn) {
    log.Info("Update property success");
    // Code 400 here means no slot is stored, not a bad request.
    return Coded(res, false, 400, "Update property not implemented");
  }
  // How many properties changed is the receiver's own business.
  if (auto applied = fn(r->LocationId, r->Data); !applied) {
    log.Error("update property failed");
    return Coded(res, false, 500,
                 base::Sprintf("update property failed: %s", applied.error().text()));
  }
  log.Info("Update property success");
  Coded(res, true, 200, "Data berhasil disinkron");
}

void ApiServer::vehicleLockCheck(const ServerRequest& req, ServerResponse& res) {
  auto& log = LogServer();
  auto r = ParseBody<VehicleLockCheckRequest>(req.Header("Content-Type"), req.body);
  if (!r) {
    log.Info("Vehicle lock check failed");
    return Coded(res, false, 400, r.error().text);
  }
  log.Infof("vehicle lock check request: %v", *r);
  auto fn = slot(onVehicleLockCheckHandler);
  if (!fn) {
    log.Info("Vehicle lock check success");
    // No slot: status false, code 0 and an empty message.
    return Coded(res, false, 0, "");
  }
  if (auto err = fn(r->IsLock)) {
    log.Info("Vehicle lock check failed");
    return Coded(res, false, 500, base::Sprintf("vehicle lock check failed: %s", err.text()));
  }
  log.Info("Vehicle lock check success");
  // The success message depends only on the request's IsLock flag.
  Coded(res, true, 200, r->IsLock ? "Kendaraan terkunci" : "Kendaraan tidak terkunci");
}

void ApiServer::intercomEventHandler(const ServerRequest& req, ServerResponse& res) {
  // The intercom answer has its own shape: sdp, code, message, in that order.
  const auto answer = [&res](const std::string& sdp, int code, const std::string& message) {
    OrderedJson j;
    j["sdp"] = sdp;
    j["code"] = code;
    j["message"] = message;
    WriteJson(res, j);
  };
  auto r = ParseBody<IntercomRequest>(req.Header("Content-Type"), req.body);
  // A body that cannot be read is reported as code 500 in the body, with an empty sdp.
  if (!r) return answer("", 500, "Internal Server Error: " + r.error().text);
  LogServer().Infof("intercom event request: %v", r->Sdp);
  auto fn = slot(onIntercomEventHandler);
  // No slot: empty sdp, code 0, empty message.
  if (!fn) return answer("", 0, "");
  auto got = fn(r->Sdp);
  if (!got) return answer("", 500, "Internal Server Error: " + got.error().text());
  // The slot's answer SDP is passed back unchanged.
  answer(*got, 200, "Local Success Connect to Manless");
}

void ApiServer::getManlessVersion(const ServerRequest&, ServerResponse& res) {
  const auto answer = [&res](bool status, int code, const std::string& message,
                             const ManlessVersionResult& v) {
    OrderedJson j;
    j["status"] = status;
    j["code"] = code;
    j["message"] = message;
    // Maps the result's fields to the keys clients read, e.g. manlessOTAVersion to
    // "ota_manless_version".
    j["data"] = {{"gate", v.gateId},
                 {"location", v.locationName},
                 {"manless_version", v.manlessCurrentVersion},
                 {"ota_manless_version", v.manlessOTAVersion},
                 {"fe_version", v.feCurrentVersion},
                 {"ota_fe_version", v.feOTAVersion}};
    WriteJson(res, j);
  };
  auto& log = LogServer();
  log.Info("get manless version request");
  auto fn = slot(onGetManlessVersionHandler);
  if (!fn) {
    log.Info("get manless version success");
    // Without a slot the data object holds a default-constructed result's fields.
    return answer(false, 0, "", {});
  }
  const ManlessVersionResult v = fn();
  if (v.err) {
    log.Error("get manless version failed");
    // On failure data is built from a default result, not from v, so none of v's fields are sent.
    return answer(false, 500, base::Sprintf("get manless version failed: %s", v.err.text()), {});
  }
  log.Info("get manless version success");
  answer(true, 200, "get manless version success", v);
}

}  // namespace api
