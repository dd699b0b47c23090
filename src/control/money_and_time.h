// Money and time as the driver reads them: amounts in rupiah, the duration of a stay, and the
// backend's time texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/time_text.h"
#include "base/error.h"
#include "logger/sync.h"

namespace control {

// A time text "YYYY-MM-DD hh:mm:ss" with an optional fraction; the error "error parsing time
// string: %s" otherwise.
base::Result<api::Time> parseTime(std::string_view timeStr);

// "%d menit %d.%03d detik", "%d jam %d menit %d.%03d detik" or "%d hari %d jam %d menit
// %d.%03d detik" from `inDate` to `outDate`; empty (and a line on `log`) when either does not
// parse.
std::string getDuration(logger::LoggerSync& log, std::string_view inDate, std::string_view outDate);

// The most a card can be charged at once: the reader takes a 32-bit amount.
inline constexpr std::int64_t kMaxCardAmount = 0xFFFFFFFFll;

// "Rp " and the amount with a dot between groups of three digits: 1500000 gives "Rp 1.500.000".
std::string formatRupiah(std::int64_t amount);
// The grouping alone: "1500000" gives "1.500.000".
std::string insertCommas(std::string_view amount);

// The local time now as "YYYY-MM-DD hh:mm:ss".
std::string getTimeStr();

}  // namespace control
