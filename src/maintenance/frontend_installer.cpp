#include "maintenance/frontend_installer.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/digest.h"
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
  // Its steps need privileges (sudo, /etc) that a sandboxed gate does not have: a failure is
  // logged and tried again later, never the end of the gate.
  fatalFailures_ = false;
}

base::Result<VersionDocument> FEService::getFEVersion(const std::string& url) {
  auto doc = FetchVersionDocument(deps_.documents, url, true, deps_.tasks.get_token());
  if (doc) {
    log_.Infof("FE Version extracted: %s, URL: %s, Checksum: %s", doc->version, doc->url,
               doc->checksum);
  }
  return doc;
}

void FEService::installation(std::stop_token stop) {
  for (int failures = 0;;) {
    log_.Info(prefix_, "starting manless FE service installation");
    if (base::IsFileExist(BinFilePath, BinFileName).value_or(false)) {
      // A start-up never updates an installed front end; updates come through the scheduler.
      log_.Info(prefix_, "binary already exists. Skipping download to prevent boot update.");
    } else {
      log_.Info(prefix_, "binary not found locally, running download service");
      if (!downloadServiceRoutine("normal", stop)) return;
    }
    if (createServiceRoutine()) {
      if (!runServiceRoutine(stop) || !sleep(stop, deps_.timings.installerSettle)) return;
      if (isServiceRun()) {
        log_.Info(prefix_, "FE service is running successfully");
        log_.Info(prefix_, "manless FE service installation success, routine closed");
        return;
      }
    }
    const base::Millis wait = backoff(++failures);
    log_.Infof(prefix_ +
                   "there is a fatal error in creating manless FE service, restarting "
                   "installation in %v seconds",
               seconds(wait));
    if (!sleep(stop, wait)) return;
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
  const auto tmp = DownloadToNewFile(deps_.builds, BinFileUrl, privateDir, BinFileName + "-", stop);
  if (!tmp) {
    dropDownload();
    return tmp.error();
  }
  pending_ = *tmp;
  return base::Error();
}

base::Error FEService::placeDownload(std::stop_token stop) {
  const std::string name = binary();
  const std::string staged = name + ".new";
  // A fresh board may not have the program's folder yet.
  std::error_code ec;
  std::filesystem::create_directories(BinFilePath, ec);
  if (base::Error err = stage(pending_, staged)) return err;
  // The download is the staged file from now on: a later attempt places it from there.
  pending_ = staged;
  if (base::Error err = install(staged, name)) return err;
  pending_.clear();
  downloadStartScript(stop);
  dropDownload();
  return base::Error();
}

base::Error FEService::stage(const std::string& from, const std::string& staged) {
  if (from == staged) return base::Error();
  // On disk before it moves: a move within the file system is then whole after a power cut.
  if (base::Error err = base::SyncFile(from)) return err;
  return deps_.runner->Run("sudo", {"mv", from, staged}).err;
}

base::Error FEService::install(const std::string& staged, const std::string& name) {
  if (base::Error err = chmod(staged)) return err;
  // A move from another file system copied the file: flushed before it takes the program's name,
  // in one rename within the folder, so that the name never holds a part of a program. (It stays
  // the gate user's file, which the gate may read.)
  (void)base::SyncFile(staged);
  if (base::Error err = deps_.runner->Run("sudo", {"mv", staged, name}).err) return err;
  (void)base::SyncDir(BinFilePath);
  return base::Error();
}

void FEService::dropDownload() {
  pending_.clear();
  if (pendingDir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(pendingDir_, ec);
  pendingDir_.clear();
}

namespace {

bool IsSha256(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void FEService::downloadStartScript(std::stop_token stop) {
  log_.Infof(prefix_ + "downloading start.sh from %s", startScriptUrl_);
  DownloadStage failedAt = DownloadStage::kFetch;
  // Only a successful answer: an error page must not become the front end's start script.
  const auto tmp = DownloadToNewFile(deps_.documents, startScriptUrl_, pendingDir_, "start.sh-",
                                     stop, &failedAt, true);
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
  // The service manager runs it as the front end: only a script, and the one the version
  // document names when it names one. The script in place stays otherwise.
  std::string refused;
  if (const auto text = base::ReadFile(*tmp); !text) {
    refused = text.error().text();
  } else if (text->empty()) {
    refused = "it is empty";
  } else if (!text->starts_with("#!")) {
    refused = "it is not a script";
  } else if (IsSha256(ScriptChecksum)) {
    const auto sum = base::FileDigestHex(*tmp, base::Digest::kSHA256);
    if (!sum || *sum != ScriptChecksum) {
      refused = "its SHA-256 is not " + ScriptChecksum + ", as the version document says";
    }
  }
  if (!refused.empty()) {
    ::unlink(tmp->c_str());
    log_.Errorf(prefix_ + "start.sh refused, the one in place stays: %s", refused);
    return;
  }
  const std::string script = BinFilePath + "start.sh";
  const std::string staged = script + ".new";
  base::Error err = stage(*tmp, staged);
  if (!err) err = install(staged, script);
  if (err) {
    // The script is no part of the build's check: a failure here is only logged.
    log_.Errorf(prefix_ + "start.sh could not be put in place: %v", err);
    return;
  }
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
