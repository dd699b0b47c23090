// The customer display's front end: a program of its own ("orn-frontend", started by its
// "start.sh") run as a system service. Installed at start-up when it is not running (an
// installed one is never replaced then), and updated on the operator's schedule: the new build
// is downloaded some minutes before the scheduled time, and the service is restarted at that
// time once no vehicle stands on loop 1.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "maintenance/service_installer.h"
#include "maintenance/version_document.h"

namespace maintenance {

// The schedule settings of the gate record, read at every check.
struct FESchedule {
  std::string schedule;         // restart time "YYYY-MM-DD hh:mm"; empty: none
  int downloadMinutes = 60;     // download that long before the restart time
  int restartDelaySeconds = 3;  // loop 1 stays empty this long before the restart (<= 0: 3)
};

// What the scheduler and the restart task need of the gate.
struct FEHooks {
  std::function<FESchedule()> schedule;
  std::function<bool()> loop1Occupied;  // input or vision detector
  std::function<void()> standby;        // the display's standby screen
  std::function<std::chrono::system_clock::time_point()> now;
  std::string versionRecordPath;  // "version_manless.txt"
};

class FEService final : public ServiceInstaller {
 public:
  // The program in `programsDir` + "orn-frontend/", its unit "frontend.service" in
  // `systemUnitDir`. Downloads go through private folders made in `tempDir`; the start script
  // comes from `startScriptUrl`.
  FEService(InstallerDeps deps, FEHooks hooks, const std::string& programsDir,
            const std::string& systemUnitDir, std::string tempDir, std::string startScriptUrl);

  // The front end's version document: the first three lines, trimmed (version, URL, SHA-256).
  base::Result<VersionDocument> getFEVersion(const std::string& url);
  // Starts the scheduler task (one check per schedule period).
  void StartFEScheduler();
  base::Result<bool> CompareFileSHA256Sum() { return compareChecksum(); }

  // The start script's SHA-256 when the version document names one (its fourth line): a script
  // that differs is not put in place.
  std::string ScriptChecksum;

  // One check of the scheduler (frontend_scheduler.cpp). Runs on the scheduler task only.
  void checkSchedule(std::stop_token stop);

 private:
  base::Error fetchDownload(std::stop_token stop) override;
  // Moves the checked build into place with "sudo", then fetches the start script.
  base::Error placeDownload(std::stop_token stop) override;
  void dropDownload() override;
  std::string unitText() const override;
  // Download unless the program is there, unit, start, again until the service is active.
  void installation(std::stop_token stop) override;
  // Fetches the start script next to the program; its failures are only logged.
  void downloadStartScript(std::stop_token stop);
  // A file's way into the program's folder: flushed, moved there under the temporary name
  // `staged` ("sudo mv"), made executable, flushed again and renamed over its name in the folder.
  base::Error stage(const std::string& from, const std::string& staged);
  base::Error install(const std::string& staged, const std::string& name);

  // frontend_scheduler.cpp
  // Downloads in mode "force" until the checksum matches; false when stopped.
  bool scheduledDownload(std::stop_token stop);
  // Waits for loop 1 to stay empty, restarts the service and records its new version.
  void restartTask(std::stop_token stop);

  const FEHooks hooks_;
  const std::string tempDir_;
  const std::string startScriptUrl_;
  std::string pendingDir_;  // the private folder of the pending download
  // The schedule texts of the last completed download and the last started restart (scheduler
  // task only).
  std::string lastDownloaded_;
  std::string lastRestarted_;
};

}  // namespace maintenance
