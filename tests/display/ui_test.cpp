/*
 * Exercises `api::ApiUI`, the client that sends screens to a display service over HTTP. Each
 * screen call posts its own JSON keys plus common ads and mode keys, records which kind of screen
 * was last shown, and writes lines to the gate's UI log. A monitor getter is read on every call,
 * and while it returns false nothing is sent. `ShowQRIS` works only while a payment screen is up.
 * A refresh resends the stored last screen with the current mode, while the indicator is a
 * separate form post that leaves the screen kind alone. Further tests cover send failures, the
 * per-request limit, `Cancel`, concurrent callers and the icon URLs built from the backend
 * address.
 */
#include "display/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "config/global.h"
#include "http/api_log.h"
#include "icons/icons.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeBackend;
using testing_support::Reply;
using Lines = std::vector<std::string>;

// Sent as the "version" field of the indicator form.
constexpr const char* kVersion = "1.29.0-uat-qov";

class UiTest : public ::testing::Test {
 protected:
  // Sets the gate ID that names the log file and prepares the log API used by the UI log lines.
  UiTest() {
    config::global::GlobalGateID = "G1";
    api::InitLogApi();
  }

  // The monitor lambda reads the atomic at each request, so a test can switch sending off after
  // the client exists. `limit` bounds each request: 200 ms ends a hung call early, and 10 min
  // leaves only `Cancel` to end one.
  std::unique_ptr<api::ApiUI> Make(std::string url, std::chrono::milliseconds limit = 5s) {
    return std::make_unique<api::ApiUI>(
        std::move(url), std::vector<std::string>{}, kVersion, [this] { return monitor.load(); },
        limit);
  }

  // The UI log lines written since the last call.
  Lines NewLines() {
    // `seen` counts the lines already returned, so each call yields only the newer ones. A call
    // made just to skip lines discards them.
    const Lines all = logFile.Messages("UI");
    Lines fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }

  // `keys` with the common keys of a client whose ads are off and whose mode is unset.
  static json WithCommon(json keys, json ads = json::array({""})) {
    keys["ads_source"] = std::move(ads);
    keys["ads_status"] = false;
    keys["ads_width"] = 0;
    keys["ads_height"] = 0;
    // The mode sent when no mode getter is set, or when it is reset to null.
    keys["mode"] = "light";
    return keys;
  }

  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  testing_support::LogFile logFile{"G1"};
  // Declared before `ui` so that it already exists when `ui` is built from its URL.
  FakeBackend fake;
  std::atomic<bool> monitor{true};
  // Each test starts with a client that reaches the fake service and has shown no screen yet.
  std::unique_ptr<api::ApiUI> ui = Make(fake.url());
  std::size_t seen = 0;
};

// One row per screen call. `keys` holds only the screen's own keys, because `WithCommon` adds the
// rest, and `lines` holds the UI log lines the call must write.
struct ScreenCase {
  const char* name;
  std::function<base::Error(api::ApiUI&)> call;
  const char* path;
  api::State kind;
  json keys;  // without the common keys
  Lines lines;
};

