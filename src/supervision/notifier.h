// The program's side of its service manager's notify protocol: readiness once start-up is done,
// the stop under way, and the watchdog's pings.
//
// Thread-safety: every member may be called from any task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace supervision {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // How often the service manager wants a ping; none when it does not watch the program.
  virtual std::optional<std::chrono::microseconds> WatchdogPeriod() const = 0;
  // Sends one state: "READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=...".
  virtual void Notify(std::string_view state) = 0;
};

// systemd's sd_notify. A program started without a notify socket (by hand, by scripts/run, in
// the simulator) sends nothing and is watched by no one.
std::shared_ptr<Notifier> SystemdNotifier();

}  // namespace supervision
