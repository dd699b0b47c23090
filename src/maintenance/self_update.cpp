// Self update and rollback: the gate program replaces its own executable "manless" in the
// working folder with a newer build, or with the earlier build kept beside it, and the service
// manager runs the new one once the process ends. Also start-up's update check and its record of
// the versions.
//
// The swap is safe against a power cut at any instant: a build is downloaded under a temporary
// name beside its final one, made executable and flushed to disk before it gets that name; the
// running build then gets its backup name as a second name (a hard link, or a copy of the
// symbolic link that names it) and the new build
// replaces "manless" in one rename. At every instant "manless" names a whole program, the old
// one or the new one.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "backend/time_text.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "config/version.h"
#include "http/http.h"
#include "maintenance/downloads.h"
#include "maintenance/maintenance.h"
#include "maintenance/version_record.h"

namespace maintenance {
namespace {

// This build once it has been moved aside, and the earlier build a rollback swaps in.
std::string BackupName() {
  return "manless_" + std::string(config::kVersion);
}
std::string RollbackName() {
  return "manless_" + std::string(config::kRollbackVersion);
}

base::Error RenameError(const std::string& from, const std::string& to, int err) {
  return base::Error("rename " + from + " " + to + ": " + base::ErrnoText(err));
}

// Gives the file at `path` the second name `to`; an errno on failure. A symbolic link (the
// package points "manless" at its installed build) is copied instead: the kernel refuses a hard
// link to a link that another user owns, and the copy names the same build.
int SecondName(const std::string& path, const std::string& to) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) return ::link(path.c_str(), to.c_str()) == 0 ? 0 : errno;
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return ec.value();
  return ::symlink(target.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

base::Result<std::string> Maintenance::firmwareUpdate(const std::string& versionUrl,
                                                      std::stop_token stop) {
  std::lock_guard lock(updateMu);
  if (base::Error refused = swapRefused()) return std::unexpected(refused);
  if (!d_.internetReachable()) return base::Fail("no internet connection");
  const auto doc = getLatestVersion(versionUrl, stop);
  if (!doc) return base::Fail("do not get manless latest version");
  if (doc->version == config::kVersion) return base::Fail("manless is up to date");
  // The version names the build's file: it must not name one elsewhere.
  if (base::Error err = CheckVersionName(doc->version)) return std::unexpected(err);
  const std::string name = "manless_" + doc->version;

  if (base::IsFileExist("./", name).value_or(false)) {
    // A build downloaded before and found good then is used again without downloading.
    const auto match = CompareFileMD5(name, doc->checksum);
    if (!match || !*match) {
      d_.log.Error("local file is exist but corrupt, delete the file");
      (void)base::DeleteFile("./", name);
      if (!match) return base::Fail(base::Sprintf("fail to compare checksum v%s", name));
      return base::Fail("file checksum is not match");
    }
    d_.log.Info("local file is exist and MD5 chekcsum is match");
    if (chmodFile(name) || base::SyncFile(name)) {
      d_.log.Error("local file is exist but failed to change permission, delete the file");
      (void)base::DeleteFile("./", name);
      return base::Fail("file permission is failed to set up");
    }
    d_.log.Info("local file is exist and change permission successfully");
  } else {
    const auto downloaded = downloadFirmware(doc->url, name, stop);
    if (!downloaded) return base::Fail(base::Sprintf("fail to download v%s", name));
    // Checked while it still has its temporary name: a build that never matched its checksum is
    // never executable nor under a name that an update or a rollback would swap in.
    const auto match = CompareFileMD5(*downloaded, doc->checksum);
    if (!match || !*match) {
      ::unlink(downloaded->c_str());
      return base::Fail(base::Sprintf(
          !match ? "fail to compare checksum v%s" : "checksum is not match v%s", name));
    }
    if (installBuild(*downloaded, name)) {
      return base::Fail(base::Sprintf("fail to download v%s", name));
    }
    d_.log.Info("MD5 chekcsum match");
    d_.log.Infof("Renaming %v to %v and %v to %v", kExecutable, BackupName(), name, kExecutable);
  }
  if (base::Error err = swap(name, doc->version)) return std::unexpected(err);
  return doc->version;
}

base::Error Maintenance::swapRefused() const {
  if (swapped_) {
    return base::Error(
        "a build was swapped in already and runs after the restart: no other swap before");
  }
  if (onTrial_) {
    return base::Error("this build is on trial: no swap before it has served for a while");
  }
  return base::Error();
}

base::Error Maintenance::swap(const std::string& newPath, const std::string& version) {
  const auto md5 = base::FileDigestHex(newPath, base::Digest::kMD5);
  if (!md5) return md5.error();
  // Before the new build can start: a power cut after the swap leaves it on trial too. A record
  // whose build never took the executable's name is dropped by the guard.
  if (base::Error err = WritePendingUpdate({BackupName(), version, *md5, 0})) return err;
  if (base::Error err = renameFirmware(newPath, std::string(kExecutable), BackupName())) {
    (void)RemovePendingUpdate();
    return err;
  }
  swapped_ = true;
  return base::Error();
}

base::Result<VersionDocument> Maintenance::getLatestVersion(const std::string& url,
                                                            std::stop_token stop) {
  base::LinkedStop s{d_.tasks.get_token(), stop};
  return FetchVersionDocument(*documentsHttp_, url, false, s.get_token());
}

base::Result<std::string> Maintenance::downloadFirmware(const std::string& url,
                                                        const std::string& filePath,
                                                        std::stop_token stop) {
  const std::string folder = FolderOf(filePath);
  const std::string prefix = filePath.substr(filePath.rfind('/') + 1) + ".download-";
  RemoveStaleDownloads(folder, prefix);
  base::LinkedStop s{d_.tasks.get_token(), stop};
  const auto tmp = DownloadToNewFile(*buildsHttp_, url, folder, prefix, s.get_token());
  if (!tmp) return tmp;
  if (d_.onUpdateStep) d_.onUpdateStep("downloaded");
  return tmp;
}

base::Error Maintenance::installBuild(const std::string& downloaded, const std::string& filePath) {
  base::Error err = chmodFile(downloaded);
  if (!err) err = base::SyncFile(downloaded);
  if (!err) {
    if (d_.onUpdateStep) d_.onUpdateStep("synced");
    if (::rename(downloaded.c_str(), filePath.c_str()) != 0) {
      err = RenameError(downloaded, filePath, errno);
    }
  }
  if (err) ::unlink(downloaded.c_str());
  return err;
}

base::Result<bool> Maintenance::CompareFileMD5(const std::string& source,
                                               const std::string& checksum) {
  return CompareFileChecksum(d_.log, source, checksum, base::Digest::kMD5);
}

base::Error Maintenance::chmodFile(const std::string& filepath) {
  struct stat st {};
  if (::stat(filepath.c_str(), &st) != 0) {
    return base::Error("stat " + filepath + ": " + base::ErrnoText(errno));
  }
  if (st.st_mode & S_IXUSR) {
    d_.log.Info("Firmware install: binary file already has executable permission: nothing to do");
    return base::Error();
  }
  if (::chmod(filepath.c_str(), 0755) != 0) {
    const base::Error err("chmod " + filepath + ": " + base::ErrnoText(errno));
    d_.log.Error("Firmware binary file chmod failed: ", err.text());
    ::unlink(filepath.c_str());
    return err;
  }
  d_.log.Info("Firmware install: binary file set file as executable success");
  return base::Error();
}

base::Error Maintenance::renameFirmware(const std::string& newPath, const std::string& currentPath,
                                        const std::string& backupPath) {
  // The running build gets its backup name as a second name first, so `currentPath` goes on
  // naming it until the new build replaces it in one rename. A working folder whose file system
  // has no hard links refuses the swap here, with nothing changed. The second name is made under
  // a name no version names ("manless_<version>"): a build could be there under it.
  const std::string link = currentPath + ".backup-link";
  ::unlink(link.c_str());
  if (const int err = SecondName(currentPath, link); err != 0) {
    return RenameError(currentPath, backupPath, err);
  }
  if (::rename(link.c_str(), backupPath.c_str()) != 0) {
    const int err = errno;
    ::unlink(link.c_str());
    return RenameError(currentPath, backupPath, err);
  }
  if (d_.onUpdateStep) d_.onUpdateStep("backed-up");
  if (::rename(newPath.c_str(), currentPath.c_str()) != 0) {
    const int err = errno;
    // As before the swap: `currentPath` never stopped naming the old build; the backup name,
    // which the first rename would have taken from it, goes.
    ::unlink(backupPath.c_str());
    return RenameError(newPath, currentPath, err);
  }
  if (d_.onUpdateStep) d_.onUpdateStep("swapped");
  (void)base::SyncDir(FolderOf(currentPath));
  return base::Error();
}

Maintenance::RollbackView Maintenance::rollbackFirmware() {
  std::lock_guard lock(updateMu);
  RollbackView r{std::string(config::kRollbackVersion), std::string(config::kVersion), {}};
  if ((r.err = swapRefused())) return r;
  if (!base::IsFileExist("./", RollbackName()).value_or(false)) {
    r.err = base::Error("there is no rollback firmware file");
    return r;
  }
  (void)base::SyncFile(RollbackName());
  r.err = swap(RollbackName(), std::string(config::kRollbackVersion));
  return r;
}

base::Result<bool> Maintenance::isRollbackable() {
  const std::string name = RollbackName();
  const auto exists = base::IsFileExist("./", name);
  if (!exists) {
    d_.log.Infof("Error checking file: %v", exists.error());
  } else if (*exists) {
    d_.log.Infof("file %s exists in directory %s", name, "./");
  } else {
    d_.log.Errorf("file %s does not exist in directory %s\n", name, "./");
  }
  return exists;
}

Maintenance::StartupCheck Maintenance::checkUpdateAtStartup(
    const std::string& url, std::chrono::system_clock::time_point now,
    const std::function<void()>& beforeUpdate) {
  StartupCheck check;
  // Not at 03:00 to 03:59: the hour the operators keep for their own maintenance.
  const auto local = api::LocalClock(now);
  const auto hour = std::chrono::hh_mm_ss(local - std::chrono::floor<std::chrono::days>(local));
  if (hour.hours().count() == 3) return check;
  {
    std::lock_guard lock(updateMu);
    if (onTrial_) {
      d_.log.Info("Update check skipped: this build is on trial");
      return check;
    }
  }

  // The whole check, a download included, has a limit: the gate starts serving also when the
  // update server trickles or a build is too large for the link.
  auto limit = std::make_shared<std::stop_source>();
  struct Cancel {
    std::shared_ptr<base::Timer> timer;
    ~Cancel() { timer->Stop(); }
  } cancel{base::Timer::AfterFunc(d_.tasks, d_.timings.startupUpdateLimit,
                                  [limit] { limit->request_stop(); })};
  const auto overLimit = [&] {
    if (limit->stop_requested()) {
      d_.log.Errorf(
          "The update check at start-up took longer than %d s: the gate starts with "
          "the build it has",
          std::chrono::duration_cast<std::chrono::seconds>(d_.timings.startupUpdateLimit).count());
    }
  };

  d_.log.Info("Checking The OTA Update");
  const auto doc = getLatestVersion(url, limit->get_token());
  if (!doc) {
    d_.log.Error("do not get manless latest version");
    overLimit();
    return check;
  }
  check.newest = doc->version;
  // The build offered may be the one running under another version line (a blank after it, a
  // build published again with its old version): swapping it in once more would end every
  // start-up.
  const auto running = doc->version == config::kVersion
                           ? base::Result<bool>(true)
                           : CompareFileMD5(std::string(kExecutable), doc->checksum);
  if (running && *running) {
    d_.log.Info("Manless is up to date");
    return check;
  }
  // A build the guard took out again would be swapped in, fail and be taken out at every start.
  if (const auto back = ReadRolledBackUpdate();
      back && *back && (*back)->version == doc->version && (*back)->md5 == doc->checksum) {
    d_.log.Warnf("Build %s was rolled back at %s: it is not installed again unless asked for",
                 doc->version, (*back)->at);
    return check;
  }
  if (beforeUpdate) beforeUpdate();
  const auto updated = firmwareUpdate(url, limit->get_token());
  if (!updated) {
    d_.log.Error(updated.error().text());
    overLimit();
    check.outcome = StartupCheck::Outcome::kFailed;
    check.err = updated.error();
    return check;
  }
  check.outcome = StartupCheck::Outcome::kSwapped;
  return check;
}

Maintenance::TrialAtStartup Maintenance::checkTrialAtStartup() {
  TrialAtStartup t;
  std::lock_guard lock(updateMu);
  if (const auto pending = ReadPendingUpdate(); pending && *pending) {
    const auto md5 = base::FileDigestHex(std::string(kExecutable), base::Digest::kMD5);
    onTrial_ = t.onTrial = md5 && *md5 == (*pending)->md5;
    if (t.onTrial) {
      d_.log.Infof(
          "Build %s is on trial, start %d of %d: it commits itself once it has served "
          "for %d s",
          (*pending)->version, (*pending)->starts, kTrialStarts,
          std::chrono::duration_cast<std::chrono::seconds>(d_.timings.updateCommitAfter).count());
    }
  }
  if (const auto back = ReadRolledBackUpdate(); back && *back && !(*back)->reported) {
    t.unreported = **back;
  }
  return t;
}

void Maintenance::rollbackReported() {
  std::lock_guard lock(updateMu);
  auto back = ReadRolledBackUpdate();
  if (!back || !*back) return;
  (*back)->reported = true;
  if (const base::Error err = WriteRolledBackUpdate(**back)) {
    d_.log.Errorf("Recording the rollback's report failed: %v", err);
  }
}

void Maintenance::commitUpdate() {
  // A build on trial refuses every swap, so nothing holds updateMu for long while it is on trial.
  if (!onTrial_) return;
  std::lock_guard lock(updateMu);
  if (!onTrial_) return;
  const auto pending = ReadPendingUpdate();
  if (const base::Error err = RemovePendingUpdate()) {
    d_.log.Errorf("Committing the update failed: %v", err);
    return;
  }
  onTrial_ = false;
  if (!pending || !*pending) return;
  // The same build, taken out before and asked for again, has now proven itself.
  if (const auto back = ReadRolledBackUpdate(); back && *back && (*back)->md5 == (*pending)->md5)
    (void)RemoveRolledBackUpdate();
  d_.log.Infof(
      "Update to %s committed: it has served for %d s", (*pending)->version,
      std::chrono::duration_cast<std::chrono::seconds>(d_.timings.updateCommitAfter).count());
}

void Maintenance::writeStartupVersionRecord(const std::optional<std::string>& manlessOta,
                                            const std::optional<std::string>& feOta) {
  const base::Error err = UpdateVersionManless([&](VersionManless& v) {
    v.ManlessCurrentVersion = config::kVersion;
    if (manlessOta) v.ManlessOtaVersion = *manlessOta;
    if (feOta) v.FeOtaVersion = *feOta;
  });
  if (err) d_.log.Errorf("Failed to write manless version: %v", err);
}

}  // namespace maintenance