// Shared by the send test and the refresh test, so both check the same bodies.
std::vector<ScreenCase> ScreenCases() {
  return {
      {"standby", [](api::ApiUI& ui) { return ui.Standby(); }, "/standby", api::State::Standby,
       json::object(), Lines{"Standby request", "Set Standby"}},
      {"wait with two lines", [](api::ApiUI& ui) { return ui.Wait("Mohon tunggu\nsebentar", ""); },
       "/wait", api::State::Wait, json{{"message", "Mohon tunggu\nsebentar"}, {"custom_code", ""}},
       Lines{"Wait request", "Wait success with message: Mohon tunggu|sebentar"}},
      {"payment",
       [](api::ApiUI& ui) {
         // Times are sent as "day month year | time", with the month in Indonesian and fractions
         // dropped: "2025-12-01 07:08:09.5" becomes "01 Desember 2025 | 07:08:09".
         return ui.Payment("Silakan bayar", "B 1234 CD", "2025-03-04 13:04:05",
                           "2025-12-01 07:08:09.5", "2 jam", "Rp 5.000", "Rp 0", "", "Scan QRIS",
                           "Rp 5.000");
       },
       "/payment", api::State::Payment,
       json{{"message", "Silakan bayar"},
            {"license_plate", "B 1234 CD"},
            {"time_in", "04 Maret 2025 | 13:04:05"},
            {"time_out", "01 Desember 2025 | 07:08:09"},
            {"duration", "2 jam"},
            {"price", "Rp 5.000"},
            {"fine", "Rp 0"},
            {"qris", ""},
            {"qris_message", "Scan QRIS"},
            {"total_price", "Rp 5.000"}},
       Lines{"Payment request", "UI payment success"}},
      {"payment with unreadable times",
       [](api::ApiUI& ui) { return ui.Payment("m", "", "yesterday", "", "", "", "", "", "", ""); },
       "/payment", api::State::Payment,
       json{{"message", "m"},
            {"license_plate", ""},
            {"time_in", ""},
            {"time_out", ""},
            {"duration", ""},
            {"price", ""},
            {"fine", ""},
            {"qris", ""},
            {"qris_message", ""},
            {"total_price", ""}},
       Lines{"Payment request", "UI payment success"}},
      {"gate in",
       [](api::ApiUI& ui) {
         // Gate-in formats its entry time the same way as payment.
         return ui.GateIn("Selamat datang", "Budi", "B 1 AB", "2025-12-01 07:08:09.5", "i1", "i2",
                          "i3");
       },
       "/gate_in", api::State::GateIn,
       json{{"message", "Selamat datang"},
            {"member_name", "Budi"},
            {"license_plate", "B 1 AB"},
            {"time_in", "01 Desember 2025 | 07:08:09"},
            {"image_1", "i1"},
            {"image_2", "i2"},
            {"image_3", "i3"}},
       Lines{"Gate In request", "Gate In success"}},
      {"gate in empty, unreadable time",
       [](api::ApiUI& ui) { return ui.GateIn("", "", "", "13:04", "", "", ""); }, "/gate_in",
       api::State::GateIn,
       json{{"message", "..."},
            {"member_name", ""},
            {"license_plate", "      "},
            {"time_in", "..."},
            {"image_1", "..."},
            {"image_2", "..."},
            {"image_3", "..."}},
       Lines{"Gate In request", "Gate In success"}},
      {"gate out",
       [](api::ApiUI& ui) {
         return ui.GateOut("Terima kasih", "Budi", "Rp 45.000", "B 1 AB", "2025-03-04 13:04:05",
                           "2025-03-04 15:04:05.25", "Rp 5.000", "Rp 5.000", "2 jam", "i1", "i2",
                           "i3");
       },
       "/gate_out", api::State::GateOut,
       json{{"message", "Terima kasih"},
            {"member_name", "Budi"},
            {"prepaid_balance", "Rp 45.000"},
            {"license_plate", "B 1 AB"},
            {"time_in", "04 Maret 2025 | 13:04:05"},
            {"time_out", "04 Maret 2025 | 15:04:05"},
            {"price", "Rp 5.000"},
            {"total_price", "Rp 5.000"},
            {"duration", "2 jam"},
            {"image_1", "i1"},
            {"image_2", "i2"},
            {"image_3", "i3"}},
       Lines{"Gate Out request", "Gate Out success"}},
      {"gate out empty",
       [](api::ApiUI& ui) {
         // An impossible date such as 30 February counts as unreadable and becomes "...". Member
         // name and prepaid balance stay empty.
         return ui.GateOut("", "", "", "", "", "2025-02-30 10:00:00", "", "", "", "", "", "");
       },
       "/gate_out", api::State::GateOut,
       json{{"message", "..."},
            {"member_name", ""},
            {"prepaid_balance", ""},
            {"license_plate", "      "},
            {"time_in", "..."},
            {"time_out", "..."},
            {"price", "..."},
            {"total_price", "..."},
            {"duration", "..."},
            {"image_1", "..."},
            {"image_2", "..."},
            {"image_3", "..."}},
       Lines{"Gate Out request", "Gate Out success"}},
      {"alert",
       [](api::ApiUI& ui) {
         // The message keeps its newline in the JSON, but the log line shows it as "|", as the
         // two-line wait does.
         return ui.Alert("Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi", "115",
                         "http://b/icon-manless/KendaraanTerkunci.svg");
       },
       "/alert", api::State::Alert,
       json{{"message", "Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi"},
            {"custom_code", "115"},
            {"icon_url", "http://b/icon-manless/KendaraanTerkunci.svg"}},
       Lines{"Alert request",
             "Alert success with message: Kendaraan Anda masih "
             "terkunci|Buka kunci kendaraan di aplikasi"}},
  };
}

