// The backend client's core: construction, login and renewal, and the request conventions
// every operation shares. The operations live in client_entry.cpp, client_exit.cpp,
// client_report.cpp and client_parameters.cpp.
#include "backend/client.h"

#include "base/clock.h"
#include "http/api_log.h"

namespace api {
namespace {

// A configuration without a time limit would let one dead backend connection hold a vehicle's
// flow for ever; such a gate gets a limit that a healthy backend never reaches.
constexpr int kFallbackTimeoutSeconds = 30;

// Zero or negative seconds become the 30-second fallback: Timeout 0 gives 30 s, Timeout 15 gives
// 15 s.
std::chrono::milliseconds ClientTimeout(int seconds) {
  return std::chrono::seconds(seconds > 0 ? seconds : kFallbackTimeoutSeconds);
}

}  // namespace

// The result code becomes the error text, e.g. 411 gives "411".
base::Error CodeError(int code) {
  return base::Error(std::to_string(code));
}

// client_ reads config_.Timeout after config_ has been moved in, which works because config_ is
// declared first. A failed first login is only logged, so requests go out with an empty token
// until a renewal succeeds.
ApiClient::ApiClient(ApiClientConfig config)
    : config_(std::move(config)), client_(ClientTimeout(config_.Timeout)) {
  auto& log = LogClient();
  if (auto err = Login()) log.Error("Renew token error: ", err.text());
  if (config_.RenewRate > 0) {
    // Logs in again once every RenewRate seconds until the stop token fires.
    tasks_.spawn([this, period = std::chrono::seconds(config_.RenewRate)](std::stop_token stop) {
      base::Ticker ticker(period);
      while (ticker.Wait(stop)) {
        if (auto err = Login()) LogClient().Error("Renew token error: ", err.text());
      }
    });
  }
  log.Info("API created");
}

// The stop request ends the renewal loop, and Cancel makes a Login blocked in the HTTP client
// return. Without Cancel, join could wait up to a whole timeout.
ApiClient::~ApiClient() {
  tasks_.request_stop();
  client_.Cancel();
  tasks_.join();
}

ApiClient::Exchange ApiClient::send(const std::string& method, const std::string& url,
                                    std::string body, const std::string& contentType, bool bearer) {
  Exchange ex;
  // A URL with control characters cannot be a request line.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) {
      ex.failure = Failure::kBuild;
      ex.err = base::Error(base::Sprintf("parse %q: invalid control character in URL", url));
      return ex;
    }
  }
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Content-Type", contentType);
  // The token is read when the request is built, so a renewal in between changes only later
  // requests.
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + GetToken());
  auto response = client_.Do(request);
  // Only transport errors fail here; any HTTP status is returned with its body for the caller to
  // judge.
  if (!response) {
    ex.failure = Failure::kTransport;
    ex.err = response.error();
    return ex;
  }
  ex.status = response->status;
  ex.body = std::move(response->body);
  return ex;
}

base::Error ApiClient::Login() {
  auto& log = LogClient();
  Form form;
  form.Add("source", "MANLESS").Add("username", config_.Username).Add("password", config_.Password);
  Exchange ex = send("POST", GetBaseUrl() + "/api/v1/login", form.Encode(),
                     "application/x-www-form-urlencoded", false);
  if (ex.failure != Failure::kNone) {
    log.Error("Login failed");
    return ex.err;
  }
  ApiClientResponse answer;
  if (auto err = answer.Decode(ex.body)) {
    log.Error("Login failed: ", err.text());
    return err;
  }
  // A non-zero Status means success; the new token replaces the old one under the exclusive lock.
  if (answer.Status != 0) {
    {
      std::unique_lock lock(tokenMutex);
      token_ = answer.Token;
    }
    log.Info("Cloud API login success");
    return base::Error();
  }
  log.Error("Login failed: ", answer.Message);
  return base::Error(answer.Message);
}

// Setters take the lock exclusively; getters return copies under a shared lock, so no lock is held
// during network I/O.
void ApiClient::SetBaseUrl(std::string url) {
  std::unique_lock lock(tokenMutex);
  config_.BaseUrl = std::move(url);
}

void ApiClient::SetBrideBaseUrl(std::string url) {
  std::unique_lock lock(tokenMutex);
  bridgeBaseUrl_ = std::move(url);
}

void ApiClient::SetTrackingCode(std::string code) {
  std::unique_lock lock(tokenMutex);
  trackingCode_ = std::move(code);
}

std::string ApiClient::GetBaseUrl() const {
  std::shared_lock lock(tokenMutex);
  return config_.BaseUrl;
}

std::string ApiClient::GetTrackingCode() const {
  std::shared_lock lock(tokenMutex);
  return trackingCode_;
}

std::string ApiClient::GetToken() const {
  std::shared_lock lock(tokenMutex);
  return token_;
}

}  // namespace api
