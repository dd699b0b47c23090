#include "control/platform.h"

#include <fcntl.h>
#include <unistd.h>

namespace control {
namespace {

// ALSA writes its diagnostics to standard error, which the service manager would log as the
// gate's own.
void RemoveAlsaLogs() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

}  // namespace

Platform Platform::Production() {
  Platform p;
  p.deployment.updateServerUrl = MANLESS_UPDATE_SERVER_URL;
  p.deployment.frontendDownloadUrl = MANLESS_FRONTEND_DOWNLOAD_URL;
  p.deployment.mainEngineBaseUrl = MANLESS_MAIN_ENGINE_URL;
  p.deployment.connectivityCheckUrl = MANLESS_CONNECTIVITY_URL;
  p.deployment.stunHost = MANLESS_STUN_HOST;
  p.deployment.gpioChip = MANLESS_GPIO_CHIP;
  p.execCommand = std::make_shared<base::SpawnRunner>(p.timings.commandLimit);
  p.openGpioChip = gpio::OpenGpiodChip;
  p.usb = usb::NewLibusb();
  p.removeAlsaLogs = RemoveAlsaLogs;
  // The controller's orderly stop has ended what had to end; tasks that may be blocked on devices
  // or the network are not waited for.
  p.exit = [](int status) { ::_exit(status); };
  p.notifier = supervision::SystemdNotifier();
  return p;
}

}  // namespace control
