// What the exit-gate tests share: the backend's usual answers for one vehicle (plate check,
// parking rate, gate out), the card on the simulated reader, and the waits of a passage.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/flag.h"
#include "payment/payment.h"
#include "records/records.h"
#include "support/gate_rig.h"
#include "support/signal.h"

namespace config {
// Failure messages name the step state.
inline void PrintTo(State s, std::ostream* os) {
  *os << StateName(s);
}
}  // namespace config

namespace testing_support {
inline void PrintTo(const GateRig::Alert& a, std::ostream* os) {
  *os << "{message: \"" << a.message << "\", code: \"" << a.code << "\", icon: \"" << a.icon
      << "\"}";
}
}  // namespace testing_support

namespace exit_fixture {

using testing_support::Signal;

using testing_support::FakeBackend;
using testing_support::FastTimings;
using testing_support::GateRig;
using testing_support::RecordedRequest;
using testing_support::Reply;
using testing_support::SimReader;
using Cmd = SimReader::Cmd;

inline constexpr const char* kCheckLpr = "/api/v2/gate/out/check-lpr";
inline constexpr const char* kRate = "/api/v2/check-parking-rates";
inline constexpr const char* kGateOut = "/api/v2/gate/out";
inline constexpr const char* kGenerateQris = "/api/v2/gate/generate-qris";
inline constexpr const char* kXendit = "/api/v2/gate/check-xendit-status";
inline constexpr const char* kGateResponse = "/api/v2/gate/out/response";
inline constexpr const char* kAskHelp = "/api/v2/gate/ask-help";
inline constexpr const char* kTracking = "/api/v2/gate/log/tracking";

inline constexpr const char* kTapOrScanPrompt =
    "./media/v2/silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3";
inline constexpr const char* kGoodbyePrompt = "./media/v2/selamat_jalan.mp3";
inline constexpr const char* kBalanceTooLowPrompt = "./media/v2/saldo_anda_tidak_cukup.mp3";

inline constexpr const char* kPayMessage = "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran";
inline constexpr const char* kQrisMessage = "Scan QRIS di bawah untuk pembayaran cashless";

// The card on the reader: BCA Flazz, as the reader names it.
inline constexpr const char* kCardNumber = "6013500012345678";
inline constexpr const char* kCardName = "BCA FLAZZ Card";

inline constexpr const char* kInDate = "2025-01-14 08:00:00";
inline constexpr const char* kOutDate = "2025-01-14 10:30:15.5";

// Start-up's requests: before any vehicle the gate has asked these.
inline std::vector<std::string> StartUpPaths() {
  return {"/api/v1/login", "/api/v2/gate/list", "/api/v1/main-engine/location-package/G1/manless"};
}

inline std::vector<std::string> Concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline nlohmann::json LprData(const std::string& trxId = "TRX-1",
                              const std::string& plate = "B1234CD") {
  return {{"transaction_id", trxId},
          {"plate_number", plate},
          {"lpr_data", "lpr-ref"},
          {"lpr_detected", 1},
          {"is_member", 0},
          {"is_membership", 0},
          {"image", {{"license_plate", "lp.jpg"}, {"vehicle", "v.jpg"}, {"face", "f.jpg"}}}};
}

// A parking-rate answer: `price` and `fine` in rupiah, the QRIS payload (none when empty).
inline nlohmann::json RateData(long price = 5000, long fine = 0, const std::string& qris = "",
                               const std::string& trxId = "TRX-1",
                               const std::string& plate = "B1234CD") {
  nlohmann::json d = {
      {"transaction_id", trxId},
      {"plate_number", plate},
      {"in_date", kInDate},
      {"out_date", kOutDate},
      {"parking_rate", price},
      {"amount_fine", fine},
      {"member_name", ""},
      {"image",
       {{"license_plate", "out-lp.jpg"}, {"vehicle", "out-v.jpg"}, {"face", "out-f.jpg"}}}};
  if (!qris.empty()) d["qris_value"] = qris;
  return d;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);)
    out.push_back(line);
  return out;
}

inline long Count(const std::vector<std::string>& lines, const std::string& text) {
  return std::ranges::count(lines, text);
}

// The screens without the card-processing alert, which the card service shows from a task of
// its own while the reader charges the card: it may land before or after the next screen.
inline std::vector<std::string> WithoutCardAlert(GateRig& gate) {
  std::vector<std::string> out;
  std::size_t alert = 0;
  const auto alerts = gate.Alerts();
  for (const std::string& s : gate.Screens()) {
    if (s == "/alert" && alert < alerts.size() &&
        alerts[alert].message.find("proses pemotongan saldo") != std::string::npos) {
      ++alert;
      continue;
    }
    if (s.rfind("/alert", 0) == 0) ++alert;
    out.push_back(s);
  }
  return out;
}

