// The gate's health for the operator's bridge: CPU load, memory use and temperature, every 10 s.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/client.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "control/money_and_time.h"

namespace control {

// Reads the CPU average, memory percentage and temperature in that order and stops at the first
// failure, so no partial record is sent. The connectivity check comes last, right before the send.
// The figures are formatted with two decimals into a JSON text, which travels as the record's
// "message" string.
base::Error Controller::sendHardwareResource() {
  const auto cpu = board.GetCPUUsageAvg();
  if (!cpu) return cpu.error();
  const auto memory = board.GetMemoryUsageAvg();
  if (!memory) return memory.error();
  const auto temperature = board.GetCPUTemperature();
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
  // Each tick sends one record and discards its error, so a failed tick is just skipped. Because
  // every send reads GetCPUUsageAvg, the CPU figure covers the time since the previous tick. The
  // loop ends when the stop token fires.
  tasks.spawn([this](std::stop_token stop) {
    base::Ticker ticker(platform.timings.telemetryPeriod);
    while (ticker.Wait(stop))
      (void)sendHardwareResource();
  });
}

}  // namespace control
