// The gate's health for the operator's bridge: CPU load, memory use and temperature, every 10 s.
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/client.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "control/money_and_time.h"
#include "control/system.h"

namespace control {
namespace {

// Per-core counters of /proc/stat: the busy and the total time.
std::vector<CpuTimes> ReadCpuTimes(const std::string& path, base::Error& err) {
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
    t.busy = t.total - v[3] - v[4];  // all but idle and iowait
    cores.push_back(t);
  }
  if (cores.empty()) err = base::Error(path + ": no per-core counters");
  return cores;
}

}  // namespace

base::Result<std::vector<double>> Controller::GetCPUUsage() {
  base::Error err;
  const std::vector<CpuTimes> now = ReadCpuTimes(platform.deployment.procStatPath, err);
  if (err) return std::unexpected(err);
  std::lock_guard lock(cpuMu_);
  std::vector<double> load;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const CpuTimes before = i < lastCpu_.size() ? lastCpu_[i] : CpuTimes{};
    const double total = static_cast<double>(now[i].total - std::min(before.total, now[i].total));
    const double busy = static_cast<double>(now[i].busy - std::min(before.busy, now[i].busy));
    load.push_back(total > 0 ? std::min(100.0, busy / total * 100) : 0);
  }
  lastCpu_ = now;
  return load;
}

base::Result<double> Controller::GetCPUUsageAvg() {
  auto load = GetCPUUsage();
  if (!load) return std::unexpected(load.error());
  double sum = 0;
  for (double l : *load)
    sum += l;
  return load->empty() ? 0 : sum / static_cast<double>(load->size());
}

base::Result<double> Controller::GetMemoryUsageAvg() {
  auto mem = SystemMemory(platform.deployment.memInfoPath);
  if (!mem) return std::unexpected(mem.error());
  const auto totalMiB = mem->total >> 20;
  const auto usedMiB = mem->used >> 20;
  if (totalMiB == 0) return 0.0;
  return static_cast<double>(usedMiB) / static_cast<double>(totalMiB) * 100;
}

base::Result<double> Controller::GetCPUTemperature() {
  auto text = base::ReadFile(platform.deployment.thermalZonePath);
  if (!text) return std::unexpected(text.error());
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
    t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
    t.remove_suffix(1);
  long long milli = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), milli);
  if (ec != std::errc() || p != t.data() + t.size()) {
    return base::Fail(base::Sprintf("strconv.Atoi: parsing %q: invalid syntax", t));
  }
  return static_cast<double>(milli) / 1000;
}

base::Error Controller::sendHardwareResource() {
  const auto cpu = GetCPUUsageAvg();
  if (!cpu) return cpu.error();
  const auto memory = GetMemoryUsageAvg();
  if (!memory) return memory.error();
  const auto temperature = GetCPUTemperature();
  if (!temperature) return temperature.error();
  if (!checkInternetConnection()) return base::Error("no internet connection");
  const std::string message = base::Sprintf(
      "{\"cpu\": %.2f, \"memory\": %.2f, \"temperature\": %.2f}", *cpu, *memory, *temperature);
  const nlohmann::json record = {
      {"tag", "RESOURCES"}, {"timestamp", getTimeStr()}, {"message", message}};
  if (auto err = apiClient->SendLog(gate.Get(&config::Gate::GateID), {record})) {
    return base::Error("error send data: " + err.text());
  }
  return base::Error();
}

void Controller::loggerHandlerRoutine() {
  log.Info("Logger server begin");
  tasks.spawn([this](std::stop_token stop) {
    base::Ticker ticker(platform.timings.telemetryPeriod);
    while (ticker.Wait(stop))
      (void)sendHardwareResource();
  });
}

}  // namespace control
