// Software maintenance: the gate program's own update and rollback, and the installers of the two
// programs beside it (companion service 2 and the display front end), with the update server's
// client they all fetch through. The controller holds one and wires it at start-up.
//
// Thread-safety: an update or a rollback may be asked for from any task; one runs at a time. The
// installers' objects are made by start-up before their tasks start, and stay until the
// controller goes.
#pragma once

#include <atomic>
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
#include "maintenance/update_trial.h"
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
  // The largest version document and the largest program file taken from the update server.
  std::size_t documentMax;
  std::size_t buildMax;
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
  // `stop` ends it early, as the controller's stop does.
  base::Result<std::string> firmwareUpdate(const std::string& versionUrl,
                                           std::stop_token stop = {});
  base::Result<VersionDocument> getLatestVersion(const std::string& url, std::stop_token stop = {});
  // The build at `url` in a new file beside `filePath`, not yet executable: its path. What an
  // earlier attempt cut short left there is removed first.
  base::Result<std::string> downloadFirmware(const std::string& url, const std::string& filePath,
                                             std::stop_token stop = {});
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

  // --- An update on trial (update_trial.h). ---
  // Start-up, before the update check: whether this start runs a swapped-in build that has not
  // committed itself yet (then no other swap comes before it has), and a rollback of the update
  // guard that has not been reported yet.
  struct TrialAtStartup {
    bool onTrial = false;
    std::optional<RolledBackUpdate> unreported;
  };
  TrialAtStartup checkTrialAtStartup();
  // The rollback has been reported: it is not again.
  void rollbackReported();
  // The build on trial has served for a while: its swap counts, the guard leaves it alone.
  void commitUpdate();

  // --- The installers, made by start-up. ---
  std::unique_ptr<CompanionInstaller> service2Installer;
  std::unique_ptr<FEService> feService;

 private:
  MaintenanceDeps d_;
  // The update server's clients: every exchange has a limit as a whole and on its size, a stalled
  // one is given up, and a redirect may not lead off the server asked. Documents are a few
  // lines; builds are streamed to disk, not held in memory, and may take a while on a slow link.
  std::unique_ptr<api::HttpClient> documentsHttp_, buildsHttp_;
  // Puts `newPath` in place as "manless" (the running build kept as its backup) and leaves the
  // record of the swap's trial before the new build can start.
  base::Error swap(const std::string& newPath, const std::string& version);
  // Why no swap may come now, if so.
  base::Error swapRefused() const;

  // One update or rollback at a time: each swaps the executable.
  std::mutex updateMu;
  // One swap per run: a second would move the build just swapped in over the running build's
  // backup, and the running build would be gone from disk (guarded by updateMu).
  bool swapped_ = false;
  // This start runs a build on trial. Set under updateMu; read without it by the commit, which
  // runs on the watchdog's task and must not wait for an update's download (which holds updateMu
  // for as long as it lasts) when there is nothing to commit.
  std::atomic<bool> onTrial_{false};
};

}  // namespace maintenance
