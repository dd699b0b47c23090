/*
 * Checks the form encoder and the backend time helpers. Pairs are added to `api::Form` by chained
 * `Add` calls, and `Encode` turns them into one string. `DecodeForm` splits that string back into
 * pairs. `ParseTimeText` and `FormatTimeText` should agree on a row-by-row table, and the
 * month-name and local-clock helpers are checked against fixed expectations.
 */
#include "http/form.h"

#include <gtest/gtest.h>

#include "backend/time_text.h"

namespace {

TEST(Form, KeysSortedValuesInOrderEmptyKept) {
  api::Form f;
  f.Add("source", "MANLESS")
      .Add("gate_id", "G1")
      .Add("type", "help")
      .Add("title", "Speaker tidak terhubung pada Gate A Mall")
      .Add("type", "help")
      .Add("lpr_data", "")
      .Add("date", "2025-01-02 03:04:05.5");
  // Keys come out sorted (date, gate_id, lpr_data, source, title, type). Both `type=help` pairs
  // stay, and so does the empty `lpr_data`. Spaces become '+' and ':' becomes %3A.
  EXPECT_EQ(f.Encode(),
            "date=2025-01-02+03%3A04%3A05.5&gate_id=G1&lpr_data=&source=MANLESS"
            "&title=Speaker+tidak+terhubung+pada+Gate+A+Mall&type=help&type=help");
}

TEST(Form, EscapingRoundTrips) {
  api::Form f;
  f.Add("k", "a+b&c=d/é~-_.*");
  // '~', '-', '_' and '.' stay as they are, while '*', '/' and '+' are escaped. A literal '+' must
  // become %2B so that decoding does not turn it into a space. The 'é' goes out as its two UTF-8
  // bytes.
  EXPECT_EQ(f.Encode(), "k=a%2Bb%26c%3Dd%2F%C3%A9~-_.%2A");
  const auto back = api::DecodeForm(f.Encode());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].second, "a+b&c=d/é~-_.*");
}

// More than three fraction digits are cut, not rounded, so .1239 gives .123. A one-digit hour is
// accepted and padded. Day-first dates, 30 February, hour 24, trailing text and missing seconds
// are all refused.
TEST(TimeText, ParsesBackendTimes) {
  struct Row {
    const char* text;
    bool ok;
    const char* back;  // FormatTimeText with fraction
  } rows[] = {
      {"2025-01-02 03:04:05", true, "2025-01-02 03:04:05"},
      {"2025-01-02 03:04:05.5", true, "2025-01-02 03:04:05.5"},
      {"2025-01-02 03:04:05.25", true, "2025-01-02 03:04:05.25"},
      {"2025-01-02 03:04:05.125", true, "2025-01-02 03:04:05.125"},
      {"2025-01-02 03:04:05.1239", true, "2025-01-02 03:04:05.123"},
      {"2025-01-02 3:04:05", true, "2025-01-02 03:04:05"},
      {"02-01-2025", false, ""},
      {"2025-02-30 03:04:05", false, ""},
      {"2025-01-02 24:00:00", false, ""},
      {"2025-01-02 03:04:05 x", false, ""},
      {"2025-01-02 03:04", false, ""},
      {"", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto t = api::ParseTimeText(r.text);
    ASSERT_EQ(t.has_value(), r.ok);
    if (t) {
      EXPECT_EQ(api::FormatTimeText(*t, true), r.back);
    }
  }
  // `ZeroTime` formats as year 1, the earliest date the format shows.
  EXPECT_EQ(api::FormatTimeText(api::ZeroTime(), false), "0001-01-01 00:00:00");
}

TEST(TimeText, MonthNames) {
  EXPECT_EQ(api::FormatDateToMonthName("2025-03-04 13:04:05").value(), "04 Maret 2025 | 13:04:05");
  // The half second in the input is dropped from the month-name output.
  EXPECT_EQ(api::FormatDateToMonthName("2025-12-01 07:08:09.5").value(),
            "01 Desember 2025 | 07:08:09");
  EXPECT_FALSE(api::FormatDateToMonthName("yesterday"));
}

TEST(TimeText, LocalClockAndTimeStr) {
  using namespace std::chrono;
  // Tests run in UTC: the local clock of an instant is its UTC clock.
  const auto t = sys_days(year(2025) / 1 / 2) + 10h;
  EXPECT_EQ(api::FormatTimeText(api::LocalClock(t), true), "2025-01-02 10:00:00");
  // 250 ms prints as ".25", with trailing zeros of the fraction dropped.
  EXPECT_EQ(api::FormatTimeText(api::LocalClock(t + 250ms), true), "2025-01-02 10:00:00.25");
  // Whatever `GetTimeStr` returns must parse back with `ParseTimeText`.
  EXPECT_TRUE(api::ParseTimeText(api::GetTimeStr()));
  EXPECT_TRUE(api::Float2bool(0.5));
  EXPECT_FALSE(api::Float2bool(0));
}

}  // namespace
