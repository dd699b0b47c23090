#include "qr/qr.h"

#include <utility>

#include "config/global.h"

namespace qr {
namespace {

// The scanner's interface and its only alternate setting: the active configuration's first.
constexpr int kInterface = 0;
constexpr int kAltSetting = 0;
// A keyboard report is 8 bytes.
constexpr std::size_t kReportLength = 8;
// A read that gets nothing returns after this long so that the reader sees a stop request.
constexpr std::chrono::milliseconds kReadWake{100};
// Byte 0 of a report exactly this: left shift alone, the scanner's upper case.
constexpr std::uint8_t kLeftShift = 0x02;

// Key codes 4 to 39 in order: the letters, then the digits 1 to 9 and 0.
constexpr std::string_view kKeyChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr int kFirstKeyCode = 4;

std::map<int, std::string> MakeScanCodeMap() {
  std::map<int, std::string> m;
  for (std::size_t i = 0; i < kKeyChars.size(); ++i)
    m.emplace(kFirstKeyCode + static_cast<int>(i), std::string(1, kKeyChars[i]));
  return m;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

const std::map<int, std::string>& ScanCodeMap() {
  static const std::map<int, std::string> m = MakeScanCodeMap();
  return m;
}

Key DecodeReport(std::span<const std::uint8_t> report) {
  if (report.size() < 3 || report[2] == 0) return {};
  const int code = report[2];
  const auto it = ScanCodeMap().find(code);
  if (it == ScanCodeMap().end()) return {Key::Kind::kUnknown, 0, code};
  const char c = it->second[0];
  return {Key::Kind::kChar, report[0] == kLeftShift ? c : Lower(c), code};
}

Scanner::Scanner(std::shared_ptr<usb::Usb> usb, base::Timings timings, Clock now)
    : usb_(usb ? std::move(usb) : usb::NewLibusb()),
      timings_(timings),
      now_(now ? std::move(now) : Clock([] { return base::SteadyClock::now(); })) {
  log_.SetDefaultStyle();
  lastDataTime_ = now_();
}

Scanner::~Scanner() {
  tasks_.request_stop();
  std::unique_lock lock(runMu_);
  runDone_.wait(lock, [&] { return running_ == 0; });
  // tasks_ goes next and joins the end-of-code task and the callbacks still running.
}

void Scanner::Initialize(Callback callback, config::Pinout cfg, std::stop_token stop) {
  {
    std::lock_guard lock(runMu_);
    ++running_;
  }
  struct Done {
    Scanner* self;
    // Notifies under the lock: once it is released the destructor may go on and destroy the
    // condition variable.
    ~Done() {
      std::lock_guard lock(self->runMu_);
      --self->running_;
      self->runDone_.notify_all();
    }
  } done{this};

  // Linked to the scanner's own tasks, so that destroying the scanner ends this call too.
  base::LinkedStop run{stop, tasks_.get_token()};
  if (run.stop_requested()) return;

  // Before any task of the scanner exists, so that nothing logs while the file is set up.
  std::call_once(logFileOnce_, [&] {
    log_.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  });

  auto device =
      usb_->Open(static_cast<std::uint16_t>(cfg.QRVID), static_cast<std::uint16_t>(cfg.QRPID));
  if (!device) {
    log_.Error("could not open QR device");
    restart(callback);
    return;
  }
  if (base::Error err = (*device)->ClaimInterface(kInterface, kAltSetting)) {
    device->reset();
    log_.Error("could not claim interface QR device");
    restart(callback);
    return;
  }
  const auto ep = (*device)->OpenEndpoint(usb::Direction::kIn, cfg.QREndpoint);
  if (!ep) {
    device->reset();
    log_.Error("could not get input endpoint QR device ");
    restart(callback);
    return;
  }

  log_.Info("QR scanner initialized");
  tasks_.spawn([this, callback, token = run.get_token()] { endOfCodeLoop(token, callback); });

  const std::stop_token token = run.get_token();
  while (!token.stop_requested()) {
    auto report = (*device)->Read(*ep, kReportLength, kReadWake);
    if (!report) {
      log_.Error("QR disconnected!");
      log_.Error("error reading from USB: ", report.error().text());
      restart(callback);
      // An unplugged device fails every read at once; without a pause the loop would spin and
      // flood the operator with help requests.
      base::SleepFor(token, timings_.qrReadRetry);
      continue;
    }
    accept(DecodeReport(*report));
  }
  run.request_stop();  // ends the end-of-code task of this run
}

void Scanner::restart(const Callback& callback) {
  log_.Info("trying to restart!");
  callback(std::string(kRestart));
}

void Scanner::accept(const Key& key) {
  switch (key.kind) {
    case Key::Kind::kNone:
      return;
    case Key::Kind::kUnknown:
      log_.Warnf("key with scan code %d not found in the map\n", key.scanCode);
      return;
    case Key::Kind::kChar: {
      std::lock_guard lock(mu_);
      dataQr_ += key.ch;
      lastDataTime_ = now_();
      codePending_.notify_one();
      return;
    }
  }
}

void Scanner::endOfCodeLoop(std::stop_token stop, const Callback& callback) {
  for (;;) {
    {
      // Nothing that could make a code yet: sleep until a key comes rather than checking every
      // few milliseconds all day, which was most of an idle gate's CPU use.
      std::unique_lock lock(mu_);
      if (!codePending_.wait(lock, stop, [&] { return dataQr_.size() > 2; })) return;
    }
    if (!base::SleepFor(stop, timings_.qrCodeCheck)) return;
    std::string code;
    {
      std::lock_guard lock(mu_);
      if (dataQr_.size() > 2 && now_() - lastDataTime_ > timings_.qrCodeGap) code.swap(dataQr_);
    }
    if (code.empty()) continue;
    log_.Info("detected QR code: ", code);
    tasks_.spawn([callback, code = std::move(code)] { callback(code); });
  }
}

}  // namespace qr
