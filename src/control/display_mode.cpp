/*
 * Turns the gate's daily dark-mode range and its advertisement dates into values the UI uses.
 * parseTimeRange and isNowInRange decide the mode that GetCurrentMode returns.
 * Controller::StartModeWatcher polls that mode and pushes it to the UI when it changes.
 * parseAdsDate reads the window bounds that RefreshAdsConfig hands to the UI. Both text readers
 * share ClockTime, which accepts a time of day only when it runs to the end of the text.
 */
#include "control/display_mode.h"

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "display/ui.h"

namespace control {
namespace {

using namespace std::chrono;

// "h:mm:ss" or "hh:mm:ss" from `at` to the end of `s`.
bool ClockTime(std::string_view s, std::size_t at, seconds& out) {
  const auto clock = api::ReadClock(s, at);
  // ReadClock moves `at` past the time it read, so any text left after the time makes this check
  // fail: "10:00:00x" is rejected.
  if (!clock || at != s.size()) return false;
  out = *clock;
  return true;
}

base::Result<seconds> TimeOfDay(std::string_view text) {
  seconds t{};
  if (!ClockTime(text, 0, t))
    return base::Fail(base::Sprintf("parsing time %q: not a time of day hh:mm:ss", text));
  return t;
}

}  // namespace

base::Result<TimeRange> parseTimeRange(std::string_view range, system_clock::time_point now) {
  std::vector<std::string_view> pieces;
  // Splits on every " - ": "22:00:00 - 06:00:00" gives two pieces, "a - b - c" gives three, and
  // text without the separator gives one; the last two fail below.
  for (std::size_t from = 0;;) {
    const std::size_t at = range.find(" - ", from);
    if (at == std::string_view::npos) {
      pieces.push_back(range.substr(from));
      break;
    }
    pieces.push_back(range.substr(from, at - from));
    from = at + 3;
  }
  if (pieces.size() != 2) return base::Fail("invalid range format");
  auto start = TimeOfDay(pieces[0]);
  if (!start) return std::unexpected(start.error());
  auto end = TimeOfDay(pieces[1]);
  if (!end) return std::unexpected(end.error());
  // Both bounds are placed on today's local date, so a range such as 22:00:00 - 06:00:00 has its
  // end before its start, which isNowInRange reads as crossing midnight.
  const api::Time today = floor<days>(api::LocalClock(now));
  return TimeRange{today + *start, today + *end};
}

bool isNowInRange(api::Time now, api::Time start, api::Time end) {
  // With 22:00 to 06:00, 23:00 and 05:00 pass the OR below and 12:00 fails both sides; equal
  // bounds pass for every time.
  if (end > start) return now >= start && now <= end;
  return now >= start || now <= end;
}

std::string GetCurrentMode(std::string_view range, system_clock::time_point now) {
  const auto r = parseTimeRange(range, now);
  if (r && isNowInRange(api::LocalClock(now), r->start, r->end)) return "dark";
  return "light";
}

base::Result<api::Time> parseAdsDate(std::string_view text) {
  int d, mo, y;
  seconds clock{};
  // Each separator is indexed only after a size check, so a text shorter than the form fails in
  // this chain instead of being read past its end.
  if (!api::ReadDigits(text, 0, 2, d) || text.size() < 3 || text[2] != '-' ||
      !api::ReadDigits(text, 3, 2, mo) || text.size() < 6 || text[5] != '-' ||
      !api::ReadDigits(text, 6, 4, y) || text.size() < 11 || text[10] != ' ' ||
      !ClockTime(text, 11, clock)) {
    return base::Fail(
        base::Sprintf("parsing time %q: not a date of the form DD-MM-YYYY hh:mm:ss", text));
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  // Catches well-formed digits that name no date, such as "31-02-2024 08:00:00" or a month of 13.
  if (!date.ok()) return base::Fail(base::Sprintf("parsing time %q: day out of range", text));
  return api::Time(sys_days(date)) + clock;
}

void Controller::StartModeWatcher(std::stop_token stop) {
  // The first check always counts as a change, so the first screen gets its mode.
  std::string previous;
  do {
    // Read every time: a range changed by the operator takes effect at the next check.
    const std::string mode = GetCurrentMode(gate.Get(&config::Gate::DarkModeTime));
    // While ui is null, previous stays unchanged, so the mode is applied at the first check after
    // a UI exists.
    if (mode != previous && ui) {
      previous = mode;
      // The getter holds its own copy of the mode string.
      ui->SetModeGetter([mode] { return mode; });
      log.Info("UI mode updated to:", mode);
      ui->RefreshCurrentUI();
    }
  } while (base::SleepFor(stop, platform.timings.displayModeWatch));
}

void Controller::RefreshAdsConfig() {
  if (!ui) return;
  // Only the four advertisement fields are copied out under the gate's read access.
  const config::Gate g = gate.Read([](const config::Gate& v) {
    config::Gate part;
    part.AdsStartDate = v.AdsStartDate;
    part.AdsStopDate = v.AdsStopDate;
    part.DefaultAdsUrl = v.DefaultAdsUrl;
    part.TimedAdsUrl = v.TimedAdsUrl;
    return part;
  });
  // The window is in UTC; an unreadable bound is the zero time, which closes the window when it
  // is the stop date.
  api::Time start = api::ZeroTime();
  api::Time stop = api::ZeroTime();
  if (auto t = parseAdsDate(g.AdsStartDate)) {
    start = *t;
  } else {
    log.Error("ads_start_date invalid:", t.error());
  }
  if (auto t = parseAdsDate(g.AdsStopDate)) {
    stop = *t;
  } else {
    log.Error("ads_stop_date invalid:", t.error());
  }
  // An empty URL leaves the UI's current setting as it is; timed ads are still set when their
  // dates failed to parse.
  if (!g.DefaultAdsUrl.empty()) ui->SetDefaultAds(g.DefaultAdsUrl);
  if (!g.TimedAdsUrl.empty()) ui->SetTimedAds(g.TimedAdsUrl, start, stop);
}

}  // namespace control
