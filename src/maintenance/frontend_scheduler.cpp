// The front end's update schedule: the download some minutes before the scheduled time, the
// restart at that time once loop 1 has stayed empty, and the version record afterwards.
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

// "YYYY-MM-DD hh:mm" read as a UTC instant; none for any other text or an impossible date.
std::optional<system_clock::time_point> ParseSchedule(std::string_view text) {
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
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi);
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
  const auto downloadAt = *restartAt - std::chrono::minutes(s.downloadMinutes);
  // The schedule names no zone and is read as UTC, while the text of now is the local time: on
  // a board whose zone is not UTC the two ways a phase comes due fall at different times.
  const system_clock::time_point now = hooks_.now();
  const std::string nowText = MinuteText(api::LocalClock(now));
  const auto due = [&](system_clock::time_point at) {
    return now > at || nowText == MinuteText(AsTime(at));
  };

  if (s.schedule != lastDownloaded_ && due(downloadAt)) {
    log_.Info("FE Scheduler: Time to download FE update");
    if (!scheduledDownload(stop)) return;
    lastDownloaded_ = s.schedule;
  }
  if (s.schedule != lastRestarted_ && due(*restartAt)) {
    log_.Info("FE Scheduler: Time to restart FE service");
    lastRestarted_ = s.schedule;
    deps_.tasks.spawn([this](std::stop_token stop) { restartTask(stop); });
  }
}

bool FEService::scheduledDownload(std::stop_token stop) {
  for (;;) {
    std::unique_lock attempt(downloadMu_);
    base::Error err = downloadService("force", stop);
    if (ended_) return false;
    if (err) {
      log_.Infof("FE Scheduler: download failed: %v, retrying in 10s", err);
    } else {
      log_.Info("FE Scheduler: download success, checking checksum");
      const auto match = compareChecksum();
      if (!match) {
        dropDownload();
        log_.Infof("FE Scheduler: checking checksum failed: %v", match.error());
      } else if (*match) {
        // Only now does the new build replace the installed one.
        err = placeDownload(stop);
        if (ended_) return false;
        if (!err) break;
        log_.Infof("FE Scheduler: download failed: %v, retrying in 10s", err);
      } else {
        log_.Info("FE Scheduler: checksum mismatch, deleting file and retrying");
        deleteCorrupted();
      }
    }
    attempt.unlock();
    if (!sleep(stop, deps_.timings.installerRetry)) return false;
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
