// The controller's life: its objects, winding down, and the small task helpers every handler
// uses.
#include "control/controller.h"

#include <chrono>
#include <string>
#include <string_view>

#include "audio/audio.h"
#include "backend/client.h"
#include "backend/main_engine.h"
#include "base/clock.h"
#include "config/global.h"
#include "display/ui.h"
#include "gpio/gpio.h"
#include "localapi/server.h"
#include "payment/payment.h"
#include "qr/qr.h"
#include "records/records.h"

namespace control {

Controller::Controller(config::Config c, Platform p) : cfg(std::move(c)), platform(std::move(p)) {
  log.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log.SetDefaultStyle();
  plainHttp = std::make_unique<api::HttpClient>(platform.timings.connectivityCheck);
  // The voice player exists at every gate; without a speaker it is never opened and each
  // prompt is logged as skipped.
  player = std::make_unique<audio::Player>(platform.timings, platform.deployment.audioDevice);
  server = std::make_unique<api::ApiServer>();
}

Controller::~Controller() {
  Stop();
  // The sampler's handler tasks call into the controller: they end before anything else goes,
  // and the sampler object itself stays until every task that may look at it has ended.
  if (gpioHandler) gpioHandler->Shutdown();
  // The scanner's code tasks call the QR handlers.
  qrScanner.reset();
  tasks.join();
  sti.store(nullptr);
  gpioHandler.reset();
  player.reset();
}

void Controller::exitProcess(int status) {
  exitStatus_ = status;
  platform.exit(status);
  // Only reached where exit returns (tests): wind the gate down like a process that ended.
  Stop();
}

void Controller::Stop() {
  // Wake every waiting task and abort exchanges in flight. Tasks use the clients, so the clients
  // stay until the controller goes (they are members declared after the task group).
  tasks.request_stop();
  // A card charged a moment ago is recorded with the backend before the clients go: cancelled,
  // its gate out would wait in the failed-transaction file while the vehicle, served again after
  // the restart, is asked to pay a second time. The wait is bounded; the record is on disk
  // either way.
  if (const auto card = sti.load())
    (void)card->WaitChargesRecorded(platform.timings.chargeRecordLimit);
  if (apiClient) apiClient->Cancel();
  if (apiMainEngine) apiMainEngine->Cancel();
  if (ui) ui->Cancel();
  plainHttp->Cancel();
  maintenance.Cancel();
  // Requests being served call into the controller: they end before Run returns.
  server->Stop();
}

int Controller::WaitServing(std::chrono::milliseconds limit) const {
  return server->WaitListening(limit);
}

bool Controller::sleep(std::chrono::milliseconds d) {
  return base::SleepFor(tasks.get_token(), d);
}

void Controller::play(std::string_view file) {
  if (player) player->Play(std::string(file));
}

}  // namespace control