TEST_F(UiTest, EachScreenSendsItsKeysAndTheCommonKeys) {
  for (const auto& c : ScreenCases()) {
    SCOPED_TRACE(c.name);
    // Cleared per row so that exactly one request belongs to this screen.
    fake.ClearRequests();
    EXPECT_FALSE(c.call(*ui));
    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].json, WithCommon(c.keys));
    // The stored screen kind follows the last screen that was sent.
    EXPECT_EQ(ui->GetState(), c.kind);
    EXPECT_EQ(NewLines(), c.lines);
  }
}

// The ads settings fill `ads_status`, `ads_width` and `ads_height`, and the default ads fill
// `ads_source`.
TEST_F(UiTest, CommonKeysCarryTheAdsSettingsAndTheMode) {
  ui->SetAdsConfig(true, 640, 480);
  ui->SetDefaultAds("http://ads/default.mp4");
  ASSERT_FALSE(ui->Wait("m", ""));
  EXPECT_EQ(fake.Requests("/wait").back().json, (json{{"message", "m"},
                                                      {"custom_code", ""},
                                                      {"ads_source", {"http://ads/default.mp4"}},
                                                      {"ads_status", true},
                                                      {"ads_width", 640},
                                                      {"ads_height", 480},
                                                      {"mode", "light"}}));

  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // A window that contains now makes the timed list replace the default, and the mode getter
  // replaces "light".
  ui->SetTimedAds({"http://ads/1.mp4", "http://ads/2.mp4"}, now - 1h, now + 1h);
  ui->SetModeGetter([] { return std::string("dark"); });
  EXPECT_EQ(ui->getCurrentMode(), "dark");
  ASSERT_FALSE(ui->Standby());
  const json body = fake.Requests("/standby").back().json;
  EXPECT_EQ(body["ads_source"], json({"http://ads/1.mp4", "http://ads/2.mp4"}));
  EXPECT_EQ(body["mode"], "dark");
}

// The timed list is used only while it is non-empty and now lies between start and end; otherwise
// the default is used. The zero time sorts before now, so a zero end means the window is over,
// while a zero start leaves it open.
TEST_F(UiTest, CurrentAdsFollowTheWindow) {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::vector<std::string> timed = {"t1", "t2"};
  const struct {
    const char* name;
    std::string defaultAds;
    std::vector<std::string> timed;
    api::Time start, end;
    std::vector<std::string> want;
  } rows[] = {
      {"inside the window", "d", timed, now - 1h, now + 1h, timed},
      {"window over", "d", timed, now - 2h, now - 1h, {"d"}},
      {"window to come", "d", timed, now + 1h, now + 2h, {"d"}},
      {"stop date unreadable (zero time)", "d", timed, now - 1h, api::ZeroTime(), {"d"}},
      {"start date unreadable (zero time)", "d", timed, api::ZeroTime(), now + 1h, timed},
      {"no timed list", "d", {}, now - 1h, now + 1h, {"d"}},
      {"no default either", "", {}, now - 1h, now + 1h, {""}},
  };
  // Every row sets both the default and the timed ads, so no row depends on the one before.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ui->SetDefaultAds(r.defaultAds);
    ui->SetTimedAds(r.timed, r.start, r.end);
    EXPECT_EQ(ui->GetCurrentAds(), r.want);
  }
}