// Lets `n` more passes of the card service go by while it waits for a card to charge: time
// measured in the gate's own events, each pass at least one card-pass period after the last.
inline ::testing::AssertionResult ChargePasses(GateRig& gate, long n) {
  const auto passes = [&] {
    return Count(gate.log.Messages("PAYMENT"), "payment: deduct | paid: false");
  };
  const long seen = passes();
  if (!gate.Until([&] { return passes() >= seen + n; }))
    return ::testing::AssertionFailure() << "the card service stopped its passes";
  return ::testing::AssertionSuccess();
}

// Lets a time guard of the sampler pass.
inline void LetGuardPass(std::chrono::milliseconds guard) {
  std::this_thread::sleep_for(guard + std::chrono::milliseconds(10));
}

// The rig's loop 2 debouncing time is 20 ms.
inline constexpr std::chrono::milliseconds kLoop2Debouncing{20};

// Fast timings with the reader's reply limit shortened too: a lost reply is given up quickly.
inline base::Timings ExitTimings() {
  base::Timings t = FastTimings();
  t.readerReply = std::chrono::milliseconds(800);  // room for a loaded machine
  t.companionReply = std::chrono::milliseconds(300);
  return t;
}

// Waits until the barrier has been told to open: the pulse goes out from a task of its own,
// after the passage's screens.
inline ::testing::AssertionResult BarrierLetUp(GateRig& gate) {
  if (!gate.Until([&] {
        const auto levels = gate.Relay(GateRig::kRelayOpen);
        return !levels.empty() && levels.front();
      }))
    return ::testing::AssertionFailure() << "the barrier was never told to open";
  return ::testing::AssertionSuccess();
}

class ExitTest : public ::testing::Test {
 protected:
  ExitTest() {
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "QRIS-PAYLOAD")));
    gate.backend.On("POST", kGateOut, FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}));
  }

  control::Controller& controller() { return gate.controller(); }
  config::Flag& flag() { return gate.controller().flag; }

  // A vehicle stops on loop 1 and the plate check has been answered with its alert.
  ::testing::AssertionResult Arrive() {
    const std::size_t alerts = gate.backend.Requests("/alert").size();
    gate.Loop1(true);
    if (!gate.backend.WaitFor("/alert", alerts + 1))
      return ::testing::AssertionFailure() << "the plate check showed nothing";
    if (!gate.Until([&] { return flag().GetLoop1FallState() == config::State::Done; }))
      return ::testing::AssertionFailure() << "the loop 1 handler did not end";
    return ::testing::AssertionSuccess();
  }

  // The driver taps a card with `balance` rupiah on it.
  void Tap(std::uint32_t balance) {
    gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, balance});
  }

  // Waits until the card service is in `state`.
  ::testing::AssertionResult CardState(const std::string& state) {
    if (!gate.Until([&] {
          const auto sti = controller().sti.load();
          return sti && sti->GetState() == state;
        }))
      return ::testing::AssertionFailure() << "the card service never went to " << state;
    return ::testing::AssertionSuccess();
  }

  // The barrier rises, the vehicle leaves loop 1 and crosses loop 2; the barrier is told to close
  // and is on its way down; then it reaches the bottom and the gate resets.
  ::testing::AssertionResult DriveThrough() {
    gate.BarrierBetween();
    gate.Settle();
    gate.BarrierUp();
    if (!gate.WaitLog("gate opened")) return ::testing::AssertionFailure() << "barrier not up";
    gate.Loop1(false);
    if (!gate.backend.WaitFor(kGateResponse))
      return ::testing::AssertionFailure() << "no gate response";
    gate.Loop2(true);
    if (!gate.WaitLog("sending life cycle tracking, order: 4"))
      return ::testing::AssertionFailure() << "loop 2 arrival not handled";
    LetGuardPass(kLoop2Debouncing);
    gate.Loop2(false);
    if (!gate.WaitLog("Close gate.")) return ::testing::AssertionFailure() << "barrier not closed";
    gate.BarrierBetween();
    gate.Settle();
    const std::size_t standby = gate.backend.Requests("/standby").size();
    gate.BarrierDown();
    if (!gate.backend.WaitFor("/standby", standby + 1))
      return ::testing::AssertionFailure() << "no standby screen after the barrier closed";
    if (!gate.WaitLog("reset control."))
      return ::testing::AssertionFailure() << "the gate did not reset";
    return ::testing::AssertionSuccess();
  }

  // Waits until the barrier's open and close pulses have both been given and have ended.
  ::testing::AssertionResult PulsesEnded() {
    auto ended = [&](int pin) {
      const auto levels = gate.Relay(pin);
      return !levels.empty() && !levels.back();
    };
    if (!gate.Until([&] { return ended(GateRig::kRelayOpen) && ended(GateRig::kRelayClose); }))
      return ::testing::AssertionFailure() << "a relay pulse did not end";
    return ::testing::AssertionSuccess();
  }

  // Today's settlement file, as the gate names it.
  std::string SettlementPath() const {
    return std::string(records::kSettlementFolder) +
           records::SettlementFileName("G1", std::chrono::system_clock::now());
  }

  GateRig gate{"out"};
};

}  // namespace exit_fixture
