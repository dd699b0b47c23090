// A vehicle's tracking code and the tracking steps reported to the backend.
#include "control/tracking.h"

#include <chrono>
#include <random>
#include <string>
#include <string_view>

#include "backend/client.h"
#include "control/controller.h"

namespace control {

// A fresh generator is seeded from the system clock's tick count on every call. Each of the n
// characters is drawn uniformly from the 62 symbols, and an n of 0 or less returns init unchanged.
std::string generateRandomStr(std::string_view init, int n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Tracking codes only tie a vehicle's requests together; they are not secrets.
  std::mt19937_64 rng(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(init);
  for (int i = 0; i < n; ++i)
    out += kAlphabet[pick(rng)];
  return out;
}

// The caller must hold tracking's lock. The code is LocationId + GateId + 20 random characters. It
// is also handed to apiClient, which attaches it to later requests.
void Controller::generateTrackingCodeLocked() {
  tracking.TimeIn = std::chrono::system_clock::now();
  tracking.TrackingCode = generateRandomStr(tracking.LocationId + tracking.GateId, 20);
  apiClient->SetTrackingCode(tracking.TrackingCode);
}

// The locking wrapper for callers that do not already hold tracking's lock.
void Controller::generateTrackingCode() {
  tracking.Lock();
  generateTrackingCodeLocked();
  tracking.Unlock();
}

base::Error Controller::sendTrackingHandler(const std::string& id, const std::string& gateId,
                                            const std::string& code, const std::string& order,
                                            const std::string& description) {
  log.Info("sending life cycle tracking, order: ", order);
  return apiClient->LifeCycleTracking(id, gateId, code, order, description);
}

}  // namespace control
