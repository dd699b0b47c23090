// The gate controller's entry point. No command line and no environment: config.yaml in the
// working directory names the backend and the gate, everything else comes from the backend.
#include <sys/stat.h>

#include <string>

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

  control::Platform platform = control::Platform::Production();
  auto exit = platform.exit;
  control::Controller controller(std::move(cfg), std::move(platform));
  controller.Run();
  // Serving has ended: the process ends at once, like start-up's other exits, without waiting
  // for tasks that may be blocked on devices or the network.
  exit(0);
}
