// The backend's result codes at an entry gate: what the driver is shown and told, and where the
// gate's steps stand afterwards, for the plate check and for the gate-in request.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "control/entry_fixture.h"

namespace {

using namespace entry_fixture;
using namespace std::chrono_literals;
using config::State;
using testing_support::FastTimings;

// Records the plate-check state at the moment each alert reaches the display. Made before the
// gate, so that it outlives the display's handler.
class StateAtAlert {
 public:
  FakeBackend::Handler Handler() {
    return [this](const RecordedRequest&) {
      if (control::Controller* c = controller_.load()) {
        std::lock_guard lock(mu_);
        states_.push_back(c->flag.GetCheckLprState());
      }
      return Reply::Json(nlohmann::json::object());
    };
  }
  // From now on the alerts are recorded.
  void Watch(control::Controller& c) { controller_.store(&c); }
  std::vector<State> states() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::atomic<control::Controller*> controller_{nullptr};
  std::mutex mu_;
  std::vector<State> states_;
};

TEST(EntryPlateCheckCodes, EachCodeShowsItsAlertPlaysItsPromptAndSetsTheCheckState) {
  const std::string tap =
      "Silahkan tempelkan kartu atau tekan tombol tiket\nB1234CD";  // 111 and 411
  const std::string callStaff = "\nSilahkan tekan tombol bantuan untuk memanggil petugas";
  struct Row {
    int code;
    bool plateDetected;
    std::string message;  // empty: no alert at all
    std::string icon;
    std::string prompt;  // empty: none
    State after;
    bool checked;  // the check stays marked done for this vehicle
  };
  const Row rows[] = {
      {111, true, tap, "TempelKartuAtauTekanTombolTiket.svg", kTapPrompt, State::Done, true},
      {112, true, "Silakan tempelkan kartu atau tekan tombol tiket\nB1234CD",
       "TempelKartuAtauTekanTombolTiket.svg", kTapPrompt, State::Done, true},
      {113, true,
       "Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau "
       "tekan tombol tiket\nB1234CD",
       "KendaraanLainTelahMasukLokasiParkir.svg", kTapPrompt, State::Done, true},
      {114, true, "Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas",
       "StatusKendaraanTidakDitemukan.svg", "", State::Ready, true},
      {115, true, "Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi",
       "KendaraanTerkunci.svg", "", State::Done, true},
      {214, true,
       "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai",
       "KendaraanTidakSesuai.svg", "", State::Ready, true},
      {311, true, "Plat nomor tidak terdeteksi" + callStaff, "LPRTidakTerdeteksi.svg",
       "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi.mp3", State::Ready, false},
      // Without a recognised plate no tracking step goes out, the alert still does.
      {311, false, "Plat nomor tidak terdeteksi" + callStaff, "LPRTidakTerdeteksi.svg",
       "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi.mp3", State::Ready, false},
      {312, true, "Kendaraan terdeteksi berbeda" + callStaff, "LPRTidakTerdeteksi.svg", "",
       State::Done, true},
      {313, true, "Plat nomor terdeteksi tidak sesuai" + callStaff, "LPRTidakTerdeteksi.svg", "",
       State::Done, true},
      {411, true, tap, "TempelKartuAtauTekanTombolTiket.svg", kTapPrompt, State::Done, true},
      {412, true, "Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas",
       "KendaraanMasihDidalam.svg", "", State::Ready, true},
      // Codes the table does not know, the client's own 911 among them, change nothing: the
      // wait screen stays and the check stays in progress until the gate resets.
      {500, true, "", "", "", State::Processing, true},
      {911, true, "", "", "", State::Processing, true},
      {1111, true, "", "", "", State::Processing, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.code << (row.plateDetected ? "" : " without a plate"));
    StateAtAlert atAlert;
    GateRig gate("in");
    gate.backend.On("POST", "/alert", atAlert.Handler());
    nlohmann::json data = LprData();
    if (!row.plateDetected) data["lpr_detected"] = 0;
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(row.code, data));
    gate.Start();
    atAlert.Watch(gate.controller());
    gate.Loop1(true);
    ASSERT_TRUE(
        gate.Until([&] { return gate.controller().flag.GetLoop1FallState() == State::Done; }));

    std::vector<std::string> screens = {"/standby", "/standby", "/wait"};
    if (row.message.empty()) {
      EXPECT_TRUE(gate.Alerts().empty());
    } else {
      screens.push_back("/alert " + std::to_string(row.code));
      EXPECT_EQ(gate.Alerts(), (std::vector<GateRig::Alert>{
                                   {row.message, std::to_string(row.code), gate.Icon(row.icon)}}));
      // A gate of the wrong vehicle type is free again before the driver reads why; every
      // other code changes the state after its alert.
      EXPECT_EQ(atAlert.states(),
                (std::vector<State>{row.code == 214 ? State::Ready : State::Processing}));
    }
    EXPECT_EQ(gate.Screens(), screens);
    if (!row.prompt.empty()) {
      ASSERT_TRUE(gate.WaitLog(row.prompt));
      EXPECT_EQ(gate.Prompts(), (std::vector<std::string>{row.prompt}));
    } else {
      EXPECT_TRUE(gate.Prompts().empty());
    }
    EXPECT_EQ(gate.controller().flag.GetCheckLprState(), row.after);
    EXPECT_EQ(gate.controller().flag.GetLPRCheckedStatus(), row.checked);
    if (row.plateDetected) {
      ASSERT_TRUE(gate.backend.WaitFor(kTracking));
      const auto step = gate.backend.Requests(kTracking)[0];
      EXPECT_EQ(step.Form("order"), "1");
      EXPECT_EQ(step.Form("description"), std::to_string(row.code));
    } else {
      EXPECT_TRUE(gate.TrackingSteps().empty());
    }
    // Whatever the code, every value of the answer is kept for the entry that may follow.
    gate.controller().transaction.Lock();
    EXPECT_EQ(gate.controller().transaction.TransactionId, "TRX-1");
    EXPECT_EQ(gate.controller().transaction.LprData, "lpr-ref");
    gate.controller().transaction.Unlock();
  }
}

