// A gate process that runs one self update and is killed at a chosen step of it, as by a power
// cut at that instant. Started by the self-update tests in their working folder:
//
//   update_crash_child STEP VERSION_URL CONNECTIVITY_URL
//
// STEP is one of the steps the platform is told of ("downloaded", "synced", "backed-up",
// "swapped"), or empty to let the update finish. Exit status 0 after a finished update, 2 when it
// failed (its error on standard output).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/global.h"
#include "control/controller.h"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::string step = argv[1];
  config::global::GlobalGateID = "G1";
  config::global::GlobalLogPath = "./log_files";
  control::Platform p;
  p.execCommand = std::make_shared<base::SpawnRunner>();
  p.exit = [](int status) { ::_exit(status); };
  p.deployment.connectivityCheckUrl = argv[3];
  p.deployment.audioDevice = "null";
  p.onUpdateStep = [step](std::string_view at) {
    if (at == step) ::kill(::getpid(), SIGKILL);
  };
  control::Controller c(config::Config{}, std::move(p));
  const auto r = c.maintenance.firmwareUpdate(argv[2]);
  std::printf("%s\n", r ? r->c_str() : r.error().text().c_str());
  std::fflush(stdout);
  // As the gate ends after an update: at once, without winding the controller down.
  ::_exit(r ? 0 : 2);
}
