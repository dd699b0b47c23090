// What the entry-gate tests share: the backend's usual answers for one vehicle, the prompt files,
// the expected ticket bytes and a few waits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/flag.h"
#include "support/gate_rig.h"
#include "support/signal.h"

namespace config {
// Failure messages name the step state.
inline void PrintTo(State s, std::ostream* os) {
  *os << StateName(s);
}
}  // namespace config

namespace entry_fixture {

using testing_support::Signal;

using testing_support::FakeBackend;
using testing_support::GateRig;
using testing_support::RecordedRequest;
using testing_support::Reply;

inline constexpr const char* kCheckLpr = "/api/v2/gate/in/check-lpr";
inline constexpr const char* kGateIn = "/api/v2/gate/in";
inline constexpr const char* kAskHelp = "/api/v2/gate/ask-help";
inline constexpr const char* kTracking = "/api/v2/gate/log/tracking";

inline constexpr const char* kTapPrompt =
    "./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3";
inline constexpr const char* kWelcomePrompt = "./media/v2/selamat_datang.mp3";

// The gate list's names, as help requests and tickets carry them.
inline constexpr const char* kGateName = "Pintu Masuk 1";
inline constexpr const char* kLocation = "Lokasi Uji";

// Start-up's requests: before any vehicle the gate has asked these.
inline std::vector<std::string> StartUpPaths() {
  return {"/api/v1/login", "/api/v2/gate/list", "/api/v1/main-engine/location-package/G1/manless"};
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

inline nlohmann::json GateInData(const std::string& ticketId = "TCK-1",
                                 const std::string& plate = "B1234CD") {
  return {{"ticket_id", ticketId},
          {"plate_number", plate},
          {"image", {{"license_plate", "lp.jpg"}, {"vehicle", "v.jpg"}, {"face", "f.jpg"}}}};
}

// The entry ticket as the printer must receive it, command by command.
inline std::vector<std::uint8_t> ExpectedTicket(const std::string& id, const std::string& gate,
                                                const std::string& time, const std::string& plate,
                                                const std::string& location) {
  std::vector<std::uint8_t> b;
  auto bytes = [&b](std::initializer_list<std::uint8_t> list) { b.insert(b.end(), list); };
  auto text = [&b](std::string_view t) { b.insert(b.end(), t.begin(), t.end()); };
  bytes({0x1B, 0x7B, 0x00});                    // not upside down
  bytes({0x1D, 0x4C, 0x2A, 0x00});              // left margin 6 mm
  bytes({0x1D, 0x57, 0xF0, 0x01});              // area width 70 mm
  bytes({0x1B, 0x74, 0x00});                    // code page 437
  bytes({0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01});  // center, bold
  text("TIKET MASUK\n\n");
  bytes({0x1B, 0x61, 0x00});  // left
  text(location + "\n");
  bytes({0x1B, 0x45, 0x00});  // bold off
  text("ID           : " + id + "\n");
  text("Pintu        : " + gate + "\n");
  text("Waktu Masuk  : " + time + "\n");
  text("Plat Nomor   : " + plate + "\n");
  text("\n");
  bytes({0x1B, 0x61, 0x01});                                      // center
  bytes({0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});  // QR model 2
  bytes({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x08});        // module size 8
  bytes({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33});        // correction level H
  const auto stored = static_cast<std::uint16_t>(id.size() + 3);
  bytes({0x1D, 0x28, 0x6B, static_cast<std::uint8_t>(stored & 0xFF),
         static_cast<std::uint8_t>(stored >> 8), 0x31, 0x50, 0x30});
  text(id);
  bytes({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});  // print the symbol
  text("\n");
  text("JANGAN TINGGALKAN STRUK DAN\n");
  text("BARANG BERHARGA DI DALAM KENDARAAN ANDA\n");
  bytes({0x1B, 0x64, 0x05});  // print, feed 5 lines
  bytes({0x1B, 0x6D});        // cut
  return b;
}

// Lets a time guard of the sampler pass (the same edge within `sameEdgeGuard`, a loop 2 stay
// shorter than its debouncing time): these guards are about time itself.
inline void LetGuardPass(std::chrono::milliseconds guard) {
  std::this_thread::sleep_for(guard + std::chrono::milliseconds(10));
}

// The rig's loop 2 debouncing time is 20 ms.
inline constexpr std::chrono::milliseconds kLoop2Debouncing{20};

class EntryTest : public ::testing::Test {
 protected:
  EntryTest() {
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kGateIn, FakeBackend::Answer(200, GateInData()));
  }

  // A vehicle stops on loop 1 and the plate check has answered with an alert, and with its
  // prompt when it has one: prompts run on tasks of their own, and one asked for later (the
  // welcome) must not overtake it.
  ::testing::AssertionResult Arrive() {
    const std::size_t alerts = gate.backend.Requests("/alert").size();
    const auto heard = std::ranges::count(gate.Prompts(), std::string(kTapPrompt));
    gate.Loop1(true);
    if (!gate.backend.WaitFor("/alert", alerts + 1))
      return ::testing::AssertionFailure() << "the plate check showed nothing";
    if (gate.Alerts().back().code == "111" && !gate.Until([&] {
          return std::ranges::count(gate.Prompts(), std::string(kTapPrompt)) > heard;
        }))
      return ::testing::AssertionFailure() << "the plate check's prompt was not asked for";
    return ::testing::AssertionSuccess();
  }

  // The driver presses the ticket button and the gate greets the vehicle.
  ::testing::AssertionResult TakeTicket() {
    const std::size_t greeted = gate.backend.Requests("/gate_in").size();
    gate.PressTicket();
    if (!gate.backend.WaitFor("/gate_in", greeted + 1))
      return ::testing::AssertionFailure() << "no welcome screen";
    return ::testing::AssertionSuccess();
  }

  // The barrier rises, the vehicle leaves loop 1 and crosses loop 2; the barrier is told to close
  // and is on its way down. For the first vehicle of a test.
  ::testing::AssertionResult DriveThrough() {
    gate.BarrierBetween();
    gate.Settle();
    gate.BarrierUp();
    if (!gate.WaitLog("gate opened")) return ::testing::AssertionFailure() << "barrier not up";
    gate.Loop1(false);
    if (!gate.backend.WaitFor("/api/v2/gate/in/response"))
      return ::testing::AssertionFailure() << "no gate response";
    gate.Loop2(true);
    if (!gate.WaitLog("sending life cycle tracking, order: 4"))
      return ::testing::AssertionFailure() << "loop 2 arrival not handled";
    LetGuardPass(kLoop2Debouncing);
    gate.Loop2(false);
    if (!gate.WaitLog("Close gate.")) return ::testing::AssertionFailure() << "barrier not closed";
    gate.BarrierBetween();
    gate.Settle();
    return ::testing::AssertionSuccess();
  }

  // The barrier reaches the bottom and the gate resets for the next vehicle.
  ::testing::AssertionResult BarrierClosed() {
    const std::size_t standby = gate.backend.Requests("/standby").size();
    gate.BarrierDown();
    if (!gate.backend.WaitFor("/standby", standby + 1))
      return ::testing::AssertionFailure() << "no standby screen after the barrier closed";
    return ::testing::AssertionSuccess();
  }

  // Waits until the barrier's open and close pulses that were started have ended.
  ::testing::AssertionResult PulsesEnded() {
    auto ended = [&](int pin) {
      const auto levels = gate.Relay(pin);
      return levels.empty() || !levels.back();
    };
    if (!gate.Until([&] { return ended(GateRig::kRelayOpen) && ended(GateRig::kRelayClose); }))
      return ::testing::AssertionFailure() << "a relay pulse did not end";
    return ::testing::AssertionSuccess();
  }

  // Waits until the plate check of the vehicle on loop 1 has ended (its handler is done).
  ::testing::AssertionResult PlateCheckEnded() {
    if (!gate.Until(
            [&] { return gate.controller().flag.GetLoop1FallState() == config::State::Done; }))
      return ::testing::AssertionFailure() << "the loop 1 handler did not end";
    return ::testing::AssertionSuccess();
  }

  GateRig gate{"in"};
};

}  // namespace entry_fixture
