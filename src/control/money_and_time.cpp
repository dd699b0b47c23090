
/*
 * Turns the backend's time texts into times, two of them into an Indonesian stay duration, integer
 * amounts into dotted rupiah text, and the local clock into a time text. getDuration depends on
 * parseTime, and formatRupiah on insertCommas.
 */
#include "control/money_and_time.h"

#include <chrono>
#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "control/controller.h"

namespace control {

base::Result<api::Time> parseTime(std::string_view timeStr) {
  if (auto t = api::ParseTimeText(timeStr)) return *t;
  return base::Fail(base::Sprintf("error parsing time string: %s", timeStr));
}

std::string getDuration(logger::LoggerSync& log, std::string_view inDate,
                        std::string_view outDate) {
  const auto in = parseTime(inDate);
  if (!in) {
    log.Error("Fail to parse time IN");
    return {};
  }
  const auto out = parseTime(outDate);
  if (!out) {
    log.Error("Fail to parse time OUT");
    return {};
  }
  using namespace std::chrono;
  // The difference is in milliseconds. For example, 10:00:00 to 11:05:30.250 gives 3930250 ms:
  // days 0, hours 1, minutes 5, seconds 30 and millis 250.
  const milliseconds d = *out - *in;
  const auto days = duration_cast<std::chrono::days>(d).count();
  const auto hours = duration_cast<std::chrono::hours>(d).count() % 24;
  const auto minutes = duration_cast<std::chrono::minutes>(d).count() % 60;
  const auto seconds = duration_cast<std::chrono::seconds>(d).count() % 60;
  const auto millis = d.count() % 1000;
  // The shortest form is chosen when there are no whole days or hours. The example above gives "1
  // jam 5 menit 30.250 detik".
  if (days <= 0 && hours <= 0)
    return base::Sprintf("%d menit %d.%03d detik", minutes, seconds, millis);
  if (days <= 0)
    return base::Sprintf("%d jam %d menit %d.%03d detik", hours, minutes, seconds, millis);
  return base::Sprintf("%d hari %d jam %d menit %d.%03d detik", days, hours, minutes, seconds,
                       millis);
}

std::string insertCommas(std::string_view amount) {
  // Groups recursively from the right: "1500000" becomes insertCommas("1500") + ".000", then
  // "1.500" + ".000". Three or fewer characters, including empty, come back unchanged.
  if (amount.size() <= 3) return std::string(amount);
  return insertCommas(amount.substr(0, amount.size() - 3)) + "." +
         std::string(amount.substr(amount.size() - 3));
}

std::string formatRupiah(std::int64_t amount) {
  // A minus sign is kept in front of the grouped digits.
  const std::string digits = std::to_string(amount < 0 ? -amount : amount);
  // -1500 gives "Rp -1.500", with the sign after "Rp ".
  return std::string("Rp ") + (amount < 0 ? "-" : "") + insertCommas(digits);
}

std::string getTimeStr() {
  return api::FormatTimeText(api::LocalClock(std::chrono::system_clock::now()), false);
}

}  // namespace control
