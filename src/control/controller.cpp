// The controller's life: its objects, winding down, and the small task helpers every handler
// uses.
#include "control/controller.h"

#include <chrono>
#include <condition_variable>
#include <string>
#include <string_view>

#include "audio/audio.h"
#include "backend/client.h"
#include "backend/main_engine.h"
#include "base/clock.h"
#include "base/file.h"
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

void Controller::Shutdown(int status) {
  int none = -1;
  exitStatus_.compare_exchange_strong(none, status);
  std::call_once(endRequested_, [this] {
    log.Infof("Stopping the gate, exit status %d", exitStatus_.load());
    if (platform.notifier) platform.notifier->Notify("STOPPING=1");
    // Whatever hangs in the stop, the process ends within the limit with its status.
    stopGuard_ = std::jthread([this](std::stop_token done) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, done, platform.timings.stopLimit, [] { return false; });
      if (done.stop_requested()) return;
      log.Errorf("The stop did not end within %d ms: ending the process now",
                 platform.timings.stopLimit.count());
      endProcess();
    });
    requestEnd();
  });
  // The clients start-up makes are touched by the start-up task alone until it serves; it
  // completes the stop itself once Run gets to its end.
  if (phase_.load() != kStarting) finishShutdown();
}

void Controller::requestEnd() {
  tasks.request_stop();
  plainHttp->Cancel();
  maintenance.Cancel();
  server->Stop();
}

void Controller::finishShutdown() {
  std::call_once(shutdownDone_, [this] {
    Stop();
    // The operator's console sees the call end instead of a silent line.
    intercom.intercomState.RequestStop();
    const auto hangUpBy = base::SteadyClock::now() + platform.timings.callHangUp;
    while (!intercom.intercomState.status().empty() && base::SteadyClock::now() < hangUpBy)
      (void)base::SleepFor(std::stop_token(), std::chrono::milliseconds(10));
    // Logs, CSV records, settlements, the card state: on disk before the process ends, also
    // when the board's power goes next.
    if (const base::Error err = base::SyncFileSystem(".")) log.Errorf("Flushing records: %v", err);
    stopGuard_.request_stop();
    endProcess();
  });
}

void Controller::endProcess() {
  if (exitCalled_.exchange(true)) return;
  // The guard has nothing left to watch: it is joined, not left behind, when another task ends
  // the process (the guard itself ends it when the stop overran).
  if (stopGuard_.joinable() && stopGuard_.get_id() != std::this_thread::get_id()) {
    stopGuard_.request_stop();
    stopGuard_.join();
  }
  platform.exit(exitStatus_.load());
}

void Controller::Kill() {
  killed_ = true;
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
  // A killed process waits for nothing.
  if (const auto card = sti.load(); card && !killed_)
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
