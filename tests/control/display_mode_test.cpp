/*
 * Tests the display mode and ad scheduling. GetCurrentMode chooses dark or light from an "hh:mm:ss
 * - hh:mm:ss" range and a time; parseTimeRange and parseAdsDate read the pieces. The controller's
 * mode watcher and RefreshAdsConfig push their results to an ApiUI aimed at a fake backend, where
 * each screen request is recorded. Mode rows use times on one fixed day. The ad tests build their
 * window around the real clock with AdsDate, because the refresh compares it with the current
 * time.
 */
#include "control/display_mode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "config/global.h"
#include "control/controller.h"
#include "display/ui.h"
#include "http/api_log.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::FakeBackend;
using testing_support::FakeRunner;
using testing_support::LogFile;
using testing_support::TempDir;

// Tests run in UTC, so these are also local times.
system_clock::time_point At(int h, int m, int s) {
  // One fixed day keeps every mode row independent of when the tests run.
  return sys_days(2025y / March / 4) + hours(h) + minutes(m) + seconds(s);
}

TEST(DisplayModeTest, DarkInsideTheRange) {
  // Both bounds are inclusive: 18:00:00 and 06:00:00 are dark, one second outside is light. A
  // start after the end wraps across midnight, and equal bounds mean the whole day.
  const struct {
    const char* range;
    system_clock::time_point now;
    const char* mode;
  } rows[] = {
      // Across midnight.
      {"18:00:00 - 06:00:00", At(23, 0, 0), "dark"},
      {"18:00:00 - 06:00:00", At(5, 0, 0), "dark"},
      {"18:00:00 - 06:00:00", At(12, 0, 0), "light"},
      {"18:00:00 - 06:00:00", At(18, 0, 0), "dark"},
      {"18:00:00 - 06:00:00", At(6, 0, 0), "dark"},
      {"18:00:00 - 06:00:00", At(6, 0, 1), "light"},
      {"18:00:00 - 06:00:00", At(17, 59, 59), "light"},
      // Within one day.
      {"08:00:00 - 17:00:00", At(12, 0, 0), "dark"},
      {"08:00:00 - 17:00:00", At(7, 59, 59), "light"},
      {"08:00:00 - 17:00:00", At(17, 0, 1), "light"},
      {"8:00:00 - 17:00:00", At(8, 0, 0), "dark"},
      // Equal bounds: the whole day.
      {"06:00:00 - 06:00:00", At(0, 0, 0), "dark"},
      {"06:00:00 - 06:00:00", At(12, 0, 0), "dark"},
      // Malformed ranges are always light.
      {"18:00:00-06:00:00", At(23, 0, 0), "light"},
      {"18:00 - 06:00", At(23, 0, 0), "light"},
      {"18:00:00 - 06:00", At(23, 0, 0), "light"},
      {"18:00:00 - 06:00:00 - 07:00:00", At(23, 0, 0), "light"},
      {"24:00:00 - 06:00:00", At(5, 0, 0), "light"},
      {"", At(23, 0, 0), "light"},
  };
  for (const auto& r : rows) {
    // The trace names the range and the raw tick count so a failing row can be found.
    SCOPED_TRACE(std::string(r.range) + " at " + std::to_string(r.now.time_since_epoch().count()));
    EXPECT_EQ(control::GetCurrentMode(r.range, r.now), r.mode);
  }
}

TEST(DisplayModeTest, ParseTimeRangeGivesTodaysTimesOrTheError) {
  // Both times land on the day of now, even when the end is before the start: 06:30:15 falls
  // earlier on March 4 than 18:00.
  const auto r = control::parseTimeRange("18:00:00 - 06:30:15", At(9, 15, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, api::Time(sys_days(2025y / March / 4) + 18h));
  EXPECT_EQ(r->end, api::Time(sys_days(2025y / March / 4) + 6h + 30min + 15s));

  // A wrong split around " - " gives "invalid range format"; a bad time in a well-formed range
  // gives an error naming that piece instead.
  for (const char* bad : {"18:00:00", "18:00:00 -06:00:00", "a - b - c"}) {
    SCOPED_TRACE(bad);
    const auto e = control::parseTimeRange(bad, At(9, 15, 0));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "invalid range format");
  }
  const auto e = control::parseTimeRange("18:00:00 - 06:00", At(9, 15, 0));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().text().find("06:00"), std::string::npos) << e.error().text();
}

