/*
 * Parses and formats zone-less time texts. ParseTimeText reads the date with ReadDigits and the
 * time of day with ReadClock, adds an optional fraction, and builds a Time from those calendar
 * values. FormatTimeText and FormatDateToMonthName split a Time back into date and clock parts.
 * LocalClock shifts a system time by the local UTC offset, so its Time carries local wall-clock
 * values for GetTimeStr to print, whereas GetTimestamp stays in UTC.
 */
#include "backend/time_text.h"

#include <cstdio>
#include <ctime>

#include "base/gofmt.h"

namespace api {

using namespace std::chrono;

bool ReadDigits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  // Running past the end returns false instead of reading out of range. On a bad digit, `value`
  // may hold a partial number.
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<seconds> ReadClock(std::string_view s, std::size_t& at) {
  int h, mi, sec;
  std::size_t i = at;
  if (!ReadDigits(s, i, 1, h)) return std::nullopt;
  ++i;
  // The second hour digit is optional: "7:05:09" gives 7 and "17:05:09" gives 17.
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') h = h * 10 + (s[i++] - '0');
  if (i >= s.size() || s[i] != ':' || !ReadDigits(s, i + 1, 2, mi)) return std::nullopt;
  i += 3;
  if (i >= s.size() || s[i] != ':' || !ReadDigits(s, i + 1, 2, sec)) return std::nullopt;
  i += 3;
  // Ranges are checked only after the whole clock is read, so "24:00:00" is rejected.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // `at` moves only on success.
  at = i;
  return hours(h) + minutes(mi) + seconds(sec);
}

Time ZeroTime() {
  return Time(sys_days(year(1) / January / 1).time_since_epoch());
}
bool IsZero(Time t) {
  return t == ZeroTime();
}

std::optional<Time> ParseTimeText(std::string_view s) {
  int y, mo, d;
  if (!ReadDigits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !ReadDigits(s, 5, 2, mo) ||
      s.size() < 8 || s[7] != '-' || !ReadDigits(s, 8, 2, d) || s.size() < 11 || s[10] != ' ') {
    return std::nullopt;
  }
  std::size_t at = 11;
  const auto clock = ReadClock(s, at);
  if (!clock) return std::nullopt;
  int millis = 0;
  // A separator counts only when a digit follows it. "12:00:00." leaves `at` on the point, and the
  // check below rejects the text.
  if (at + 1 < s.size() && (s[at] == '.' || s[at] == ',') && s[at + 1] >= '0' && s[at + 1] <= '9') {
    ++at;
    int scale = 100;
    // The scale falls from 100 to 10, 1 and then 0, so digits past the third are consumed but add
    // nothing: ".12345" gives 123 ms.
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      millis += (s[at] - '0') * scale;
      scale /= 10;
    }
  }
  if (at != s.size()) return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  // Rejects impossible dates such as "2023-02-30", and months 0 or 13.
  if (!date.ok()) return std::nullopt;
  return Time(sys_days(date).time_since_epoch() + *clock + milliseconds(millis));
}

std::string FormatTimeText(Time t, bool fraction) {
  const auto day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss clock(t - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = buf;
  const auto ms = clock.subseconds().count();
  // With 120 ms, ".120" becomes ".12". With 0 ms nothing is appended, not even the point.
  if (fraction && ms != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    std::string f = frac;
    // Because ms is nonzero, a nonzero digit always stops the loop before it reaches the point.
    while (f.back() == '0')
      f.pop_back();
    out += f;
  }
  return out;
}

Time LocalClock(system_clock::time_point now) {
  const auto ms = floor<milliseconds>(now);
  const std::time_t t = system_clock::to_time_t(floor<seconds>(now));
  std::tm tm{};
  // tm_gmtoff is the local offset in seconds east of UTC. For example, at +07:00 it is 25200,
  // which is added to the epoch seconds.
  localtime_r(&t, &tm);
  // The offset is in whole seconds, so the milliseconds below the second are added back
  // separately.
  return Time(milliseconds((t + tm.tm_gmtoff) * 1000LL) + (ms - floor<seconds>(ms)));
}

std::string GetTimeStr() {
  return FormatTimeText(LocalClock(system_clock::now()), true);
}

std::int64_t GetTimestamp() {
  // UTC, unlike GetTimeStr.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

base::Result<std::string> FormatDateToMonthName(std::string_view input) {
  static constexpr const char* kMonths[] = {"Januari",   "Februari", "Maret",    "April",
                                            "Mei",       "Juni",     "Juli",     "Agustus",
                                            "September", "Oktober",  "November", "Desember"};
  const auto t = ParseTimeText(input);
  if (!t)
    return base::Fail(
        base::Sprintf("parsing time %q: not a time of the form YYYY-MM-DD hh:mm:ss", input));
  const auto day = floor<days>(*t);
  const year_month_day date(day);
  const hh_mm_ss clock(*t - day);
  // Indexing kMonths is in range because ParseTimeText accepts only valid dates. Any fraction is
  // dropped: "2025-03-04 13:04:05.5" prints the same as the text without ".5".
  return base::Sprintf("%02d %s %d | %02d:%02d:%02d", static_cast<unsigned>(date.day()),
                       kMonths[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

}  // namespace api
