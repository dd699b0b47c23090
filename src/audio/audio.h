// Voice prompts: recorded Indonesian MP3 files, decoded with libmpg123 and played through ALSA.
//
// One prompt plays at a time. A prompt that starts asks the playing one to stop, waits until it
// has ended and then takes the output over, so a newcomer cuts the previous prompt off within
// about one play poll (Timings::promptPlayPoll). A missing, unreadable or undecodable file is
// logged and never holds up the next prompt. When the output could not be opened every prompt is
// skipped with a warning.
//
// Thread-safety: every member may be called from any task. Run blocks for the length of the
// prompt; callers that must not wait use Play, which runs the prompt on a task of the player.
// Destroying the player stops every prompt in progress, also those that other tasks run through
// Run, and waits for them; no Run may start once destruction has begun.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "logger/sync.h"

namespace audio {

// The display's alert operation: message, custom code, icon URL.
using AlertFn = std::function<void(const std::string& message, const std::string& customCode,
                                   const std::string& iconUrl)>;

// Every prompt file the gate plays. The recordings are installed beside the program (scripts/
// make-prompts speaks stand-ins for development) and must be MP3 at 44100 Hz: the decoded PCM
// goes to the output unchanged.
namespace prompt {
inline constexpr std::string_view kWelcome = "./media/v2/selamat_datang.mp3";
inline constexpr std::string_view kGoodbye = "./media/v2/selamat_jalan.mp3";
inline constexpr std::string_view kTapCardOrPressTicket =
    "./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3";
inline constexpr std::string_view kTapEmoneyOrScanTicket =
    "./media/v2/silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3";
inline constexpr std::string_view kPlateNotDetected =
    "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi.mp3";
inline constexpr std::string_view kPlateNotDetectedOut =
    "./media/v2/maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3";
inline constexpr std::string_view kBalanceTooLow = "./media/v2/saldo_anda_tidak_cukup.mp3";
inline constexpr std::string_view kTapCardAgain = "./media/v2/tap_kembali_kartu_anda.mp3";
inline constexpr std::string_view kUseQris =
    "./media/v2/silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3";
inline constexpr std::string_view kVehicleQuotaFull =
    "./media/v2/jumalah_kendaraan_rawat_inap_anda_penuh.mp3";

inline constexpr std::array<std::string_view, 10> kAll = {
    kWelcome,
    kGoodbye,
    kTapCardOrPressTicket,
    kTapEmoneyOrScanTicket,
    kPlateNotDetected,
    kPlateNotDetectedOut,
    kBalanceTooLow,
    kTapCardAgain,
    kUseQris,
    kVehicleQuotaFull,
};
}  // namespace prompt

// Output format of every prompt: 44100 frames per second, 2 channels, signed 16-bit
// little-endian samples.
inline constexpr unsigned kSampleRate = 44100;
inline constexpr unsigned kChannels = 2;

class AlsaOutput;

class Player {
 public:
  // `device` is the ALSA PCM the prompts play on; the board uses its default output.
  explicit Player(base::Timings timings = {}, std::string device = "default");
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  ~Player();

  // Turns on the "AUDIO" log file and opens the output. When the output cannot be opened the
  // driver is told through `alert` ("Speaker tidak terhubung", code "716", no icon), the failure
  // is logged and returned, and every later prompt is skipped. Meant for start-up; a second call
  // reopens the output once the prompts that are running have ended.
  base::Error Initialize(AlertFn alert);

  // Plays `file` and returns when it has finished, was stopped (by a newer prompt, by `stop` or
  // by the player's destruction) or failed. Failures are logged, not returned.
  void Run(const std::string& file, std::stop_token stop = {});

  // Starts Run(file) on a task of the player and returns at once. False when the player is being
  // destroyed.
  bool Play(const std::string& file);

 private:
  // The hand-over between prompts. Returns false, without the turn, when `stop` came first.
  bool takeTurn(std::stop_token stop);
  void endTurn();
  // Reads, decodes and plays one file: everything a prompt does once it has the output.
  void playFile(AlsaOutput& out, const std::string& file, std::stop_token stop);
  // True when a newer prompt or `stop` asks the playing prompt to end.
  bool stopRequested(const std::stop_token& stop);

  bool getStop();

  const base::Timings timings_;
  const std::string device_;
  logger::LoggerSync log_{"AUDIO", false};

  // Held shared by every Run for its whole length (and by every log line) and exclusively by
  // Initialize and the destructor while they replace the output or reconfigure the log, so
  // neither happens under a playing prompt.
  std::shared_mutex lifeMu_;
  std::unique_ptr<AlsaOutput> output_;  // guarded by lifeMu_; empty when opening failed

  // stop: the playing prompt is asked to end. stoped: the last prompt has ended, the output is
  // free.
  std::shared_mutex flagsMu_;
  bool stop_ = false;   // guarded by flagsMu_
  bool stoped_ = true;  // guarded by flagsMu_

  // Last member: destroyed first, while everything its tasks use is still alive.
  base::TaskGroup tasks_;
};

}  // namespace audio