// With the monitor off, each screen call, the indicator and the restart return no error and send
// nothing.
TEST_F(UiTest, WithoutMonitorNothingIsSentAndShowQRISFails) {
  monitor = false;
  EXPECT_FALSE(ui->Standby());
  EXPECT_FALSE(ui->Wait("m", ""));
  EXPECT_FALSE(ui->Payment("m", "B 1", "2025-03-04 13:04:05", "", "", "", "", "", "", ""));
  EXPECT_FALSE(ui->GateIn("m", "", "B 1", "", "", "", ""));
  EXPECT_FALSE(ui->GateOut("m", "", "", "B 1", "", "", "", "", "", "", "", ""));
  EXPECT_FALSE(ui->Alert("m", "612", "icon"));
  EXPECT_FALSE(ui->Indicator(true, true, true, true, true, true, true, true, true, true));
  EXPECT_FALSE(ui->RestartUIService());
  // A refresh with no screen shown repeats the initial standby, so it logs a standby skip. The
  // indicator logs no skip at all.
  ui->RefreshCurrentUI();
  // `ShowQRIS` fails here because the screen kind is still standby, not because the monitor is
  // off. Its failure is logged at error level.
  const base::Error err = ui->ShowQRIS("m", "B 1", "", "", "", "", "", "qris", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "can not show QRIS now, QRIS will be shown the next payment ui");

  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(ui->GetState(), api::State::Standby);
  EXPECT_EQ(NewLines(), (Lines{
                            "Monitor is disabled. skip standby request",
                            "Monitor is disabled. skip wait request",
                            "Monitor is disabled. skip payment request",
                            "Monitor is disabled. skip gate in request",
                            "Monitor is disabled. skip gate out request",
                            "Monitor is disabled. skip alert request",
                            "Monitor is disabled. skip restart ui service request",
                            "Monitor is disabled. skip standby request",
                            "Show QRIS failed, can not show QRIS now, QRIS will be shown the "
                            "next payment ui",
                        }));
  EXPECT_TRUE(logFile.Contains("[ERROR] [UI     ]: Show QRIS failed"));
}

// On any other screen, `ShowQRIS` sends nothing and leaves the screen kind unchanged.
TEST_F(UiTest, ShowQRISOnlyOnAPaymentScreen) {
  ASSERT_FALSE(ui->Alert("Saldo Anda tidak cukup", "612", "icon"));
  fake.ClearRequests();
  const base::Error err = ui->ShowQRIS("m", "B 1", "", "", "", "", "", "qris", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "can not show QRIS now, QRIS will be shown the next payment ui");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(ui->GetState(), api::State::Alert);

  ASSERT_FALSE(ui->Payment("Bayar", "B 1", "2025-03-04 13:04:05", "", "1 jam", "Rp 3.000", "Rp 0",
                           "", "Menunggu QRIS", "Rp 3.000"));
  // On a payment screen it posts a second payment body that carries the QR fields, with times
  // formatted as in `Payment`.
  ASSERT_FALSE(ui->ShowQRIS("Bayar", "B 1", "2025-03-04 13:04:05", "", "1 jam", "Rp 3.000", "Rp 0",
                            "00020101021226", "Scan QRIS", "Rp 3.000"));
  const auto payments = fake.Requests("/payment");
  ASSERT_EQ(payments.size(), 2u);
  EXPECT_EQ(payments[1].json["qris"], "00020101021226");
  EXPECT_EQ(payments[1].json["qris_message"], "Scan QRIS");
  EXPECT_EQ(payments[1].json["time_in"], "04 Maret 2025 | 13:04:05");
}

// A refresh reuses the stored body and updates only the mode. If it formatted the times again, the
// already formatted "04 Maret 2025 | 13:04:05" would not parse and gate-in would send "..."
// instead. It writes the same log lines as the original call.
TEST_F(UiTest, RefreshRepeatsTheLastScreenWithoutFormattingTimesAgain) {
  for (const auto& c : ScreenCases()) {
    SCOPED_TRACE(c.name);
    // A null getter makes the original call send "light", so the "dark" in the refresh proves the
    // mode is read again.
    ui->SetModeGetter(nullptr);
    ASSERT_FALSE(c.call(*ui));
    fake.ClearRequests();
    NewLines();
    ui->SetModeGetter([] { return std::string("dark"); });
    ui->RefreshCurrentUI();
    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path);
    json want = WithCommon(c.keys);
    want["mode"] = "dark";
    EXPECT_EQ(requests[0].json, want);
    EXPECT_EQ(ui->GetState(), c.kind);
    EXPECT_EQ(NewLines(), c.lines);
  }
}

