// Time texts exchanged with the backend and shown on the display, and the yes/no numbers of the
// backend's answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace api {

// A time as the backend writes it, "YYYY-MM-DD hh:mm:ss[.fff]", read as the clock values it
// holds (no zone). The zero value is the zero time, year 1.
using Time = std::chrono::sys_time<std::chrono::milliseconds>;
Time ZeroTime();
bool IsZero(Time t);

// Reads "YYYY-MM-DD hh:mm:ss" with an optional fraction of seconds after a point or comma (any
// number of digits; milliseconds are kept). The hour may have one digit. Empty when the text is
// not such a time or names an impossible date.
std::optional<Time> ParseTimeText(std::string_view text);

// Reads exactly `n` decimal digits of `s` at `at`.
bool ReadDigits(std::string_view s, std::size_t at, std::size_t n, int& value);
// Reads a time of day "h:mm:ss" or "hh:mm:ss" of `s` at `at` (hours 0-23, minutes and seconds
// 0-59) and moves `at` past it.
std::optional<std::chrono::seconds> ReadClock(std::string_view s, std::size_t& at);

// "YYYY-MM-DD hh:mm:ss" and, with `fraction`, up to three digits of milliseconds with trailing
// zeros dropped (and the point when nothing remains).
std::string FormatTimeText(Time t, bool fraction);

// The local time now as "YYYY-MM-DD hh:mm:ss.fff", trailing zeros of the fraction dropped, the
// point too when the fraction is zero.
std::string GetTimeStr();
// Milliseconds since 1970-01-01 UTC.
std::int64_t GetTimestamp();
// "04 Maret 2025 | 13:04:05" from a backend time text.
base::Result<std::string> FormatDateToMonthName(std::string_view input);
// The backend's yes/no numbers: greater than 0 is yes.
inline bool Float2bool(double x) {
  return x > 0;
}

// The local wall-clock time of `now`, as a Time holding the local clock values.
Time LocalClock(std::chrono::system_clock::time_point now);

}  // namespace api
