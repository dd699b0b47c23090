/*
 * Implements the installer steps that a derived class's installation task strings together.
 * Install starts that task unless the service is already active. downloadServiceRoutine repeats
 * fetch, checksum and placing under downloadMu_; a download that matched but could not be placed
 * stays in pending_ with checked_ set, so later rounds only retry the placing.
 * createServiceRoutine writes the unit file, and runServiceRoutine sends daemon-reload, enable and
 * restart until is-active reports active. Retries wait out a doubling backoff. When failures are
 * fatal, fatal sets ended_ and calls deps_.exit(1), and the routines return false once they see
 * ended_.
 */
#include "maintenance/service_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/trim.h"
#include "maintenance/downloads.h"

namespace maintenance {
// log_ is bound to deps_.log after deps_ has taken the moved deps. This only works because deps_
// is declared before log_.
ServiceInstaller::ServiceInstaller(InstallerDeps deps, std::string logPrefix, std::string label,
                                   Scope scope, base::Digest digest)
    : deps_(std::move(deps)),
      log_(deps_.log),
      prefix_(std::move(logPrefix)),
      label_(std::move(label)),
      scope_(scope),
      digest_(digest) {}

void ServiceInstaller::Install() {
  if (isServiceRun()) {
    log_.Info(prefix_, label_, " is already installed, skip installation process");
    return;
  }
  log_.Info(prefix_, label_, " is not installed");
  // The task captures this, so the installer must outlive the task or stop it first.
  deps_.tasks.spawn([this](std::stop_token stop) { installation(stop); });
}

base::Error ServiceInstaller::downloadService(const std::string& mode, std::stop_token stop) {
  const std::string name = binary();
  log_.Info(prefix_, "download service in ", mode, " mode");
  // Only "force" always fetches. Any other mode reuses a program already in place and just makes
  // it executable; the routine then checks that file, because pending_ stays empty.
  if (mode != "force") {
    if (base::IsFileExist(BinFilePath, BinFileName).value_or(false)) {
      log_.Infof(prefix_ + "binary file %v already exists, checking file permission\n", name);
      return chmod(name);
    }
    log_.Infof(prefix_ + "binary file %v doesn't exist continue to download\n", name);
  }
  return fetchDownload(stop);
}

bool ServiceInstaller::downloadServiceRoutine(const std::string& mode, std::stop_token stop) {
  // failures counts consecutive failed rounds for the backoff. It is never reset, because a
  // success leaves the loop.
  for (int failures = 0;;) {
    log_.Info(prefix_, "download service routine started");
    // The lock covers one whole round and is released before the wait, so the scheduler can get
    // its own attempt in between.
    std::unique_lock attempt(downloadMu_);
    if (checked_) {
      // Checked before and not yet in place: only the placing is tried again.
      const base::Error err = placeDownload(stop);
      // fatal may have set ended_ during placing. This only matters where exit returns (tests),
      // and the routine then gives up instead of retrying.
      if (ended_) return false;
      if (!err) {
        checked_ = false;
        break;
      }
      log_.Info(prefix_, "download service routine failed: ", err.text());
    } else if (base::Error err = downloadService(mode, stop)) {
      if (ended_) return false;
      log_.Info(prefix_, "download service routine failed: ", err.text());
    } else {
      log_.Info(prefix_, "download service routine success");
      log_.Info(prefix_, "download service routine checking MD5 checksum");
      const auto match = compareChecksum();
      // If the checksum could not be computed, the pending download is dropped and a program in
      // place is left alone.
      if (!match) {
        dropDownload();
        log_.Info(prefix_,
                  "download service routine checking MD5 checksum failed: ", match.error().text());
      } else {
        log_.Info(prefix_, "download service routine checking MD5 checksum success");
        if (*match) {
          // With nothing pending, the matching file is the program already in place and there is
          // nothing to place. checked_ is set before placing, so a failed placing is picked up by
          // the branch above on the next round.
          checked_ = !pending_.empty();
          err = checked_ ? placeDownload(stop) : base::Error();
          if (ended_) return false;
          if (!err) {
            checked_ = false;
            break;
          }
          log_.Info(prefix_, "download service routine failed: ", err.text());
        } else {
          log_.Info(prefix_, "download service routine MD5 missmatch");
          deleteCorrupted();
        }
      }
    }
    attempt.unlock();
    // With a retry period of 5 s and a cap of 60 s, the failures 1, 2, 3, 4 and 5 wait 5, 10, 20,
    // 40 and then 60 s (80 s clipped to the cap).
    const base::Millis wait = backoff(++failures);
    log_.Infof(prefix_ + "download service routine sleeping for %d seconds before retrying",
               seconds(wait));
    if (!sleep(stop, wait)) return false;
  }
  log_.Info(prefix_, "download service routine MD5 match");
  log_.Info(prefix_, "download service routine finished");
  return true;
}

base::Result<bool> ServiceInstaller::compareChecksum() {
  // The pending download is checked if there is one; otherwise the program at BinFilePath +
  // BinFileName is checked.
  return CompareFileChecksum(log_, pending_.empty() ? binary() : pending_, BinChecksum, digest_);
}

void ServiceInstaller::dropDownload() {
  // The unlink result is ignored, and pending_ is cleared either way.
  if (!pending_.empty()) ::unlink(pending_.c_str());
  pending_.clear();
}

void ServiceInstaller::deleteCorrupted() {
  if (!pending_.empty()) {
    // A download that failed its check never took the program's place: it alone goes.
    log_.Info(prefix_, "download service 'is downloaded' check success");
    log_.Info(prefix_, "download service file downloaded but corrupted");
    const std::string path = pending_;
    // The empty folder argument makes pending_, a full path, the name that is deleted.
    const base::Error err = base::DeleteFile("", path);
    dropDownload();
    if (err) {
      log_.Info(prefix_, "download service delete file failed: ", err.text());
    } else {
      log_.Info(prefix_, "download service delete file success ", path);
    }
    return;
  }
  // The program in place failed the check: it is removed, so that the next attempt downloads a
  // fresh copy instead of checking the same file again.
  const auto exists = base::IsFileExist(BinFilePath, BinFileName);
  if (!exists) {
    log_.Info(prefix_, "download service 'is downloaded' check failed");
    return;
  }
  log_.Info(prefix_, "download service 'is downloaded' check success");
  log_.Info(prefix_, "download service file downloaded but corrupted");
  // A lookup that succeeded but found no file leaves nothing to delete.
  if (!*exists) return;
  if (const base::Error err = base::DeleteFile(BinFilePath, BinFileName)) {
    log_.Info(prefix_, "download service delete file failed: ", err.text());
  } else {
    log_.Info(prefix_, "download service delete file success ", BinFilePath, BinFileName);
  }
}

base::Error ServiceInstaller::chmod(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Error("stat " + path + ": " + base::ErrnoText(errno));
  }
  if (st.st_mode & S_IXUSR) {
    log_.Info(prefix_, "binary file already has executable permission: nothing to do");
    return base::Error();
  }
  base::Error err;
  // Both scopes change the mode to 0755; only the system scope goes through sudo and the command
  // runner.
  if (scope_ == Scope::kSystem) {
    // The system service's files belong to root once moved into place.
    err = deps_.runner->Run("sudo", {"chmod", "0755", path}).err;
  } else if (::chmod(path.c_str(), 0755) != 0) {
    err = base::Error("chmod " + path + ": " + base::ErrnoText(errno));
  }
  if (err) {
    if (fatalFailures_) {
      fatal("Binary file chmod failed: " + err.text());
    } else {
      log_.Error("Binary file chmod failed: ", err.text());
    }
    return err;
  }
  log_.Info(prefix_, "binary file set file as executable success");
  return base::Error();
}

