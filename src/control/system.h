// The board the gate runs on: its memory, CPU load and temperature.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace control {

// Memory of the whole system in bytes: total, and used = total - free - buffers - cache (the
// cache counts reclaimable slab memory too), the "used" of free(1).
struct SystemMemoryBytes {
  std::uint64_t total = 0, used = 0;
};
base::Result<SystemMemoryBytes> SystemMemory(const std::string& meminfoPath);

// One core's CPU counters (jiffies): busy (all but idle and iowait) and total.
struct CpuTimes {
  std::uint64_t busy = 0, total = 0;
};

// The board's figures the telemetry reports, read from the kernel's files. CPU load is measured
// between two calls, so the object keeps the previous counters.
//
// Thread-safety: every member may be called from any task.
class BoardReadings {
 public:
  BoardReadings(std::string procStatPath, std::string memInfoPath, std::string thermalZonePath)
      : procStatPath_(std::move(procStatPath)),
        memInfoPath_(std::move(memInfoPath)),
        thermalZonePath_(std::move(thermalZonePath)) {}

  // Busy percentage of each core since the previous measurement.
  base::Result<std::vector<double>> GetCPUUsage();
  base::Result<double> GetCPUUsageAvg();
  base::Result<double> GetMemoryUsageAvg();
  base::Result<double> GetCPUTemperature();

 private:
  const std::string procStatPath_, memInfoPath_, thermalZonePath_;
  std::mutex cpuMu_;
  std::vector<CpuTimes> lastCpu_;  // guarded by cpuMu_
};

}  // namespace control
