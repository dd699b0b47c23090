// What the tests of the card reader and the card service set their reader up with: the key the
// simulated reader expects, the ids it reports, the clock its commands carry and short timings.
#pragma once

#include <chrono>
#include <string_view>

#include "base/timings.h"
#include "paymentreader/paymentreader.h"

namespace testing_support {

inline constexpr std::string_view kReaderKey = "00112233445566778899aabbccddeeff";
// The ids SimReader reports at initialisation unless told others.
inline constexpr std::string_view kReaderMid = "0011223344556677";
inline constexpr std::string_view kReaderTid = "8899aabb";

// 14 January 2025 09:05:07; tests run in UTC, so this is also the local time.
inline paymentreader::TimePoint FixedReaderTime() {
  using namespace std::chrono;
  return sys_days{year(2025) / January / 14} + 9h + 5min + 7s;
}

// Short reader timings with room for a loaded machine under the sanitizers; a lost reply costs
// `readerReply`.
inline base::Timings ReaderTimings() {
  using namespace std::chrono_literals;
  base::Timings t;
  t.cardPass = 20ms;
  t.readerSilence = 50ms;
  t.readerReply = 1s;
  t.readerWriteDelay = 1ms;
  return t;
}

}  // namespace testing_support
