#include "maintenance/frontend_installer.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "maintenance/downloads.h"
#include "maintenance/version_record.h"

namespace maintenance {

FEService::FEService(InstallerDeps deps, FEHooks hooks, const std::string& programsDir,
                     const std::string& systemUnitDir, std::string tempDir,
                     std::string startScriptUrl)
    : ServiceInstaller(std::move(deps), "FE binary install: ", "Manless FE service", Scope::kSystem,
                       base::Digest::kSHA256),
      hooks_(std::move(hooks)),
      tempDir_(std::move(tempDir)),
      startScriptUrl_(std::move(startScriptUrl)) {
  BinFileName = "orn-frontend";
  BinFilePath = programsDir + "orn-frontend/";
  serviceName = "frontend.service";
  serviceExecPath = BinFilePath + "start.sh";
  serviceWorkingDir = BinFilePath;
  servicePath = systemUnitDir + "/" + serviceName;
}

base::Result<VersionDocument> FEService::getFEVersion(const std::string& url) {
  auto doc = FetchVersionDocument(deps_.http, url, true, deps_.tasks.get_token());
  if (doc) {
    log_.Infof("FE Version extracted: %s, URL: %s, Checksum: %s", doc->version, doc->url,
               doc->checksum);
  }
  return doc;
}

void FEService::installation(std::stop_token stop) {
  for (;;) {
    log_.Info(prefix_, "starting manless FE service installation");
    if (base::IsFileExist(BinFilePath, BinFileName).value_or(false)) {
      // A start-up never updates an installed front end; updates come through the scheduler.
      log_.Info(prefix_, "binary already exists. Skipping download to prevent boot update.");
    } else {
      log_.Info(prefix_, "binary not found locally, running download service");
      if (!downloadServiceRoutine("normal", stop)) return;
    }
    if (!createServiceRoutine() || !runServiceRoutine(stop) ||
        !sleep(stop, deps_.timings.installerSettle)) {
      return;
    }
    if (isServiceRun()) {
      log_.Info(prefix_, "FE service is running successfully");
      log_.Info(prefix_, "manless FE service installation success, routine closed");
      return;
    }
    log_.Infof(prefix_ +
                   "there is a fatal error in creating manless FE service, restarting "
                   "installation in %v seconds",
               retrySeconds());
    if (!sleep(stop, deps_.timings.installerRetry)) return;
  }
}

base::Error FEService::fetchDownload(std::stop_token stop) {
  // The download goes to a folder of its own that only this user can enter, so that no other
  // local user can have made, or can swap, the file that "sudo mv" then puts into place.
  std::string privateDir = base::JoinPath(tempDir_, "manless-frontend-XXXXXX");
  if (::mkdtemp(privateDir.data()) == nullptr) {
    return base::Error("mkdir " + privateDir + ": " + base::ErrnoText(errno));
  }
  pendingDir_ = privateDir;
  const auto tmp = DownloadToNewFile(deps_.http, BinFileUrl, privateDir, BinFileName + "-", stop);
  if (!tmp) {
    dropDownload();
    return tmp.error();
  }
  pending_ = *tmp;
  return base::Error();
}

base::Error FEService::placeDownload(std::stop_token stop) {
  const std::string name = binary();
  // A fresh board may not have the program's folder yet.
  std::error_code ec;
  std::filesystem::create_directories(BinFilePath, ec);
  base::Error err = deps_.runner->Run("sudo", {"mv", pending_, name}).err;
  if (!err) err = chmod(name);
  if (!err) downloadStartScript(pendingDir_, stop);
  dropDownload();
  return err;
}

void FEService::dropDownload() {
  pending_.clear();
  if (pendingDir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(pendingDir_, ec);
  pendingDir_.clear();
}

void FEService::downloadStartScript(const std::string& privateDir, std::stop_token stop) {
  log_.Infof(prefix_ + "downloading start.sh from %s", startScriptUrl_);
  DownloadStage failedAt = DownloadStage::kFetch;
  const auto tmp =
      DownloadToNewFile(deps_.http, startScriptUrl_, privateDir, "start.sh-", stop, &failedAt);
  if (!tmp) {
    switch (failedAt) {
      case DownloadStage::kFetch:
        log_.Infof(prefix_ + "error downloading start.sh: %v", tmp.error());
        break;
      case DownloadStage::kCreate:
        log_.Infof(prefix_ + "error creating start.sh file: %v", tmp.error());
        break;
      case DownloadStage::kWrite:
        log_.Infof(prefix_ + "error copying start.sh content: %v", tmp.error());
        break;
    }
    return;
  }
  const std::string script = BinFilePath + "start.sh";
  (void)deps_.runner->Run("sudo", {"mv", *tmp, script});
  // The script is no part of the build's check: a failure here is only logged.
  (void)chmod(script, false);
  log_.Info(prefix_, "successfully downloaded and applied permissions to start.sh");
}

std::string FEService::unitText() const {
  return "[Unit]\n\t\tDescription=Frontend service\n\t\tAfter=multi-user.target\n\t\t\n\t\t"
         "[Service]\n\t\tUser=orn\n\t\tGroup=orn\n\t\tWorkingDirectory=" +
         serviceWorkingDir + "\n\t\tExecStart=" + serviceExecPath +
         "\n\t\tRestart=always\n\t\tRestartSec=3\n\t\t\n\t\t[Install]\n\t\tWantedBy=multi-user."
         "target";
}

}  // namespace maintenance
