// The USB QR scanner at which drivers present their ticket.
//
// The scanner is a USB keyboard: every scanned code arrives as a burst of 8-byte keyboard reports
// on its interrupt IN endpoint. The reports are read straight from the device (no operating-system
// keyboard input is involved), their key codes become characters, and a code counts as complete
// once no key came for Timings::qrCodeGap. Each complete code of at least 3 characters goes to one
// callback; a code of 1 or 2 characters is never delivered on its own and becomes the start of the
// next one. The same callback receives the word "restart" when the scanner cannot be set up or a
// read fails.
//
// Thread-safety: Initialize runs on the caller's task (one Initialize at a time); everything else
// is internal. Each delivered code runs the callback on a task of the scanner, so a slow callback
// never delays scanning; "restart" is called on the reading task itself. Destroying the scanner
// stops a running Initialize, waits for it to return and joins every task, including callbacks
// still running: destroy it before anything its callback uses.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "config/config.h"
#include "logger/sync.h"
#include "usb/usb.h"

namespace qr {

// What the callback receives when the scanner fails.
inline constexpr std::string_view kRestart = "restart";

// USB HID keyboard usages of the scanner's characters: 4 to 29 give "A" to "Z", 30 to 38 give
// "1" to "9", 39 gives "0". Every other key code, Enter included, is absent.
const std::map<int, std::string>& ScanCodeMap();

// What one keyboard report means. Only the first key code (byte 2) counts; byte 0 holds the
// modifier keys.
struct Key {
  enum class Kind {
    kNone,     // shorter than 3 bytes, or a key release (first key code 0)
    kChar,     // `ch` is the character typed
    kUnknown,  // `scanCode` is not in ScanCodeMap
  };
  Kind kind = Kind::kNone;
  char ch = 0;
  int scanCode = 0;
};

// Letters are lower case unless the modifier byte is exactly left shift alone (0x02); the
// scanner uses it for upper case and nothing else.
Key DecodeReport(std::span<const std::uint8_t> report);

using Callback = std::function<void(std::string)>;
using Clock = std::function<base::SteadyClock::time_point()>;

class Scanner {
 public:
  // `usb` is how the device is reached (libusb on the board when null, a fake in tests). The end
  // of a code is measured on `now` (the steady clock unless a test gives its own), so a step of
  // the wall clock never holds a code back or cuts one short.
  explicit Scanner(std::shared_ptr<usb::Usb> usb, base::Timings timings = {}, Clock now = {});
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  ~Scanner();

  // Turns on the "QR" log file, opens the scanner cfg.QRVID:cfg.QRPID, claims interface 0 and
  // opens IN endpoint cfg.QREndpoint, then reads reports until `stop` is requested or the scanner
  // is destroyed. When the device, its interface or its endpoint is missing it logs why, calls
  // `callback` with "restart" once and returns at once. A failed read calls `callback` with
  // "restart" and reads again after Timings::qrReadRetry, the same endpoint, as long as it runs.
  void Initialize(Callback callback, config::Pinout cfg, std::stop_token stop = {});

 private:
  // Delivers `dataQr` once it holds more than 2 characters and no key came for qrCodeGap: checked
  // every qrCodeCheck while such a code is pending, not at all otherwise.
  void endOfCodeLoop(std::stop_token stop, const Callback& callback);
  void accept(const Key& key);
  void restart(const Callback& callback);

  const std::shared_ptr<usb::Usb> usb_;
  const base::Timings timings_;
  const Clock now_;
  logger::LoggerSync log_{"QR", false};
  std::once_flag logFileOnce_;

  std::mutex mu_;
  std::string dataQr_;                          // guarded by mu_
  base::SteadyClock::time_point lastDataTime_;  // guarded by mu_
  std::condition_variable_any codePending_;     // dataQr_ grew

  // Initialize calls running now; the destructor waits for them to return.
  std::mutex runMu_;
  std::condition_variable runDone_;
  int running_ = 0;  // guarded by runMu_

  // Last member: destroyed first, while everything its tasks use is still alive.
  base::TaskGroup tasks_;
};

}  // namespace qr