TEST(DisplayModeTest, AdsDatesAreDayMonthYear) {
  // Day comes first, so "04-03-2025" is 4 March. Year-first text, an impossible 31 February, a
  // missing time and trailing space are all refused.
  const auto t = control::parseAdsDate("04-03-2025 13:04:05");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, api::Time(sys_days(2025y / March / 4) + 13h + 4min + 5s));
  for (const char* bad :
       {"", "2025-03-04 13:04:05", "31-02-2025 10:00:00", "04-03-2025", "04-03-2025 13:04:05 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(control::parseAdsDate(bad));
  }
}

class DisplayControllerTest : public ::testing::Test {
 protected:
  DisplayControllerTest() {
    config::global::GlobalGateID = "G1";
    config::global::GlobalLogPath = "./log_files";
    // The API log is set up before the UI client that replaces the controller's own, so every
    // screen goes to the fake.
    api::InitLogApi();
    c = std::make_unique<control::Controller>(config::Config{},
                                              testing_support::TestPlatform(runner));
    c->ui = std::make_unique<api::ApiUI>(
        fake.url(), std::vector<std::string>{}, "v", [] { return true; }, 5s);
  }

  std::vector<std::string> ModeLines() const {
    std::vector<std::string> out;
    for (const auto& m : logFile.Messages("CONTROL")) {
      // rfind from position 0 is a prefix test.
      if (m.rfind("UI mode updated to:", 0) == 0) out.push_back(m);
    }
    return out;
  }

  TempDir dir;
  testing_support::ConsoleCapture console;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  LogFile logFile{"G1"};
  FakeBackend fake;
  std::unique_ptr<control::Controller> c;
};

TEST_F(DisplayControllerTest, WatcherRepaintsOnlyWhenTheModeChanges) {
  // Equal bounds make the range dark all day, so the first check gives dark whatever the real
  // time.
  c->gate.Update([](config::Gate& g) { g.DarkModeTime = "06:00:00 - 06:00:00"; });
  // 5 ms between checks keeps the test short.
  c->platform.timings.displayModeWatch = 5ms;
  // A wait screen is shown first, so the watcher's repaint resends it; a false result means the
  // call succeeded. The requests are then cleared so that only the repaints are counted.
  ASSERT_FALSE(c->ui->Wait("Mohon tunggu", ""));
  fake.ClearRequests();

  c->tasks.spawn([this](std::stop_token stop) { c->StartModeWatcher(stop); });
  ASSERT_TRUE(fake.WaitFor("/wait", 1));
  // Several more checks of an unchanged range repaint nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.Requests().size(), 1u);

  // A malformed range is light: the operator's change is seen at the next check.
  c->gate.Update([](config::Gate& g) { g.DarkModeTime = "off"; });
  ASSERT_TRUE(fake.WaitFor("/wait", 2));
  c->tasks.join();

  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json["mode"], "dark");
  EXPECT_EQ(requests[1].json["mode"], "light");
  // The light repaint still carries the earlier wait message.
  EXPECT_EQ(requests[1].json["message"], "Mohon tunggu");
  EXPECT_EQ(c->ui->getCurrentMode(), "light");
  EXPECT_EQ(ModeLines(),
            (std::vector<std::string>{"UI mode updated to:dark", "UI mode updated to:light"}));
}

TEST_F(DisplayControllerTest, WatcherStopsWhenAsked) {
  c->gate.Update([](config::Gate& g) { g.DarkModeTime = "18:00:00 - 06:00:00"; });
  std::stop_source stop;
  std::thread watcher([&] { c->StartModeWatcher(stop.get_token()); });
  // With no screen shown yet on this client, the first repaint goes out as a standby.
  ASSERT_TRUE(fake.WaitFor("/standby", 1)) << "the first check always repaints";
  stop.request_stop();
  watcher.join();  // the 10 s wait ends at once
  EXPECT_EQ(ModeLines().size(), 1u);
}

