#include <charconv>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/ui.h"
#include "base/clock.h"
#include "base/file.h"
#include "control/controller.h"

namespace control {
namespace {

// Used memory of the whole system, in bytes: total - free - buffers - cache, where the cache
// counts reclaimable slab memory too. This is the "used" column of free(1) and of the common
// system monitors, so the gate's figure matches what an operator sees on the board.
base::Result<std::uint64_t> UsedMemory(const std::string& meminfoPath) {
  auto text = base::ReadFile(meminfoPath);
  if (!text) return std::unexpected(text.error());
  std::uint64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  bool haveTotal = false, haveFree = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    std::uint64_t kb = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), kb).ec != std::errc()) continue;
    if (key == "MemTotal")
      total = kb, haveTotal = true;
    else if (key == "MemFree")
      free = kb, haveFree = true;
    else if (key == "Buffers")
      buffers = kb;
    else if (key == "Cached")
      cached = kb;
    else if (key == "SReclaimable")
      reclaimable = kb;
  }
  if (!haveTotal || !haveFree) return base::Fail(meminfoPath + ": no MemTotal or MemFree");
  const std::uint64_t unused = free + buffers + cached + reclaimable;
  return (total > unused ? total - unused : 0) * 1024;
}

}  // namespace

void Controller::initFlag() {
  flag.SetParkingRateChecked(false);
  flag.SetTransactionStatus(false);
  flag.SetLPRCheckedStatus(false);
  flag.SetGatePosition("opening");
}

void Controller::resetControl() {
  if (ui) (void)ui->Standby();
  transaction.Reset();
  {
    std::lock_guard lock(xenditCancelMu);
    if (xenditCheckerCancel) {
      xenditCheckerCancel();
      xenditCheckerCancel = nullptr;
    }
  }
  flag.Reset();
  if (apiClient) apiClient->SetTrackingCode("");
  log.Info("reset control.");
  log.Info("UI memory check");
  tasks.spawn([this] { restartUI(); });
}

bool Controller::loop1Occupied() {
  return false;
}

void Controller::restartUI() {
  std::unique_lock single(restartFEMu, std::try_to_lock);
  if (!single.owns_lock()) {
    log.Warn("another restart UI process is running, skip this");
    return;
  }
  if (loop1Occupied()) return;
  const int delay = gate.Get(&config::Gate::RestartFeDelay);
  log.Infof("wait for %d seconds", delay);
  if (!base::SleepFor(tasks.get_token(), std::chrono::seconds(delay))) return;
  if (loop1Occupied()) return;
  if (!checkMemoryUsage(900)) return;
  if (ui) (void)ui->RestartUIService();
  log.Info("wait for 10 seconds");
  if (!base::SleepFor(tasks.get_token(), platform.timings.restartUISettle)) return;
  if (loop1Occupied()) return;
  log.Info("set UI to standby");
  if (ui) (void)ui->Standby();
}

base::Error Controller::sendTrackingHandler(const std::string& id, const std::string& gateId,
                                            const std::string& code, const std::string& order,
                                            const std::string& description) {
  log.Info("sending life cycle tracking, order: ", order);
  return apiClient->LifeCycleTracking(id, gateId, code, order, description);
}

bool Controller::checkMemoryUsage(int limitMB) {
  auto used = UsedMemory(platform.deployment.memInfoPath);
  if (!used) {
    log.Errorf("Failed to get system memory usage: %v", used.error());
    return false;
  }
  const std::uint64_t usedMB = *used >> 20;
  log.Infof("System used memory: %d MB", usedMB);
  if (limitMB >= 0 && static_cast<std::uint64_t>(limitMB) >= usedMB) return false;
  log.Warnf("System memory usage too high: %d MB. Try to restart frontend system", usedMB);
  return true;
}

base::Error Controller::ManageSystemService(const std::string& name, bool enable) {
  const char* action = enable ? "start" : "stop";
  log.Infof("Managing system service %s: %s", name, action);
  return platform.execCommand->Run("sudo", {"systemctl", action, name}).err;
}

}  // namespace control