base::Error ServiceInstaller::createService() {
  // An existing unit file is never rewritten, so a change to unitText reaches a board only after
  // its unit file is removed. A failed lookup counts as absent.
  if (base::IsFileExist("", servicePath).value_or(false)) {
    log_.Infof(prefix_ + "service file %s already exists. Skipping creation.\n", servicePath);
    return base::Error();
  }
  log_.Infof(prefix_ + "service file %v doesn't exist. Continue creating service file",
             servicePath);
  const std::string text = unitText();
  log_.Info(prefix_, "writing service file with content: ", text);
  // A fresh board may not have the unit folder yet (the user's one in particular).
  std::error_code ec;
  // Errors here are ignored; a folder that is still missing shows up as the write's failure.
  std::filesystem::create_directories(std::filesystem::path(servicePath).parent_path(), ec);
  if (const base::Error err = base::WriteFileAtomic(servicePath, text, 0644)) {
    log_.Infof(prefix_ + "writing service file failed: %v\n", err);
    return err;
  }
  log_.Info(prefix_, "writing service file success");
  return base::Error();
}

bool ServiceInstaller::createServiceRoutine() {
  log_.Info(prefix_, "create service routine started");
  if (const base::Error err = createService()) {
    if (fatalFailures_) {
      fatal(prefix_ + "create service failed: " + err.text());
    } else {
      log_.Error(prefix_, "create service failed: ", err.text());
    }
    return false;
  }
  log_.Info(prefix_, "create service routine finished");
  return true;
}

