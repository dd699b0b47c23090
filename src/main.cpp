// The gate controller's entry point. No command line and no environment: config.yaml in the
// working directory names the backend and the gate, everything else comes from the backend.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/global.h"
#include "config/version.h"
#include "control/controller.h"
#include "logger/sync.h"

int main() {
  config::Config cfg = config::NewConfig("config.yaml");

  config::global::GlobalGateID = cfg.Gate;
  config::global::GlobalLogPath = "./log_files";
  config::global::GlobalSTILogPath = "./log_STI";
  ::mkdir(config::global::GlobalLogPath.c_str(), 0755);
  ::mkdir(config::global::GlobalSTILogPath.c_str(), 0755);

  logger::LoggerSync log("MAIN", false);
  log.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log.Info("manless ver", config::kVersion);
  log.Info("change log: ", config::kChangeLog);
  log.Info(std::string(54, '-'));

  // SIGTERM (the service manager's stop) and SIGINT end the gate in order. They are taken by a
  // thread of their own, so they are blocked here, before any thread exists: every thread
  // inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  control::Controller controller(std::move(cfg), control::Platform::Production());
  std::jthread signals([&](std::stop_token stop) {
    const timespec wait{0, 500'000'000};
    while (!stop.stop_requested()) {
      const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
      if (sig < 0) continue;
      log.Infof("Signal %d received", sig);
      // The stop may end the process on another task (start-up's end): this task keeps waiting
      // until then rather than end unjoined. Another signal meanwhile asks for the same stop.
      controller.Shutdown(0);
    }
  });
  controller.Run();
  // The signal task is done with: joined before the process ends (when a signal's stop is under
  // way on it, that stop ends the process meanwhile).
  signals.request_stop();
  signals.join();
  // Serving has ended, or start-up ended the process: the orderly stop, with the status the gate
  // ended with (0 when serving just ended). It never returns.
  controller.Shutdown(0);
}
