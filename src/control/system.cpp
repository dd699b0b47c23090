// The board the gate runs on: memory use, system services, internet reachability, and the
// display service's restart when memory runs short.
#include "control/system.h"

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "display/ui.h"

namespace control {

// The "used" column of free(1) and of the common system monitors, so the gate's figure matches
// what an operator sees on the board.
base::Result<SystemMemoryBytes> SystemMemory(const std::string& meminfoPath) {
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
  return SystemMemoryBytes{total * 1024, (total > unused ? total - unused : 0) * 1024};
}

bool Controller::checkMemoryUsage(int limitMB) {
  auto memory = SystemMemory(platform.deployment.memInfoPath);
  if (!memory) {
    log.Errorf("Failed to get system memory usage: %v", memory.error());
    return false;
  }
  const std::uint64_t usedMB = memory->used >> 20;
  log.Infof("System used memory: %d MB", usedMB);
  if (limitMB >= 0 && static_cast<std::uint64_t>(limitMB) >= usedMB) return false;
  log.Warnf("System memory usage too high: %d MB. Try to restart frontend system", usedMB);
  return true;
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

base::Error Controller::ManageSystemService(const std::string& name, bool enable) {
  const char* action = enable ? "start" : "stop";
  log.Infof("Managing system service %s: %s", name, action);
  return platform.execCommand->Run("sudo", {"systemctl", action, name}).err;
}

bool Controller::checkInternetConnection() {
  // The answer does not matter, only that one came.
  return plainHttp
      ->Do({"GET", platform.deployment.connectivityCheckUrl + "/generate_204", {}, ""},
           tasks.get_token())
      .has_value();
}

}  // namespace control