// The indicator is form-encoded, with keys in alphabetical order and the version last.
TEST_F(UiTest, IndicatorSendsASortedFormAndKeepsTheScreenKind) {
  ASSERT_FALSE(ui->Wait("m", ""));
  NewLines();
  fake.ClearRequests();
  ASSERT_FALSE(ui->Indicator(true, false, true, false, true, false, true, false, true, false));
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/indicator");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body,
            "button_1=true&button_2=false&limit_bottom=false&limit_top=true&loop_1=true&"
            "loop_2=false&network=true&payment_reader=false&printer=false&qr_reader=true&"
            "version=1.29.0-uat-qov");
  // It does not change the stored screen kind and writes no UI log line.
  EXPECT_EQ(ui->GetState(), api::State::Wait);
  EXPECT_TRUE(NewLines().empty());

  // An unreachable service makes it return an error, still without a log line.
  auto down = Make("http://127.0.0.1:1");
  EXPECT_TRUE(
      down->Indicator(false, false, false, false, false, false, false, false, false, false));
  EXPECT_TRUE(NewLines().empty());
}

// The restart posts an empty body, although it is labelled JSON.
TEST_F(UiTest, RestartUIService) {
  ASSERT_FALSE(ui->RestartUIService());
  const auto requests = fake.Requests("/restart-service");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(NewLines(), (Lines{"Restart UI service", "Restart UI service success"}));

  // A failure's error text starts with `Post "<url>": `, and the same text follows "failed: " in
  // the log.
  auto down = Make("http://127.0.0.1:1");
  const base::Error err = down->RestartUIService();
  ASSERT_TRUE(err);
  const Lines lines = NewLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Restart UI service");
  EXPECT_EQ(lines[1], "Restart UI service failed: " + err.text());
  EXPECT_EQ(err.text().rfind("Post \"http://127.0.0.1:1/restart-service\": ", 0), 0u) << err.text();
}

// A failed screen logs its JSON body sorted by key. Standby has no keys of its own, so the body
// holds only the common keys.
TEST_F(UiTest, FailedRequestsLogTheBody) {
  const std::string body =
      R"({"ads_height":0,"ads_source":[""],"ads_status":false,"ads_width":0,"mode":"light"})";
  const struct {
    const char* name;
    std::string url;
    const char* failureLine;
    std::string error;
  } rows[] = {
      {"service down", "http://127.0.0.1:1",
       "Failed to send request: ", "Post \"http://127.0.0.1:1/standby\": "},
      {"unusable address", "http://127.0.0.1:1/\n", "Failed to create request: ",
       "parse \"http://127.0.0.1:1/\\n/standby\": invalid control character in URL"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto bad = Make(r.url);
    const base::Error err = bad->Standby();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(r.error, 0), 0u) << err.text();
    EXPECT_EQ(NewLines(), (Lines{"Standby request", "Standby request body: " + body,
                                 r.failureLine + err.text()}));
    EXPECT_TRUE(logFile.Contains(std::string("[ERROR] [UI     ]: ") + r.failureLine));
  }
}

// An error status from the service still counts as shown: no error is returned and the success
// line is logged.
TEST_F(UiTest, ARejectedScreenCountsAsShown) {
  fake.On("POST", "/wait", Reply::Text("no", 500));
  EXPECT_FALSE(ui->Wait("m", ""));
  EXPECT_EQ(NewLines(), (Lines{"Wait request", "Wait success with message: m"}));
}

// The 200 ms limit ends the hung request. The log then holds the request line, the body line and
// the failure line.
TEST_F(UiTest, ADisplayThatNeverAnswersIsGivenUp) {
  fake.On("POST", "/gate_in", Reply::Hang());
  auto slow = Make(fake.url(), 200ms);
  const base::Error err = slow->GateIn("m", "", "B 1", "", "", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("Post \"" + fake.url() + "/gate_in\": ", 0), 0u) << err.text();
  const Lines lines = NewLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "Failed to send request: " + err.text());
}

// `Cancel` ends a request that would otherwise wait out its 10 min limit. The blocked call returns
// an error containing "request canceled".
TEST_F(UiTest, CancelAbortsARequestInFlight) {
  fake.On("POST", "/alert", Reply::Hang());
  auto patient = Make(fake.url(), 10min);
  base::Error err;
  std::thread caller([&] { err = patient->Alert("m", "", ""); });
  ASSERT_TRUE(fake.WaitFor("/alert"));
  patient->Cancel();
  caller.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("request canceled"), std::string::npos) << err.text();
  EXPECT_TRUE(patient->Standby()) << "a cancelled client sends nothing more";
}

