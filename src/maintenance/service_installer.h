// What the installers of the two programs beside the gate (companion service 2 and the display
// front end) have in common: a program downloaded as its version document says and checked
// against the document's checksum, a unit file for the service manager, the service enabled and
// started, and the routines that retry each step until it succeeds.
//
// Every program is run through the platform's command runner, never through a shell. Folders
// and the unit folder come from the deployment, so tests point them into a test folder.
//
// Thread-safety: the installation task and the front end's scheduler may download at the same
// time (a schedule that comes due while the installation runs); `downloadMu_` makes each attempt
// (download, check, put in place or drop) whole before another begins. Fields are set by start-up
// before any routine starts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/process.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "logger/sync.h"

namespace api {
class HttpClient;
}  // namespace api

namespace maintenance {

// What an installer works with, all owned by the controller.
struct InstallerDeps {
  logger::LoggerSync& log;
  base::Timings timings;
  std::shared_ptr<base::CommandRunner> runner;
  const api::HttpClient& documents;  // version documents and other small files
  const api::HttpClient& builds;     // program files
  base::TaskGroup& tasks;            // the installation task and the scheduler run here
  // Ends the process after a fatal failure (production never returns).
  std::function<void(int)> exit;
};

class ServiceInstaller {
 public:
  ServiceInstaller(const ServiceInstaller&) = delete;
  ServiceInstaller& operator=(const ServiceInstaller&) = delete;
  virtual ~ServiceInstaller() = default;

  // The program and its service, as start-up sets them.
  std::string BinFileUrl;
  std::string BinFileName;
  std::string BinFilePath;  // folder, with a final "/"
  std::string BinNewVersion;
  std::string BinChecksum;
  std::string serviceName;
  std::string serviceExecPath;
  std::string serviceWorkingDir;
  std::string servicePath;  // the unit file

  // Starts the installation task unless the service manager reports the service active: a
  // running service is never replaced at start-up.
  void Install();

  // True once a fatal failure ended the process (seen only where exit returns: tests).
  bool ended() const { return ended_; }

 protected:
  // User services are managed with "systemctl --user" as the gate's own user; system services
  // with "sudo systemctl", and their files are moved and made executable through "sudo".
  enum class Scope { kUser, kSystem };

  // `logPrefix` begins the installer's log lines, `label` names the service in them.
  ServiceInstaller(InstallerDeps deps, std::string logPrefix, std::string label, Scope scope,
                   base::Digest digest);

  // The installation task: the steps below, repeated until the service runs.
  virtual void installation(std::stop_token stop) = 0;

  // Downloads the program unless `mode` is "normal" and it is there already; the routine form
  // repeats until the checksum matches. False when the routine ended without that (stop, fatal).
  // A download waits under a temporary name, not executable, as `pending_` until its checksum
  // matched: the service manager, which may start whatever its unit names at any time, never
  // finds an unchecked or partial program in place, and a bad download never replaces a good
  // program. A checked download that could not be put in place is kept and only its placing is
  // tried again: it is never downloaded a second time.
  base::Error downloadService(const std::string& mode, std::stop_token stop);
  bool downloadServiceRoutine(const std::string& mode, std::stop_token stop);
  // Fetches the program from BinFileUrl into `pending_`.
  virtual base::Error fetchDownload(std::stop_token stop) = 0;
  // Puts the checked download in place as the program, executable. On success no download is
  // pending; on failure it stays pending, for the next attempt to place.
  virtual base::Error placeDownload(std::stop_token stop) = 0;
  // Removes the pending download, if any.
  virtual void dropDownload();
  // The checksum of the pending download, or of the program in place when none is pending,
  // against BinChecksum (exact text: letter case counts).
  base::Result<bool> compareChecksum();
  // Removes what failed the check (the pending download, or else the program in place), with the
  // routine's log lines.
  void deleteCorrupted();
  // Makes `path` executable. A failure to change the mode ends the process when the installer's
  // failures are fatal (fatalFailures_); it is returned either way, as is a failure to look at
  // the file.
  base::Error chmod(const std::string& path);

  // Writes the unit file unless it is there; the routine form ends the process on failure when
  // the installer's failures are fatal, and returns false either way.
  virtual std::string unitText() const = 0;
  base::Error createService();
  bool createServiceRoutine();

  // daemon-reload, enable and restart; the routine form repeats until the service is active.
  base::Error runService();
  bool runServiceRoutine(std::stop_token stop);
  // Whether the service manager reports the service "active".
  bool isServiceRun();

  // Runs a program, logged first as "<prefix>execute command <program> <args...>".
  base::Error run(const std::string& name, const std::vector<std::string>& args);
  // Logs a fatal failure and ends the process.
  void fatal(const std::string& message);
  // Waits `d`; false when the controller is going away.
  bool sleep(std::stop_token stop, base::Millis d) const;
  // The wait before the next attempt after `failures` failures in a row: the retry period,
  // doubled with each failure after the first, up to Timings::installerBackoffMax.
  base::Millis backoff(int failures) const;
  // A period in whole seconds, as the log lines name it.
  static long long seconds(base::Millis d);
  std::string binary() const { return BinFilePath + BinFileName; }

  InstallerDeps deps_;
  logger::LoggerSync& log_;
  const std::string prefix_;
  const std::string label_;
  const Scope scope_;
  const base::Digest digest_;
  std::atomic<bool> ended_{false};
  // Failures of the program's placing, the unit file or a chmod end the process (the companion,
  // whose files are the gate user's own), or are logged and tried again later (the front end,
  // whose steps need privileges the gate may not have).
  bool fatalFailures_ = true;
  // Held through one download attempt, from the fetch to the program in place or dropped.
  std::mutex downloadMu_;
  std::string pending_;   // a download awaiting its check or placing; empty when none
  bool checked_ = false;  // `pending_` matched its checksum (under downloadMu_)
};

}  // namespace maintenance
