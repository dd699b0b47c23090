// Software maintenance: the gate program's own update and rollback, and the installers of the two
// programs beside it (companion service 2 and the display front end), with the update server's
// client they all fetch through. The controller holds one and wires it at start-up.
//
// Thread-safety: an update or a rollback may be asked for from any task; one runs at a time. The
// installers' objects are made by start-up before their tasks start, and stay until the
// controller goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "logger/sync.h"
#include "maintenance/companion_installer.h"
#include "maintenance/frontend_installer.h"
#include "maintenance/service_installer.h"
#include "maintenance/version_document.h"

namespace api {
class HttpClient;
}  // namespace api

namespace maintenance {

// What maintenance needs of the gate, all owned by the controller.
struct MaintenanceDeps {
  logger::LoggerSync& log;  // the controller's "CONTROL" logger
  base::Timings timings;
  std::shared_ptr<base::CommandRunner> runner;
  base::TaskGroup& tasks;  // installers and schedulers run here; its token ends every wait
  // Ends the process after a fatal failure (production never returns).
  std::function<void(int)> exit;
  // Whether the internet is reachable (the controller's connectivity test).
  std::function<bool()> internetReachable;
  // Told each step of a self update as it is passed (see control::Platform::onUpdateStep).
  std::function<void(std::string_view step)> onUpdateStep;
};

class Maintenance {
 public:
  explicit Maintenance(MaintenanceDeps deps);
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;
  ~Maintenance();

  // Aborts every exchange with the update server, now and later.
  void Cancel();
  // What the installers work with.
  InstallerDeps installerDeps();

  // --- Self update and rollback (self_update.cpp). ---
  // Fetches the build the version document at `versionUrl` names, checks it and swaps it in as
  // the executable "manless" (this build stays as "manless_<this version>"). The new version; the
  // process keeps running this build until it restarts.
  base::Result<std::string> firmwareUpdate(const std::string& versionUrl);
  base::Result<VersionDocument> getLatestVersion(const std::string& url);
  // The build at `url` in a new file beside `filePath`, not yet executable: its path. What an
  // earlier attempt cut short left there is removed first.
  base::Result<std::string> downloadFirmware(const std::string& url, const std::string& filePath);
  // Makes a `downloaded` build whose checksum matched executable, flushes it to disk and gives it
  // its name `filePath`; on failure it is deleted.
  base::Error installBuild(const std::string& downloaded, const std::string& filePath);
  base::Result<bool> CompareFileMD5(const std::string& source, const std::string& checksum);
  // Makes a downloaded build executable; one that cannot be is deleted.
  base::Error chmodFile(const std::string& filepath);
  // Puts `newPath` in place of `currentPath`, which stays as `backupPath`. At every instant
  // `currentPath` names a whole program; on failure it is as before.
  base::Error renameFirmware(const std::string& newPath, const std::string& currentPath,
                             const std::string& backupPath);
  struct RollbackView {
    std::string rollbackVersion, currentVersion;
    base::Error err;
  };
  // Swaps the kept earlier build back in.
  RollbackView rollbackFirmware();
  // Whether the earlier build is there to roll back to.
  base::Result<bool> isRollbackable();

  // Start-up's update check against the version document at `url`, at local time `now`.
  struct StartupCheck {
    enum class Outcome {
      kNone,     // skipped, up to date, or no document: start-up goes on
      kFailed,   // a new build could not be installed (`err`): start-up goes on
      kSwapped,  // a new build is in place: the process is to end for it to run
    };
    Outcome outcome = Outcome::kNone;
    base::Error err;
    std::optional<std::string> newest;  // the version the document names, when it was read
  };
  // `beforeUpdate` runs once it is decided that a new build is to be installed.
  StartupCheck checkUpdateAtStartup(const std::string& url,
                                    std::chrono::system_clock::time_point now,
                                    const std::function<void()>& beforeUpdate);
  // Start-up's version record: this build, and the newest versions read at this start.
  void writeStartupVersionRecord(const std::optional<std::string>& manlessOta,
                                 const std::optional<std::string>& feOta);

  // --- The installers, made by start-up. ---
  std::unique_ptr<CompanionInstaller> service2Installer;
  std::unique_ptr<FEService> feService;

 private:
  MaintenanceDeps d_;
  // The update server's client: no limit on a whole exchange (a build may be large and the link
  // slow), but a stalled one is given up.
  std::unique_ptr<api::HttpClient> updateHttp;
  // One update or rollback at a time: each swaps the executable.
  std::mutex updateMu;
};

}  // namespace maintenance