base::Error ServiceInstaller::runService() {
  const bool user = scope_ == Scope::kUser;
  const std::string program = user ? "systemctl" : "sudo";
  const std::string first = user ? "--user" : "systemctl";
  // daemon-reload comes first so the manager has read the unit before enable and restart. The
  // first failing command ends the call. For example, the user scope runs "systemctl --user enable
  // <name>" and the system scope runs "sudo systemctl enable <name>".
  for (const std::vector<std::string>& tail :
       {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", serviceName},
        std::vector<std::string>{"restart", serviceName}}) {
    std::vector<std::string> args{first};
    args.insert(args.end(), tail.begin(), tail.end());
    if (base::Error err = run(program, args)) return err;
  }
  return base::Error();
}

bool ServiceInstaller::runServiceRoutine(std::stop_token stop) {
  for (int failures = 0;;) {
    log_.Info(prefix_, "run service routine started");
    // The state is checked again at the start of each round, so a service that became active
    // during a wait ends the loop without another restart.
    if (isServiceRun()) {
      log_.Info(prefix_, "run service skipped, service is running");
      break;
    }
    const base::Error err = runService();
    if (!err) break;
    log_.Info(prefix_, "run service failed: ", err.text());
    const base::Millis wait = backoff(++failures);
    log_.Infof(prefix_ + "run service routine sleeping for %d seconds before retrying",
               seconds(wait));
    if (!sleep(stop, wait)) return false;
  }
  log_.Info(prefix_, "run service routine finished");
  return true;
}

bool ServiceInstaller::isServiceRun() {
  std::vector<std::string> args{"is-active", serviceName};
  // "--user" has to come before "is-active" in the arguments.
  if (scope_ == Scope::kUser) args.insert(args.begin(), "--user");
  log_.Info(prefix_, "execute command systemctl ", scope_ == Scope::kUser ? "--user " : "",
            "is-active ", serviceName);
  const base::CommandResult r = deps_.runner->Run("systemctl", args);
  // Any runner error, and any state other than "active" (such as "activating" or "failed"), counts
  // as not running.
  const bool running = !r.err && base::TrimBlanks(r.output) == "active";
  log_.Infof(
      prefix_ + (running ? "service file %v is already running" : "service file %v is not running"),
      servicePath);
  return running;
}

base::Error ServiceInstaller::run(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name;
  for (const auto& a : args)
    line += " " + a;
  log_.Info(prefix_, "execute command ", line);
  return deps_.runner->Run(name, args).err;
}

void ServiceInstaller::fatal(const std::string& message) {
  log_.Write(logger::Level::kFatal, message);
  // ended_ is set before exit, because where exit returns the routines test ended_ to stop.
  ended_ = true;
  deps_.exit(1);
}

bool ServiceInstaller::sleep(std::stop_token stop, base::Millis d) const {
  return base::SleepFor(stop, d);
}

base::Millis ServiceInstaller::backoff(int failures) const {
  base::Millis wait = deps_.timings.installerRetry;
  // Doubling stops once the cap is reached, so a long run of failures never keeps doubling the
  // wait.
  for (int i = 1; i < failures && wait < deps_.timings.installerBackoffMax; ++i)
    wait *= 2;
  return std::min(wait, deps_.timings.installerBackoffMax);
}

long long ServiceInstaller::seconds(base::Millis d) {
  // The cast truncates, so 1500 ms is logged as 1 second.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace maintenance
