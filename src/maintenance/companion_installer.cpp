/*
 * Installs and starts the companion program as a user service, then confirms that it answers over
 * its socket. The constructor fixes the binary, working-directory and unit paths that the
 * ServiceInstaller routines use. installation runs download, unit creation and start in order,
 * waits installerSettle, then pings, and repeats the whole round after installerRetry while the
 * ping fails. fetchDownload stores the temporary download's path in pending_, and placeDownload
 * makes that file executable, syncs it and renames it over the binary. unitText supplies the
 * systemd unit's contents.
 */
#include "maintenance/companion_installer.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/gofmt.h"
#include "http/http.h"
#include "maintenance/downloads.h"

namespace maintenance {

CompanionInstaller::CompanionInstaller(InstallerDeps deps, ManlessService2& socket,
                                       std::string gateType, const std::string& programsDir,
                                       const std::string& userUnitDir)
    : ServiceInstaller(std::move(deps), "Service 2 install: ", "Manless service 2", Scope::kUser,
                       base::Digest::kMD5),
      socket_(socket),
      gateType_(std::move(gateType)) {
  BinFileName = "manless2";
  // programsDir is joined without a separator, so it must end in '/': "/opt/" gives the binary
  // "/opt/orn-embedded/manless2".
  BinFilePath = programsDir + "orn-embedded/";
  serviceName = "manless2.service";
  serviceExecPath = BinFilePath + BinFileName;
  serviceWorkingDir = programsDir + "orn-embedded";
  servicePath = userUnitDir + "/" + serviceName;
}

base::Result<VersionDocument> CompanionInstaller::getVersion(const std::string& url) {
  // This uses the tasks' own stop token, not one from the caller.
  return FetchVersionDocument(deps_.documents, url, false, deps_.tasks.get_token());
}

void CompanionInstaller::installation(std::stop_token stop) {
  for (;;) {
    log_.Info(prefix_, "starting manless service 2 installation");
    // Each stage runs only when the one before it succeeded. A failure or stop in any of these
    // stages ends the installation without another round; only a failed ping repeats it.
    if (!downloadServiceRoutine("normal", stop) || !createServiceRoutine() ||
        !runServiceRoutine(stop) || !sleep(stop, deps_.timings.installerSettle)) {
      return;
    }
    const auto response = pingRoutine("ping", stop);
    // A stop during the ping ends the routine quietly, whatever the ping returned.
    if (stop.stop_requested()) return;
    if (response) {
      log_.Infof(prefix_ + "ping response %+v", *response);
      log_.Info(prefix_, "manless service 2 installation success, routine closed");
      return;
    }
    log_.Infof(prefix_ +
                   "there is a fatal error in creating manless service 2 %v, restarting "
                   "installation in %v seconds",
               response.error(), seconds(deps_.timings.installerRetry));
    if (!sleep(stop, deps_.timings.installerRetry)) return;
  }
}

base::Result<UdsResponsePayload> CompanionInstaller::pingRoutine(const std::string& command,
                                                                 std::stop_token stop) {
  int failures = 0;
  for (;;) {
    log_.Info(prefix_, "ping routine started");
    // No stop token is passed, so each attempt is bounded only by the companion reply limit.
    const auto response = socket_.cmd(command, gateType_, 0, 0);
    if (!response) {
      log_.Infof(prefix_ + "ping routine failed: %v or manless service 2 is not running",
                 response.error());
      // The count is tested before it grows: failures 0 to 3 retry, so the fifth failed ping
      // returns its error. Answers whose state is not "idle" are not counted, and they keep
      // retrying until a stop.
      if (failures > 3) {
        log_.Info(prefix_, "ping routine maximum retry reached, aborting");
        return response;
      }
      ++failures;
    } else if (response->Data.State == "idle") {
      log_.Info(prefix_, "ping routine manless service 2 state is idle, continue");
      log_.Info(prefix_, "ping routine finished");
      return response;
    }
    log_.Info(prefix_, "ping routine manless service 2 state is busy, retrying in 10 second");
    if (!sleep(stop, deps_.timings.installerRetry)) return base::Fail("ping routine stopped");
  }
}

base::Error CompanionInstaller::fetchDownload(std::stop_token stop) {
  // A fresh board may not have the program's folder yet. What an attempt cut short (a power cut,
  // a kill) left under a temporary name goes first.
  const std::string prefix = BinFileName + ".download-";
  std::error_code ec;
  std::filesystem::create_directories(BinFilePath, ec);
  RemoveStaleDownloads(BinFilePath, prefix);
  // Beside the program, so that it takes the program's place in one rename once checked.
  const auto tmp = DownloadToNewFile(deps_.builds, BinFileUrl, BinFilePath, prefix, stop);
  if (!tmp) return tmp.error();
  pending_ = *tmp;
  return base::Error();
}

base::Error CompanionInstaller::placeDownload(std::stop_token) {
  // The file is synced before the rename, so the binary's name never points at contents that have
  // not reached disk. A rename within the same folder replaces the old binary in one step.
  base::Error err = chmod(pending_);
  if (!err) err = base::SyncFile(pending_);
  if (!err && ::rename(pending_.c_str(), binary().c_str()) != 0) {
    err = base::Error("rename " + pending_ + " " + binary() + ": " + base::ErrnoText(errno));
  }
  // A failed placing keeps the checked download for the next attempt.
  if (!err) pending_.clear();
  return err;
}

std::string CompanionInstaller::unitText() const {
  // With Restart=always and RestartSec=10, systemd restarts the companion 10 seconds after any
  // exit.
  return "[Unit]\nDescription=Manless Service 2\nAfter=multi-user.target network.target "
         "sound.target\n\n[Service]\nWorkingDirectory=" +
         serviceWorkingDir + "\nExecStart=" + serviceExecPath +
         "\nRestart=always\nRestartSec=10\n\n[Install]\nWantedBy=default.target ";
}

}  // namespace maintenance