TEST(EntryPlateCheckCodes, SlowBackendShowsTheHelpHintUntilItAnswers) {
  GateRig gate("in");
  // The hint comes after the backend time limit (a whole second, the smallest there is). The
  // wait screen is slow, so the check itself is sent late enough that its own limit is still
  // ahead when the hint shows; the backend answers as soon as the hint is up.
  gate.cfg.Timeout = 1;
  gate.backend.On("POST", "/wait", Reply::Json(nlohmann::json::object()).After(800ms));
  gate.backend.On("POST", kCheckLpr, [&gate](const RecordedRequest&) {
    EXPECT_TRUE(gate.backend.WaitFor("/alert", 1, 5s));
    return FakeBackend::Answer(111, LprData());
  });
  gate.Start();
  gate.Loop1(true);
  ASSERT_TRUE(gate.backend.WaitFor("/alert", 2));

  EXPECT_EQ(gate.Screens(), (std::vector<std::string>{"/standby", "/standby", "/wait", "/alert 911",
                                                      "/alert 111"}));
  EXPECT_EQ(gate.Alerts()[0],
            (GateRig::Alert{"Silakan tekan tombol bantuan untuk memanggil petugas", "911",
                            gate.Icon("TekanTombolBantuan.svg")}));
}

TEST(EntryGateInCodes, EachRefusalShowsItsAlertAndTheDriverMayPressAgain) {
  const nlohmann::json withoutImage = {{"ticket_id", "TCK-1"}, {"plate_number", "B1234CD"}};
  const std::string generic =
      "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas";
  struct Row {
    const char* name;
    Reply answer;
    GateRig::Alert alert;  // icon as a file name
    std::string prompt;    // played before the alert is shown; empty: none
  };
  const Row rows[] = {
      {"112",
       FakeBackend::Answer(112, GateInData()),
       {"Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\nB1234CD", "112",
        "MembershipBerakhir.svg"},
       ""},
      {"214",
       FakeBackend::Answer(214, GateInData()),
       {"Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai",
        "214", "KendaraanTidakSesuai.svg"},
       ""},
      {"414",
       FakeBackend::Answer(414, GateInData()),
       {"Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", "414",
        "TiketAtauKartuSudahDigunakan.svg"},
       ""},
      {"418",
       FakeBackend::Answer(418, GateInData()),
       {"Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap "
        "kartu pembayaran Anda!",
        "418", "KuotaKendaraanPenuh.svg"},
       "./media/v2/jumalah_kendaraan_rawat_inap_anda_penuh.mp3"},
      {"a code the table does not know",
       FakeBackend::Answer(500, GateInData()),
       {generic, "", "TransaksiGagal.svg"},
       ""},
      {"an answer without images",
       FakeBackend::Answer(200, withoutImage),
       {generic, "", "TransaksiGagal.svg"},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Whether the prompt had been asked for when the alert reached the display. The prompt runs
    // on a task of its own, so the display gives it a moment to show up in the log. The backend
    // records a request before its handler runs, so the answer comes through a promise: reading a
    // flag once the request shows up would race the handler.
    std::promise<bool> promptFirst;
    std::once_flag firstAlert;  // the driver's second press brings the same alert again
    GateRig gate("in");
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kGateIn, row.answer);
    gate.backend.On("POST", "/alert", [&](const RecordedRequest& r) {
      if (!row.prompt.empty() && r.json.value("custom_code", "") == row.alert.code)
        std::call_once(firstAlert,
                       [&] { promptFirst.set_value(gate.log.WaitFor(row.prompt, 3s)); });
      return Reply::Json(nlohmann::json::object());
    });
    gate.Start();
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor("/alert"));
    // The plate check's prompt first: prompts run on tasks of their own.
    ASSERT_TRUE(gate.WaitLog(kTapPrompt));
    gate.PressTicket();
    ASSERT_TRUE(gate.backend.WaitFor("/alert", 2));

    const std::string screen = row.alert.code.empty() ? "/alert" : "/alert " + row.alert.code;
    EXPECT_EQ(gate.Screens(), (std::vector<std::string>{"/standby", "/standby", "/wait",
                                                        "/alert 111", "/wait", screen}));
    EXPECT_EQ(gate.Alerts()[1],
              (GateRig::Alert{row.alert.message, row.alert.code, gate.Icon(row.alert.icon)}));
    if (!row.prompt.empty()) {
      auto first = promptFirst.get_future();
      ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(first.get()) << "the prompt starts before the alert";
      EXPECT_EQ(gate.Prompts(), (std::vector<std::string>{kTapPrompt, row.prompt}));
    }
    EXPECT_TRUE(gate.Printed().empty());
    EXPECT_TRUE(gate.Relay(GateRig::kRelayOpen).empty());
    EXPECT_FALSE(gate.controller().flag.GetTransactionStatus());

    // The entry step is free again: the driver can press once more.
    LetGuardPass(FastTimings().sameEdgeGuard);
    gate.PressTicket();
    ASSERT_TRUE(gate.backend.WaitFor(kGateIn, 2));
    ASSERT_TRUE(gate.backend.WaitFor("/alert", 3));
    EXPECT_EQ(gate.BackendPaths(),
              (std::vector<std::string>{"/api/v1/login", "/api/v2/gate/list",
                                        "/api/v1/main-engine/location-package/G1/manless",
                                        kCheckLpr, kGateIn, kGateIn}));
  }
}

}  // namespace
