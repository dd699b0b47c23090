// The gate's local HTTP control API.
//
// The operator's monitoring tools, the vision loop detector, the intercom console and the
// maintenance tools reach the gate here. The server decides nothing itself: every route reads its
// request, logs it on the "SERVER" logger, calls the one slot that start-up filled for it and
// turns the slot's result into a JSON answer. Routes, answers and log lines are fixed by the
// gate's clients; see server.cpp for the table.
//
// HTTP behaviour:
//  - Paths match regardless of letter case and of one trailing "/"; the query is ignored. Every
//    GET route also answers HEAD. An unknown path answers 404 "Cannot <METHOD> <path>", a known
//    path with another method 405 "Method Not Allowed" (both plain text).
//  - Request bodies are read as server_request.h describes. A body that cannot be read gets
//    HTTP 500 with the reader's message (422 for an unsupported Content-Type) as plain text, on
//    the routes that leave that answer to the server; the others answer in their own shape.
//  - Bodies up to 4 MiB (413 beyond). Request heads of 4096 bytes are read; a head the
//    connection's buffer cannot hold (from about 4 KiB in many lines to about 7 KiB in a few)
//    is refused with 431. Malformed requests get the HTTP library's own answers (400 and the
//    like).
//  - Every answer a route writes itself has HTTP status 200 and type "application/json".
//
// Concurrency: each connection is served on its own thread, so routes run at once, and one
// route may run several times at once; a slow slot holds only its own request. Slots are called
// on the request's thread and must be safe for that. They may be (re)registered at any time.
//
// Connections: a connection that sends nothing for `idleTimeout` (between requests too) is
// closed, and a request whose head or body is still arriving `requestTimeout` after its request
// line is dropped. At most `maxConnections` are open at once, `maxConnectionsPerAddress` of them
// from one address. The time a slot takes is not limited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/http_server.h"
#include "localapi/server_request.h"

namespace api {

// Results of the slots that return more than an error.
struct GateStateResult {
  std::string gatePos;
  std::string gateLockingState;
  base::Error err;
};

struct RollbackableResult {
  bool rollbackable = false;
  base::Error err;
};

struct RollbackResult {
  std::string rollbackVersion;
  std::string currentVersion;
  base::Error err;
};

struct ManlessVersionResult {
  std::string gateId;
  std::string locationName;
  std::string manlessCurrentVersion;
  std::string manlessOTAVersion;
  std::string feCurrentVersion;
  std::string feOTAVersion;
  base::Error err;
};

class ApiServer {
 public:
  using Text = const std::string&;
  using SetGateStateFn =
      std::function<base::Error(Text gateId, Text state, Text reason, Text lp, Text inDate,
                                Text outDate, Text memberName, Text lpImg, Text vhImg, Text fcImg)>;
  using SetLprStateFn = std::function<base::Error(
      Text trxID, Text plNumber, Text lprData, bool lprDetected, bool isMember, bool isMembership)>;
  using SetNFCFn =
      std::function<base::Error(std::int64_t status, Text raw, Text cardType, Text cardNumber)>;
  using SetParkingRateFn = std::function<base::Error(
      std::int64_t parkingRate, std::int64_t fineRate, Text qrisValue, Text inDate, Text outDate,
      Text plateNumber, Text lprData, Text lpImg, Text vhImg, Text fcImg, Text transactionId,
      bool generateQris)>;
  using ResetTransactionFn = std::function<base::Error(Text gateId)>;
  using UpdateNFCStatusFn = std::function<base::Error(std::int64_t status)>;
  using GetLogFn = std::function<base::Result<std::string>(
      Text dateSince, Text hourSince, Text dateUntil, Text hourUntil, Text tag)>;
  using SetLockGateFn = std::function<base::Error(Text state)>;
  using RestartServiceFn = std::function<base::Error()>;
  using GetStateFn = std::function<GateStateResult()>;
  using FirmwareUpdateFn = std::function<base::Result<std::string>(Text otaUrl)>;
  using IsRollbackableFn = std::function<RollbackableResult()>;
  using RollbackFn = std::function<RollbackResult()>;
  using CVLoopEventFn = std::function<base::Error(Text loopStatus, Text loopType)>;
  using CVLoopStateFn = std::function<base::Error(bool loop1State, bool loop2State)>;
  // Returns the number of properties applied.
  using UpdatePropertyFn =
      std::function<base::Result<int>(std::int64_t locationId, const GatePropertyUpdate& update)>;
  using VehicleLockCheckFn = std::function<base::Error(bool isLock)>;
  // Returns the answer SDP.
  using IntercomEventFn = std::function<base::Result<std::string>(Text sdp)>;
  using GetManlessVersionFn = std::function<ManlessVersionResult()>;

  // The connection limits of the gate's server: 4 MiB bodies, 4096-byte heads, 30 s of silence,
  // 60 s for a whole request, 256 connections and 64 from one address.
  static HttpServer::Options DefaultOptions();

  // NewApiServer: no slot filled, every route registered.
  ApiServer() : ApiServer(DefaultOptions()) {}
  explicit ApiServer(HttpServer::Options options);
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;
  ~ApiServer();