// Three threads each show a wait, a gate-in and a refresh ten times, and every refresh sends
// because a screen is already up: 3 × 10 × 3 = 90 requests. The fourth thread only changes
// settings and reads state, so it adds none.
TEST_F(UiTest, ScreensFromManyTasks) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(ui->Wait("w" + std::to_string(t), ""));
        EXPECT_FALSE(ui->GateIn("g", "", "B 1", "2025-03-04 13:04:05", "", "", ""));
        ui->RefreshCurrentUI();
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < 10; ++i) {
      ui->SetModeGetter([i] { return std::string(i % 2 ? "dark" : "light"); });
      ui->SetAdsConfig(i % 2 == 0, i, i);
      ui->SetDefaultAds("d" + std::to_string(i));
      (void)ui->GetCurrentAds();
      (void)ui->GetState();
    }
  });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(fake.Requests().size(), 90u);
}

// Each icon URL is the backend base URL followed by "/icon-manless/" and a fixed file name. That
// name does not always match the function, e.g. `KendaraanTidakDitemukan` gives
// "StatusKendaraanTidakDitemukan.svg".
TEST_F(UiTest, IconsLiveUnderTheBackendIconFolder) {
  config::Config cfg;
  cfg.BaseUrl = "http://backend:8080";
  icons::InitIcons(cfg);
  EXPECT_EQ(icons::IconBaseUrl(), "http://backend:8080/icon-manless/");
  const struct {
    std::string (*icon)();
    const char* file;
  } rows[] = {
      {icons::DownloadFirmware, "DownloadingFirmwareUpdate.svg"},
      {icons::UpdateFailed, "UpdateFailed.svg"},
      {icons::BerhasilMemanggilPetugas, "BerhasilMemanggilPetugas.svg"},
      {icons::GagalMemanggilPetugas, "GagalMemanggilPetugas.svg"},
      {icons::KartuTidakDidukung, "KartuTidakDidukung.svg"},
      {icons::KendaraanLainTelahMasuk, "KendaraanLainTelahMasukLokasiParkir.svg"},
      {icons::KendaraanMasihDidalam, "KendaraanMasihDidalam.svg"},
      {icons::KendaraanSudahKeluar, "KendaraanSudahKeluar.svg"},
      {icons::KendaraanTerkunci, "KendaraanTerkunci.svg"},
      {icons::KendaraanTidakSesuai, "KendaraanTidakSesuai.svg"},
      {icons::KendaraanTidakTerdaftar, "KendaraanTidakTerdaftar.svg"},
      {icons::KuotaKendaraanPenuh, "KuotaKendaraanPenuh.svg"},
      {icons::MembershipBerakhir, "MembershipBerakhir.svg"},
      {icons::PembayaranQRIS, "PembayaranQRIS.svg"},
      {icons::LPRTidakTerdeteksi, "LPRTidakTerdeteksi.svg"},
      {icons::PrinterTidakTerhubung, "PrinterTidakTerhubung.svg"},
      {icons::ProsesMemanggilPetugas, "ProsesMemanggilPetugas.svg"},
      {icons::SaldoTidakCukup, "SaldoTidakCukup.svg"},
      {icons::ScannerTidakTerhubung, "ScannerTidakTerhubung.svg"},
      {icons::KendaraanTidakDitemukan, "StatusKendaraanTidakDitemukan.svg"},
      {icons::GagalCetakStrukIn, "StrukGagalCetakTransaksiBatal.svg"},
      {icons::SystemUpdate, "SystemUpdate.svg"},
      {icons::TapKartuKembali, "TapKartuKembali.svg"},
      {icons::TekanTombolBantuan, "TekanTombolBantuan.svg"},
      {icons::TempelKartuAtauTombolTiket, "TempelKartuAtauTekanTombolTiket.svg"},
      {icons::TempelKartuAtauScanTiket, "TempelKartuScanTiket.svg"},
      {icons::TiketKartuSudahDigunakan, "TiketAtauKartuSudahDigunakan.svg"},
      {icons::GagalCetakStrukOut, "TransaksiBerhasilStrukGagalCetak.svg"},
      {icons::TransaksiBerhasil, "TransaksiBerhasil.svg"},
      {icons::TransaksiGagal, "TransaksiGagal.svg"},
      {icons::TransaksiTidakDitemukan, "TransaksiTidakDitemukan.svg"},
      {icons::Alert, "alert.svg"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EQ(r.icon(), std::string("http://backend:8080/icon-manless/") + r.file);
  }
}

}  // namespace
