// While the backend takes long to answer, the driver is told how to call for help.
#include <string>

#include "base/clock.h"
#include "control/controller.h"
#include "display/ui.h"
#include "icons/icons.h"

namespace control {

ResponseWatchdog Controller::startResponseWatchdog() {
  auto done = std::make_shared<std::stop_source>();
  // A time-out of 0 or less would repeat the hint without pause; such a gate hints at the
  // backend client's fallback limit.
  const std::chrono::seconds period(serverTimeoutTime > 0 ? serverTimeoutTime : 30);
  tasks.spawn([this, done, period](std::stop_token stop) {
    base::LinkedStop ended{stop, done->get_token()};
    while (base::SleepFor(ended.get_token(), period)) {
      (void)ui->Alert("Silakan tekan tombol bantuan untuk memanggil petugas", "911",
                      icons::TekanTombolBantuan());
    }
  });
  return ResponseWatchdog(std::move(done));
}

}  // namespace control