  void OnSetGateState(SetGateStateFn fn);
  void OnSetLprState(SetLprStateFn fn);
  void OnSetNFCState(SetNFCFn fn);
  void OnSetParkingRateState(SetParkingRateFn fn);
  void OnResetTransactionHandlerState(ResetTransactionFn fn);
  void OnUpdateNFCStatusState(UpdateNFCStatusFn fn);
  void OnGetLogHandlerState(GetLogFn fn);
  void OnSetLockGateState(SetLockGateFn fn);
  void OnSetRestartServiceState(RestartServiceFn fn);
  void OnGetGateStateState(GetStateFn fn);
  void OnFirmwareUpdateState(FirmwareUpdateFn fn);
  void OnIsRollbackableState(IsRollbackableFn fn);
  void OnRollbackState(RollbackFn fn);
  void OnCVLoopEvent(CVLoopEventFn fn);
  void OnCVLoopState(CVLoopStateFn fn);
  void OnUpdateProperty(UpdatePropertyFn fn);
  void OnVehicleLockCheck(VehicleLockCheckFn fn);
  void OnIntercomEvent(IntercomEventFn fn);
  void OnGetManlessVersion(GetManlessVersionFn fn);

  // Serves on "host:port" (host optional: every address; port 0: any free port) on the calling
  // task until Stop(). When the address cannot be listened on, logs why and returns at once.
  void Listen(const std::string& address);
  // Stops serving: Listen returns, open connections are closed, and Stop waits for the slots
  // still running to return. Later Listen calls return at once. Any task may call it.
  void Stop();
  // The port being served; 0 before Listen has bound it or when it could not.
  int Port() const;
  // Waits until Listen has bound its port or failed, at most `limit`. Returns Port().
  int WaitListening(std::chrono::milliseconds limit) const;

 private:
  using Handler = void (ApiServer::*)(const ServerRequest&, ServerResponse&);
  struct Route {
    std::string method;
    std::string path;  // rooted, lower case
    Handler handler;
  };

  void route(std::string method, std::string path, Handler handler);
  void dispatch(const ServerRequest& req, ServerResponse& res);

  // The routes, in registration order.
  void setGateStateHandler(const ServerRequest& req, ServerResponse& res);
  void setLprStateHandler(const ServerRequest& req, ServerResponse& res);
  void SetNFCHandler(const ServerRequest& req, ServerResponse& res);
  void updateNFCStatus(const ServerRequest& req, ServerResponse& res);
  void setParkingRateHandler(const ServerRequest& req, ServerResponse& res);
  void getLoggerHandler(const ServerRequest& req, ServerResponse& res);
  void ResetTransaction(const ServerRequest& req, ServerResponse& res);
  void pingManlessHandler(const ServerRequest& req, ServerResponse& res);
  void setLockGateState(const ServerRequest& req, ServerResponse& res);
  void setRestartServiceState(const ServerRequest& req, ServerResponse& res);
  void getGateStateHandler(const ServerRequest& req, ServerResponse& res);
  void getFirmwareVersion(const ServerRequest& req, ServerResponse& res);
  void firwareUpdate(const ServerRequest& req, ServerResponse& res);
  void isRollbackable(const ServerRequest& req, ServerResponse& res);
  void rollback(const ServerRequest& req, ServerResponse& res);
  void cvLoopEvent(const ServerRequest& req, ServerResponse& res);
  void cvLoopState(const ServerRequest& req, ServerResponse& res);
  void updateProperty(const ServerRequest& req, ServerResponse& res);
  void vehicleLockCheck(const ServerRequest& req, ServerResponse& res);
  void intercomEventHandler(const ServerRequest& req, ServerResponse& res);
  void getManlessVersion(const ServerRequest& req, ServerResponse& res);

  // A copy of a slot, taken under the lock so that registration may race with serving.
  template <class F>
  F slot(const F& s) const {
    std::lock_guard lock(slotsMu_);
    return s;
  }
  template <class F>
  void fill(F& s, F fn) {
    std::lock_guard lock(slotsMu_);
    s = std::move(fn);
  }

  mutable std::mutex slotsMu_;
  SetGateStateFn onSetGateStateHandler;
  SetLprStateFn onSetLprStateHandler;
  SetNFCFn onSetNFCHandler;
  SetParkingRateFn onSetParkingRateHandler;
  ResetTransactionFn onResetTransactionHandler;
  UpdateNFCStatusFn onUpdateNFCStatusHandler;
  GetLogFn onGetLogHandler;
  SetLockGateFn onSetLockGate;
  RestartServiceFn onRestartService;
  GetStateFn onGetStateHandler;
  FirmwareUpdateFn onFirmwareUpdateHandler;
  IsRollbackableFn onIsRollbackableHandler;
  RollbackFn onRollbackHandler;
  CVLoopEventFn onCVLoopEventHandler;
  CVLoopStateFn onCVLoopStateHandler;
  UpdatePropertyFn onUpdatePropertyHandler;
  VehicleLockCheckFn onVehicleLockCheckHandler;
  IntercomEventFn onIntercomEventHandler;
  GetManlessVersionFn onGetManlessVersionHandler;

  std::vector<Route> routes_;  // written by the constructor only

  mutable std::mutex listenMu_;
  mutable std::condition_variable listenChanged_;
  int port_ = 0;
  bool listenDone_ = false;  // bound, failed or stopped
  bool stopped_ = false;

  HttpServer http_;  // last: stopped and destroyed before the routes and slots it calls
};

}  // namespace api