// "DD-MM-YYYY hh:mm:ss" in UTC.
std::string AdsDate(system_clock::time_point t) {
  // Splits the time into its day and time of day, giving the text parseAdsDate reads.
  const auto day = floor<days>(t);
  const year_month_day d(day);
  const hh_mm_ss clock(floor<seconds>(t - day));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u-%02u-%04d %02d:%02d:%02d", static_cast<unsigned>(d.day()),
                static_cast<unsigned>(d.month()), static_cast<int>(d.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf;
}

TEST_F(DisplayControllerTest, RefreshAdsConfigLoadsTheWindowInUtc) {
  const auto now = system_clock::now();
  const std::string yesterday = AdsDate(now - 24h), tomorrow = AdsDate(now + 24h),
                    lastHour = AdsDate(now - 1h);
  const std::vector<std::string> timed = {"http://ads/1.mp4", "http://ads/2.mp4"};
  // A past stop date or an unreadable one falls back to the default ads, while an unreadable start
  // date leaves the timed list in use; each unreadable date logs its parse error.
  const struct {
    const char* name;
    std::string start, stop, defaultAds;
    std::vector<std::string> timed;
    std::vector<std::string> want;
    std::vector<std::string> errors;  // CONTROL error lines, prefixes
  } rows[] = {
      {"inside the window", yesterday, tomorrow, "http://ads/d.mp4", timed, timed, {}},
      {"window over", yesterday, lastHour, "http://ads/d.mp4", timed, {"http://ads/d.mp4"}, {}},
      {"unreadable stop date",
       yesterday,
       "31-02-2099 10:00:00",
       "http://ads/d.mp4",
       timed,
       {"http://ads/d.mp4"},
       {"[ERROR] [CONTROL]: ads_stop_date invalid:parsing time \"31-02-2099 10:00:00\""}},
      {"unreadable start date",
       "",
       tomorrow,
       "http://ads/d.mp4",
       timed,
       timed,
       {"[ERROR] [CONTROL]: ads_start_date invalid:parsing time \"\""}},
      // Empty settings leave what the client already had ("prev" below).
      {"no timed list", yesterday, tomorrow, "http://ads/d.mp4", {}, {"prev-timed"}, {}},
      {"no default", yesterday, lastHour, "", timed, {"prev-default"}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh client per row, seeded with prev values, so rows that change nothing can be told
    // apart.
    c->ui = std::make_unique<api::ApiUI>(
        fake.url(), std::vector<std::string>{}, "v", [] { return true; }, 5s);
    const auto ms = floor<milliseconds>(now);
    c->ui->SetDefaultAds("prev-default");
    // The seeded window spans an hour each side of now, so prev-timed is current until a refresh
    // replaces it.
    c->ui->SetTimedAds({"prev-timed"}, ms - 1h, ms + 1h);
    c->gate.Update([&](config::Gate& g) {
      g.AdsStartDate = r.start;
      g.AdsStopDate = r.stop;
      g.DefaultAdsUrl = r.defaultAds;
      g.TimedAdsUrl = r.timed;
    });
    // Lines logged before the refresh are skipped, leaving only this row's errors to compare.
    const std::size_t before = logFile.Lines().size();
    c->RefreshAdsConfig();
    EXPECT_EQ(c->ui->GetCurrentAds(), r.want);

    const auto lines = logFile.Lines();
    std::vector<std::string> errors(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                    lines.end());
    ASSERT_EQ(errors.size(), r.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_NE(errors[i].find(r.errors[i]), std::string::npos) << errors[i];
    }
  }
}

// Timed ads current inside their window go out as ads_source on the standby screen.
TEST_F(DisplayControllerTest, TimedAdsInsideTheWindowAreSentWithTheScreen) {
  const auto now = system_clock::now();
  c->gate.Update([&](config::Gate& g) {
    g.AdsStartDate = AdsDate(now - 1h);
    g.AdsStopDate = AdsDate(now + 1h);
    g.DefaultAdsUrl = "http://ads/d.mp4";
    g.TimedAdsUrl = {"http://ads/1.mp4"};
  });
  c->RefreshAdsConfig();
  // A false result from Standby means the request succeeded.
  ASSERT_FALSE(c->ui->Standby());
  EXPECT_EQ(fake.Requests("/standby").back().json["ads_source"],
            nlohmann::json::array({"http://ads/1.mp4"}));
}

}  // namespace
