// Display mode and advertisements: the dark/light mode of the gate's daily range and the parsing
// behind the advertisement window. The controller's StartModeWatcher and RefreshAdsConfig
// (display_mode.cpp) use them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "backend/time_text.h"
#include "base/error.h"

namespace control {

// A daily range as local wall-clock values of one day (api::LocalClock).
struct TimeRange {
  api::Time start;
  api::Time end;
};

// Reads "hh:mm:ss - hh:mm:ss" (24-hour local times) as the two times of day on the local date of
// `now`, whole seconds. Fails with "invalid range format" unless the text has exactly one " - ",
// and with the parse error of a piece that is not hh:mm:ss.
base::Result<TimeRange> parseTimeRange(
    std::string_view range,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether `now` lies in the range, bounds included. An end that is not after the start means the
// range crosses midnight; equal bounds cover the whole day.
bool isNowInRange(api::Time now, api::Time start, api::Time end);

// "dark" inside the range at `now` (local time), "light" otherwise, a malformed range included.
std::string GetCurrentMode(std::string_view range, std::chrono::system_clock::time_point now =
                                                       std::chrono::system_clock::now());

// Reads an advertisement date, "DD-MM-YYYY hh:mm:ss", as a UTC time.
base::Result<api::Time> parseAdsDate(std::string_view text);

}  // namespace control
