#include "supervision/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace supervision {
namespace {

class Systemd final : public Notifier {
 public:
  Systemd() {
    std::uint64_t usec = 0;
    // Only when the watchdog is meant for this very process (not one it was started by).
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) period_ = std::chrono::microseconds(usec);
  }
  std::optional<std::chrono::microseconds> WatchdogPeriod() const override { return period_; }
  void Notify(std::string_view state) override {
    // The programs the gate runs inherit the socket; the unit takes notices from the main
    // process only (NotifyAccess=main), so theirs would not count.
    (void)sd_notify(0, std::string(state).c_str());
  }

 private:
  std::optional<std::chrono::microseconds> period_;
};

}  // namespace

std::shared_ptr<Notifier> SystemdNotifier() {
  return std::make_shared<Systemd>();
}

}  // namespace supervision
