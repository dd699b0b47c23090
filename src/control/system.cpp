// The board the gate runs on: memory use, CPU load and temperature, system services, internet
// reachability, and the display service's restart when memory runs short.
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
  // A failed read is passed on unchanged. The text is scanned line by line as "Key: value kB", and
  // from_chars stops at the first non-digit, so the " kB" unit is ignored.
  auto text = base::ReadFile(meminfoPath);
  if (!text) return std::unexpected(text.error());
  std::uint64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  bool haveTotal = false, haveFree = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // When the last line has no newline, eol is npos, so the line takes the whole remainder and
    // rest becomes empty, which ends the loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const auto colon = line.find(':');
    // Lines without a colon, and values that do not start with a digit (the check below), are
    // skipped rather than failing the read.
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
  // Only MemTotal and MemFree are required. A missing Buffers, Cached or SReclaimable line counts
  // as 0.
  if (!haveTotal || !haveFree) return base::Fail(meminfoPath + ": no MemTotal or MemFree");
  const std::uint64_t unused = free + buffers + cached + reclaimable;
  // Values are in kB, hence the factor 1024. Example: MemTotal 2000000 and unused 1500000 give
  // used 500000 kB, or 512000000 bytes. If unused exceeds total, used is 0 instead of wrapping
  // around.
  return SystemMemoryBytes{total * 1024, (total > unused ? total - unused : 0) * 1024};
}

namespace {

// Per-core counters of /proc/stat: the busy and the total time.
std::vector<CpuTimes> ReadCpuTimes(const std::string& path, base::Error& err) {
  // On failure, err is set and an empty vector is returned, so callers must test err rather than
  // the vector.
  std::vector<CpuTimes> cores;
  auto text = base::ReadFile(path);
  if (!text) {
    err = text.error();
    return cores;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // "cpu0 user nice system idle iowait irq softirq steal ..." (the "cpu " total line is not a
    // core).
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    std::uint64_t v[8] = {};
    std::size_t at = line.find(' ');
    // Reads at most eight numbers and stops at the first non-number, which leaves the remaining
    // fields at 0. Any columns after the eighth are not counted in total.
    for (int i = 0; i < 8 && at != std::string_view::npos; ++i) {
      while (at < line.size() && line[at] == ' ')
        ++at;
      const auto [p, ec] = std::from_chars(line.data() + at, line.data() + line.size(), v[i]);
      if (ec != std::errc()) break;
      at = static_cast<std::size_t>(p - line.data());
    }
    CpuTimes t;
    for (auto x : v)
      t.total += x;
    // Example: fields 100 0 50 800 50 0 0 0 give total 1000 and busy 150.
    t.busy = t.total - v[3] - v[4];  // all but idle and iowait
    cores.push_back(t);
  }
  // A readable file with no per-core lines is still reported as an error.
  if (cores.empty()) err = base::Error(path + ": no per-core counters");
  return cores;
}

}  // namespace

base::Result<std::vector<double>> BoardReadings::GetCPUUsage() {
  base::Error err;
  // The file is read before cpuMu_ is taken, so file I/O never holds the lock.
  const std::vector<CpuTimes> now = ReadCpuTimes(procStatPath_, err);
  if (err) return std::unexpected(err);
  std::lock_guard lock(cpuMu_);
  std::vector<double> load;
  for (std::size_t i = 0; i < now.size(); ++i) {
    // A core with no earlier sample (on the first call, or if more cores appear) is compared
    // against zero counters, so it reports its load since boot.
    const CpuTimes before = i < lastCpu_.size() ? lastCpu_[i] : CpuTimes{};
    // std::min makes a counter that went backwards yield 0 instead of wrapping. Example: total
    // goes from 1000 to 1500 and busy from 150 to 400, which gives 250/500*100 = 50%.
    const double total = static_cast<double>(now[i].total - std::min(before.total, now[i].total));
    const double busy = static_cast<double>(now[i].busy - std::min(before.busy, now[i].busy));
    load.push_back(total > 0 ? std::min(100.0, busy / total * 100) : 0);
  }
  // Each call measures the interval since the previous call, whoever made it. GetCPUUsageAvg
  // advances this sample too.
  lastCpu_ = now;
  return load;
}

base::Result<double> BoardReadings::GetCPUUsageAvg() {
  auto load = GetCPUUsage();
  if (!load) return std::unexpected(load.error());
  double sum = 0;
  for (double l : *load)
    sum += l;
  return load->empty() ? 0 : sum / static_cast<double>(load->size());
}

base::Result<double> BoardReadings::GetMemoryUsageAvg() {
  auto mem = SystemMemory(memInfoPath_);
  if (!mem) return std::unexpected(mem.error());
  // Both values are truncated to whole MiB before dividing. Example: 2048000000 bytes total is
  // 1953 MiB, and 512000000 used is 488 MiB, which gives about 24.99%.
  const auto totalMiB = mem->total >> 20;
  const auto usedMiB = mem->used >> 20;
  // A total under 1 MiB yields 0% rather than a division by zero.
  if (totalMiB == 0) return 0.0;
  return static_cast<double>(usedMiB) / static_cast<double>(totalMiB) * 100;
}

base::Result<double> BoardReadings::GetCPUTemperature() {
  auto text = base::ReadFile(thermalZonePath_);
  if (!text) return std::unexpected(text.error());
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
    t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
    t.remove_suffix(1);
  long long milli = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), milli);
  // The whole trimmed text must be the number. Empty text or trailing characters fail. The value
  // is in thousandths, so 45000 becomes 45.0.
  if (ec != std::errc() || p != t.data() + t.size()) {
    return base::Fail(base::Sprintf("strconv.Atoi: parsing %q: invalid syntax", t));
  }
  return static_cast<double>(milli) / 1000;
}

// Returns true only when a restart is wanted (usage above limitMB). A failed read returns false,
// so no restart happens.
bool Controller::checkMemoryUsage(int limitMB) {
  auto memory = SystemMemory(platform.deployment.memInfoPath);
  if (!memory) {
    log.Errorf("Failed to get system memory usage: %v", memory.error());
    return false;
  }
  // The shift by 20 divides bytes by 1048576. The logs call the result MB.
  const std::uint64_t usedMB = memory->used >> 20;
  log.Infof("System used memory: %d MB", usedMB);
  // Example: with limit 900, used 900 keeps the service (false) and used 950 asks for a restart
  // (true). A negative limit always asks for a restart.
  if (limitMB >= 0 && static_cast<std::uint64_t>(limitMB) >= usedMB) return false;
  log.Warnf("System memory usage too high: %d MB. Try to restart frontend system", usedMB);
  return true;
}

void Controller::restartUI() {
  // try_to_lock makes a concurrent second caller return at once instead of queueing behind the
  // running restart.
  std::unique_lock single(restartFEMu, std::try_to_lock);
  if (!single.owns_lock()) {
    log.Warn("another restart UI process is running, skip this");
    return;
  }
  // Loop 1 is checked before the delay, after it and after the settle wait, so a vehicle arriving
  // at any stage stops the restart or the standby screen.
  if (loop1Occupied()) return;
  const int delay = gate.Get(&config::Gate::RestartFeDelay);
  log.Infof("wait for %d seconds", delay);
  // SleepFor returns false once the task token is stopped. The restart is then abandoned.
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
  // Runs "sudo systemctl start|stop <name>" and returns only the error part of the command's
  // result.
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
