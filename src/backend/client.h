// The gate's client of the operator's backend: one object shared by every task.
//
// Every operation is a form-encoded request ("source" = "MANLESS" first) with a bearer token,
// decoded into an answer record, logged line by line on the "CLIENT" logger, and returned as
// values plus an Error whose text is the backend's decimal result code ("411") when it refused.
// Only the parking-rate check turns transport and decode failures into the codes "911" and "912".
//
// Thread-safety: every member may be called from any task. The token, the base URL, the bridge
// URL and the tracking code are each read and written under `tokenMutex`; no lock is held
// during network I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/answer.h"
#include "backend/time_text.h"
#include "base/error.h"
#include "base/task_group.h"
#include "config/config.h"
#include "http/form.h"
#include "http/http.h"

namespace api {

struct ApiClientConfig {
  std::string BaseUrl;  // without a trailing slash
  int Timeout = 0;      // seconds of one whole exchange
  std::string Username;
  std::string Password;
  int RenewRate = 0;  // seconds; 0 or less: no renewal
};

struct CheckLPRResult {
  std::string trxId, plateNumber, lprData;
  bool lprDetected = false, isMember = false, isMembership = false;
  std::string nameMember, lpImage, vehicleImage, faceImage;
  base::Error err;
};

struct GateInResult {
  std::string ticketId, plateNumber, lpImage, vhImage, fcImage;
  bool cardBalStatus = false;
  std::string nameMember;
  base::Error err;
};

struct ParkingRateResult {
  std::string lp;
  Time ti = ZeroTime(), to = ZeroTime();
  std::int64_t pr = 0, fine = 0, eWalletBalance = 0;
  std::string qris, trxId, lpImage, vehicleImage, faceImage, eWalletType, nameMember;
  base::Error err;
};

struct GateOutResult {
  std::string transactionId;
  base::Error err;
};

struct XenditStatusResult {
  int code = 0;
  base::Error err;
};

struct GetParametersResult {
  base::Error err;
  // Some required property was missing: start-up stops after a short pause, the error itself
  // was already logged key by key.
  bool missingRequired = false;
};

// Defaults of the gate parameters that belong to the site, not to the backend's answer.
struct ParameterDefaults {
  std::string updateServerUrl;    // behind the three version URLs
  std::string mainEngineBaseUrl;  // when the gate names no main engine
};

class ApiClient {
 public:
  // NewApiClient: logs in once (a failure is logged and the client goes on with an empty token)
  // and starts the token renewal.
  explicit ApiClient(ApiClientConfig config);
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;
  // Aborts exchanges in flight and stops the renewal.
  ~ApiClient();

  base::Error Login();
  // Aborts every exchange in flight and every later one (the controller is going away).
  void Cancel() { client_.Cancel(); }

  void SetBaseUrl(std::string url);
  void SetBrideBaseUrl(std::string url);
  void SetTrackingCode(std::string code);
  std::string GetBaseUrl() const;
  std::string GetTrackingCode() const;
  std::string GetToken() const;

  // Entry side.
  CheckLPRResult CheckLPR(const std::string& gateId, const std::string& gateType,
                          const std::string& vehicleType, const std::string& plate_number,
                          const std::string& date);
  GateInResult GateIn(const std::string& gateId, const std::string& credType,
                      const std::string& credData, const std::string& vehicleType,
                      const std::string& lprData, const std::string& trxId,
                      const std::string& plate_number, const std::string& date);
  base::Error CancelGateIn(const std::string& trxId, const std::string& gateId);
  base::Error MemberLock(const std::string& trxId, const std::string& date);

  // Exit side.
  ParkingRateResult CheckParkingRates(const std::string& gateId, const std::string& ticketId,
                                      std::int64_t cardBal, const std::string& plateNumber,
                                      const std::string& lprData, const std::string& date);
  GateOutResult GateOut(const std::string& gateId, const std::string& trxId,
                        const std::string& settlement, const std::string& paymentcardType,
                        const std::string& paymentcardNumber, const std::string& plateNumber,
                        const std::string& date, const std::string& qr);
  base::Result<std::string> GenerateQRIS(const std::string& trxId, const std::string& gateId,
                                         const std::string& date);
  XenditStatusResult CheckXenditStatus(const std::string& trxID);

  // Gate parameters: fills `gate` and `pinout` from the location's gate list.
  GetParametersResult GetParameters(int locationId, const std::string& gateId, config::Gate& gate,
                                    config::Pinout& pinout, const ParameterDefaults& defaults);

  // Reporting.
  base::Error AskHelp(const std::string& gateId, const std::string& t, const std::string& title,
                      const std::string& message, const std::string& lpr,
                      const std::string& ticketId, const std::string& trxId,
                      const std::string& date);
  base::Error LifeCycleTracking(const std::string& trackingId, const std::string& gateId,
                                const std::string& trackingCode, const std::string& order,
                                const std::string& description);
  base::Error GateResponse(const std::string& gateType, const std::string& transactionId);
  base::Error SendLog(const std::string& gateId, const std::vector<nlohmann::json>& data);

 private:
  // How one exchange ended.
  enum class Failure { kNone, kBuild, kTransport, kDecode };
  struct Exchange {
    long status = 0;  // HTTP status
    Failure failure = Failure::kNone;
    base::Error err;  // the build, transport or decode error
    std::string body;
  };

  // Sends `body` to `url` with the backend headers ("Authorization" only with `bearer`).
  Exchange send(const std::string& method, const std::string& url, std::string body,
                const std::string& contentType, bool bearer);

  // Sends a form to BaseUrl + path and decodes the answer into `answer` (a record with
  // Decode(body)).
  template <class Answer>
  Exchange exchange(const std::string& method, const std::string& path, const Form& form,
                    Answer& answer) {
    Exchange ex =
        send(method, GetBaseUrl() + path, form.Encode(), "application/x-www-form-urlencoded", true);
    if (ex.failure == Failure::kNone) {
      if (auto err = answer.Decode(ex.body)) {
        ex.failure = Failure::kDecode;
        ex.err = std::move(err);
      }
    }
    return ex;
  }

  ApiClientConfig config_;
  HttpClient client_;
  base::TaskGroup tasks_;
  mutable std::shared_mutex tokenMutex;
  std::string token_;
  std::string trackingCode_;
  std::string bridgeBaseUrl_;
};

// The error whose text is a result code: "411".
base::Error CodeError(int code);

}  // namespace api
