// The front end's update schedule: the download some minutes before the scheduled time, the
// restart at that time once loop 1 has stayed empty, and the version record afterwards.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "backend/time_text.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "maintenance/frontend_installer.h"
#include "maintenance/version_record.h"

namespace maintenance {
namespace {

using std::chrono::system_clock;

// "YYYY-MM-DD hh:mm" read as a UTC instant; none for any other text or an impossible date. In
// milliseconds: the system clock's nanoseconds end in 2262, and "9999-12-31 23:59", a common
// "never", would wrap round into the past and be due at once.
std::optional<api::Time> ParseSchedule(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      !api::ReadDigits(text, 0, 4, y) || !api::ReadDigits(text, 5, 2, mo) ||
      !api::ReadDigits(text, 8, 2, d) || !api::ReadDigits(text, 11, 2, h) ||
      !api::ReadDigits(text, 14, 2, mi) || h > 23 || mi > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(y),
                                         std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  return api::Time(std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi));
}

// The clock values of `t` as "YYYY-MM-DD hh:mm".
std::string MinuteText(api::Time t) {
  return api::FormatTimeText(t, false).substr(0, 16);
}

api::Time AsTime(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

}  // namespace

void FEService::StartFEScheduler() {
  deps_.tasks.spawn([this](std::stop_token stop) {
    base::Ticker ticker(deps_.timings.frontendSchedule);
    while (ticker.Wait(stop)) {
      checkSchedule(stop);
    }
  });
}

void FEService::checkSchedule(std::stop_token stop) {
  const FESchedule s = hooks_.schedule();
  const auto restartAt = ParseSchedule(s.schedule);
  if (!restartAt) return;
  // A download "after" the restart (a negative offset) would restart the front end on the build
  // it has and never on the new one: the download is due at the restart time at the latest.
  const auto downloadAt = *restartAt - std::chrono::minutes(std::max(0, s.downloadMinutes));
  // The schedule names no zone and is read as UTC, while the text of now is the local time: on
  // a board whose zone is not UTC the two ways a phase comes due fall at different times.
  const api::Time now = AsTime(hooks_.now());
  const std::string nowText = MinuteText(api::LocalClock(hooks_.now()));
  const auto due = [&](api::Time at) { return now > at || nowText == MinuteText(at); };

  if (s.schedule != lastDownloaded_ && due(downloadAt)) {
    log_.Info("FE Scheduler: Time to download FE update");
    if (!scheduledDownload(stop)) return;
    lastDownloaded_ = s.schedule;
  }
  // The restart applies the schedule's download: not before it is done.
  if (s.schedule != lastRestarted_ && s.schedule == lastDownloaded_ && due(*restartAt)) {
    log_.Info("FE Scheduler: Time to restart FE service");
    lastRestarted_ = s.schedule;
    deps_.tasks.spawn([this](std::stop_token stop) { restartTask(stop); });
  }
}

bool FEService::scheduledDownload(std::stop_token stop) {
  for (int failures = 0;;) {
    std::unique_lock attempt(downloadMu_);
    base::Error err;
    if (checked_) {
      // Checked before and not yet in place: only the placing is tried again.
      err = placeDownload(stop);
      if (ended_) return false;
      if (!err) {
        checked_ = false;
        break;
      }
    } else if (!(err = downloadService("force", stop))) {
      log_.Info("FE Scheduler: download success, checking checksum");
      const auto match = compareChecksum();
      if (!match) {
        dropDownload();
        log_.Infof("FE Scheduler: checking checksum failed: %v", match.error());
      } else if (*match) {
        // Only now does the new build replace the installed one.
        checked_ = true;
        err = placeDownload(stop);
        if (ended_) return false;
        if (!err) {
          checked_ = false;
          break;
        }
      } else {
        log_.Info("FE Scheduler: checksum mismatch, deleting file and retrying");
        deleteCorrupted();
      }
    }
    if (ended_) return false;
    attempt.unlock();
    const base::Millis wait = backoff(++failures);
    if (err) log_.Infof("FE Scheduler: download failed: %v, retrying in %ds", err, seconds(wait));
    if (!sleep(stop, wait)) return false;
  }
  log_.Info("FE Scheduler: checksum match, download finalized");
  return true;
}

void FEService::restartTask(std::stop_token stop) {
  log_.Info("FE Scheduler: Waiting for loop 1 to be empty");
  for (;;) {
    while (hooks_.loop1Occupied()) {
      if (!sleep(stop, deps_.timings.frontendIdleCheck)) return;
    }
    int delay = hooks_.schedule().restartDelaySeconds;
    if (delay <= 0) delay = 3;
    if (!sleep(stop, std::chrono::seconds(delay))) return;
    if (!hooks_.loop1Occupied()) break;
  }
  log_.Info("FE Scheduler: Loop 1 is empty, restarting service");
  if (const base::Error err = runService()) {
    log_.Infof("FE Scheduler: restart failed: %v", err);
    return;
  }
  log_.Info("FE Scheduler: restart success");

  if (BinNewVersion.empty()) return;
  const base::Error err = UpdateVersionManless(
      [&](VersionManless& v) {
        v.FeCurrentVersion = BinNewVersion;
        v.FeOtaVersion = BinNewVersion;
      },
      hooks_.versionRecordPath);
  if (err) {
    log_.Infof("FE Scheduler: failed to update version_manless.txt: %v", err);
  } else {
    log_.Info("FE Scheduler: successfully updated version_manless.txt with new version");
  }

  log_.Info("wait for 5 seconds");
  if (!sleep(stop, deps_.timings.frontendRestartWait)) return;
  if (hooks_.loop1Occupied()) {
    log_.Info("FE Scheduler: Loop 1 is not empty");
    return;
  }
  log_.Info("set UI to standby");
  hooks_.standby();
}

}  // namespace maintenance
