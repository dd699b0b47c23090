/*
 * Tests qr::Scanner, which reads keyboard-style reports from a fake USB scanner on an interrupt IN
 * endpoint, turns them into characters with DecodeReport, and hands finished codes to a callback.
 * A code ends once more than the gap has passed on the scanner's clock with no new keys. With the
 * default gap, these tests find 300 ms too short and 301 ms enough. Tests move a FakeClock, wait
 * with WaitForIdleRead until every pushed report has been read, and then read the delivered codes
 * from Codes and the QR log lines. The fixture runs Initialize on its own task with a stop token,
 * and destroying the scanner ends that task.
 */
#include "qr/qr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "config/global.h"
#include "support/fake_usb.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing_support::FakeUsb;
using testing_support::FakeUsbDevice;

// IDs of the fake scanner. The fixture copies them into pinout so Initialize opens this device.
constexpr std::uint16_t kVid = 0x1eab;
constexpr std::uint16_t kPid = 0x1a03;
// Read error used to simulate a disconnect. It appears word for word in the log.
constexpr std::string_view kNoDevice =
    "libusb: No such device (it may have been disconnected) [code -4]";

// Time of the scanner's end-of-code decision, moved only by the test.
class FakeClock {
 public:
  // Returns the start time plus an offset that only Advance changes, so the real passage of time
  // never ends a code.
  base::SteadyClock::time_point now() const { return start_ + base::Millis(offsetMs_.load()); }
  void Advance(base::Millis d) { offsetMs_ += d.count(); }

 private:
  const base::SteadyClock::time_point start_ = base::SteadyClock::now();
  // Atomic because the test thread advances the clock while the scanner's task reads it.
  std::atomic<base::Millis::rep> offsetMs_{0};
};

// What the scanner handed to its callback, in order.
class Codes {
 public:
  // Notifies after releasing the lock, so waiting threads do not wake up only to block on mu_.
  void Add(std::string code) {
    {
      std::lock_guard lock(mu_);
      codes_.push_back(std::move(code));
    }
    changed_.notify_all();
  }
  // Returns false if fewer than n codes have arrived after `limit`, so a missing code fails the
  // test instead of hanging it.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return codes_.size() >= n; });
  }
  bool WaitForCode(const std::string& code, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(
        lock, limit, [&] { return std::find(codes_.begin(), codes_.end(), code) != codes_.end(); });
  }
  // Returns a copy, so callers can read it while the scanner keeps adding codes.
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return codes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> codes_;
};

// A scanner-like device: interface 0 with interrupt IN endpoint 1.
FakeUsbDevice::Spec ScannerSpec() {
  // 0x81 is IN endpoint 1 in USB endpoint addressing, which matches pinout.QREndpoint = 1.
  return {
      .vid = kVid, .pid = kPid, .interfaces = {{0, 0, {{0x81, usb::TransferType::kInterrupt, 8}}}}};
}

// The press and release reports a keyboard scanner sends for `text` (letters and digits).
std::vector<Bytes> Keystrokes(std::string_view text) {
  // Each character becomes a press report followed by an all-zero release report, with the key
  // code in byte 2. For example, 'c' gives 4 + 2 = 6 and 'T' gives 23 with modifier 0x02.
  // Characters other than letters and digits give key code 0.
  std::vector<Bytes> reports;
  for (const char c : text) {
    std::uint8_t modifier = 0;
    std::uint8_t code = 0;
    if (c >= 'a' && c <= 'z') code = static_cast<std::uint8_t>(4 + (c - 'a'));
    if (c >= 'A' && c <= 'Z') {
      code = static_cast<std::uint8_t>(4 + (c - 'A'));
      modifier = 0x02;
    }
    // '1' to '9' map to 30 to 38, and '0' maps to 39.
    if (c >= '1' && c <= '9') code = static_cast<std::uint8_t>(30 + (c - '1'));
    if (c == '0') code = 39;
    reports.push_back({modifier, 0, code, 0, 0, 0, 0, 0});
    reports.push_back(Bytes(8, 0));
  }
  return reports;
}

class QrTest : public ::testing::Test {
 protected:
  // Sets short check and retry intervals so the end-of-code check and the waits after a failed
  // read run often during tests. The gap keeps its default value.
  QrTest() {
    config::global::GlobalGateID = "G1";
    pinout.QRVID = kVid;
    pinout.QRPID = kPid;
    pinout.QREndpoint = 1;
    timings.qrCodeCheck = 1ms;
    timings.qrReadRetry = 1ms;
  }

  // Runs Initialize on a task of the test; the scanner's destruction ends it.
  void Start() {
    // The scanner takes its time from the fixture's FakeClock.
    scanner = std::make_unique<qr::Scanner>(usb, timings, [this] { return clock.now(); });
    runner.spawn([this](std::stop_token stop) {
      scanner->Initialize([this](std::string code) { codes.Add(std::move(code)); }, pinout, stop);
    });
    // Once the scanner is blocked reading, reports pushed afterwards are sure to be seen.
    ASSERT_TRUE(device->WaitForIdleRead(10s)) << "the scanner never read";
  }

  // Sends the reports and waits until the scanner has handled every one.
  void Send(const std::vector<Bytes>& reports) {
    for (const auto& r : reports)
      device->PushReport(r);
    // Waiting until every report has been read keeps a later clock.Advance from ending the code
    // before its last keys arrive.
    ASSERT_TRUE(device->WaitForIdleRead(10s));
  }
  void Type(std::string_view text) { Send(Keystrokes(text)); }

  // Gives the end-of-code check a few rounds; used only before asserting that nothing came.
  static void LetChecksRun() { std::this_thread::sleep_for(20ms); }

  std::vector<std::string> QrMessages() const { return logFile.Messages("QR"); }

  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  testing_support::LogFile logFile{"G1"};
  std::shared_ptr<FakeUsb> usb = std::make_shared<FakeUsb>();
  std::shared_ptr<FakeUsbDevice> device = usb->Plug(ScannerSpec());
  config::Pinout pinout;
  base::Timings timings;
  FakeClock clock;
  // Declared before runner, so codes and clock are still alive when runner joins the task whose
  // callbacks use them.
  Codes codes;
  base::TaskGroup runner;
  // Destroyed first: it stops its own Initialize, so the runner joins a finished task.
  std::unique_ptr<qr::Scanner> scanner;
};

// Only the first key code counts. Upper case needs modifier 0x02 exactly: right shift, both
// shifts, or left shift with another modifier all give lower case. Reports shorter than three
// bytes, or with a key code of 0, give kNone. Codes outside the map give kUnknown with their scan
// code.
TEST(DecodeReportTest, KeyCodesBecomeCharactersWithShiftOnlyForLeftShiftAlone) {
  struct Row {
    const char* name;
    Bytes report;
    qr::Key::Kind kind;
    char ch;
    int scanCode;
  };
  using K = qr::Key::Kind;
  const Row rows[] = {
      {"first letter", {0, 0, 4, 0, 0, 0, 0, 0}, K::kChar, 'a', 4},
      {"last letter", {0, 0, 29, 0, 0, 0, 0, 0}, K::kChar, 'z', 29},
      {"left shift alone", {0x02, 0, 5, 0, 0, 0, 0, 0}, K::kChar, 'B', 5},
      {"right shift", {0x20, 0, 5, 0, 0, 0, 0, 0}, K::kChar, 'b', 5},
      {"both shifts", {0x22, 0, 5, 0, 0, 0, 0, 0}, K::kChar, 'b', 5},
      {"left shift and ctrl", {0x03, 0, 5, 0, 0, 0, 0, 0}, K::kChar, 'b', 5},
      {"digit one", {0, 0, 30, 0, 0, 0, 0, 0}, K::kChar, '1', 30},
      {"digit nine", {0, 0, 38, 0, 0, 0, 0, 0}, K::kChar, '9', 38},
      {"digit zero with shift", {0x02, 0, 39, 0, 0, 0, 0, 0}, K::kChar, '0', 39},
      {"only the first key code", {0x02, 0, 6, 7, 8, 0, 0, 0}, K::kChar, 'C', 6},
      {"three bytes are enough", {0, 0, 30}, K::kChar, '1', 30},
      {"release", {0, 0, 0, 0, 0, 0, 0, 0}, K::kNone, 0, 0},
      {"first key empty, second pressed", {0, 0, 0, 4, 0, 0, 0, 0}, K::kNone, 0, 0},
      {"too short", {0, 0}, K::kNone, 0, 0},
      {"empty", {}, K::kNone, 0, 0},
      {"enter", {0, 0, 40, 0, 0, 0, 0, 0}, K::kUnknown, 0, 40},
      {"error roll-over", {0, 0, 1, 1, 1, 1, 1, 1}, K::kUnknown, 0, 1},
      {"below the letters", {0, 0, 3, 0, 0, 0, 0, 0}, K::kUnknown, 0, 3},
      {"highest code", {0, 0, 255, 0, 0, 0, 0, 0}, K::kUnknown, 0, 255},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const qr::Key key = qr::DecodeReport(row.report);
    EXPECT_EQ(key.kind, row.kind);
    EXPECT_EQ(key.ch, row.ch);
    EXPECT_EQ(key.scanCode, row.scanCode);
  }
  // 36 entries: letters 4 to 29 make 26, and digits 30 to 39 make 10.
  EXPECT_EQ(qr::ScanCodeMap().size(), 36u);
}

TEST_F(QrTest, ReportsThroughTheDeviceMakeOneCodeAndEnterOnlyWarns) {
  Start();
  // '1' has no release before the next press, and that press carries modifier 0x20, which still
  // gives 'c'. Enter (40) only logs a warning and is not added to the code.
  Send({{0x00, 0, 4, 0, 0, 0, 0, 0},
        Bytes(8, 0),
        {0x02, 0, 5, 0, 0, 0, 0, 0},
        Bytes(8, 0),
        {0x00, 0, 30, 0, 0, 0, 0, 0},
        {0x20, 0, 6, 0, 0, 0, 0, 0},
        Bytes(8, 0),
        {0x00, 0, 40, 0, 0, 0, 0, 0},
        Bytes(8, 0)});
  clock.Advance(301ms);
  ASSERT_TRUE(codes.WaitFor(1));
  // After the checks run again, still only one code is present, so a finished code is not
  // delivered twice.
  LetChecksRun();
  EXPECT_EQ(codes.Get(), std::vector<std::string>{"aB1c"});

  EXPECT_EQ(QrMessages(), (std::vector<std::string>{
                              "QR scanner initialized",
                              "key with scan code 40 not found in the map",
                              "detected QR code: aB1c",
                          }));
  EXPECT_TRUE(logFile.Contains("[WARN ] [QR     ]: key with scan code 40 not found in the map"));
  // The scanner opens and claims interface 0 but sets no configuration.
  EXPECT_EQ(usb->Actions(), (std::vector<std::string>{"open 1eab:1a03", "claim 0.0"}));
}

TEST_F(QrTest, ACodeEndsOnlyWhenMoreThanTheGapPassedWithoutKeys) {
  Start();
  Type("T1CKET");
  // Exactly the gap does not end the code; one more millisecond does.
  clock.Advance(300ms);
  LetChecksRun();
  EXPECT_TRUE(codes.Get().empty()) << "exactly the gap is not yet the end";
  clock.Advance(1ms);
  ASSERT_TRUE(codes.WaitFor(1));
  EXPECT_EQ(codes.Get(), std::vector<std::string>{"T1CKET"});
}

TEST_F(QrTest, ScansAreJoinedOrSplitByTheGapBetweenThem) {
  struct Scan {
    std::string text;
    base::Millis after;       // time that passes after the scan
    std::size_t deliveredBy;  // codes delivered once that time has passed
  };
  struct Row {
    const char* name;
    std::vector<Scan> scans;
    std::vector<std::string> want;
  };
  // A code with fewer than three characters is kept rather than dropped, so "ab" joins the next
  // scan. Separately, "a" and "b" add up to only two characters and are never delivered.
  const Row rows[] = {
      {"two scans closer than the gap are one code",
       {{"ABC", 200ms, 0}, {"def", 301ms, 1}},
       {"ABCdef"}},
      {"a two-character code waits for the next scan",
       {{"ab", 1000ms, 0}, {"cdef", 301ms, 1}},
       {"abcdef"}},
      {"scans further apart than the gap are two codes",
       {{"abc", 301ms, 1}, {"123", 301ms, 2}},
       {"abc", "123"}},
      {"one or two characters alone are never delivered", {{"a", 1000ms, 0}, {"b", 1000ms, 0}}, {}},
      {"three characters are", {{"xyz", 301ms, 1}}, {"xyz"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Codes got;
    FakeClock rowClock;
    auto bus = std::make_shared<FakeUsb>();
    auto rowDevice = bus->Plug(ScannerSpec());
    // Every row has its own bus, clock and scanner, so no leftover state carries over between
    // rows.
    qr::Scanner rowScanner(bus, timings, [&] { return rowClock.now(); });
    // Declared after rowScanner, so the jthread stops and joins before the scanner and the Codes
    // it uses are destroyed.
    std::jthread run([&](std::stop_token stop) {
      rowScanner.Initialize([&](std::string code) { got.Add(std::move(code)); }, pinout, stop);
    });
    ASSERT_TRUE(rowDevice->WaitForIdleRead(10s));
    for (const auto& scan : row.scans) {
      for (const auto& r : Keystrokes(scan.text))
        rowDevice->PushReport(r);
      ASSERT_TRUE(rowDevice->WaitForIdleRead(10s));
      rowClock.Advance(scan.after);
      // Waits only when a code is due; rows that expect nothing are checked after LetChecksRun.
      if (scan.deliveredBy > 0) {
        ASSERT_TRUE(got.WaitFor(scan.deliveredBy));
      }
    }
    LetChecksRun();
    EXPECT_EQ(got.Get(), row.want);
  }
}

TEST_F(QrTest, TheRealClockEndsACodeAfterAShrunkGap) {
  // Without a clock argument the scanner uses real time. A 20 ms gap lets the code end soon after
  // typing.
  timings.qrCodeGap = 20ms;
  qr::Scanner real(usb, timings);
  std::jthread run([&](std::stop_token stop) {
    real.Initialize([&](std::string code) { codes.Add(std::move(code)); }, pinout, stop);
  });
  ASSERT_TRUE(device->WaitForIdleRead(10s));
  Type("Tiket42");
  ASSERT_TRUE(codes.WaitFor(1));
  EXPECT_EQ(codes.Get(), std::vector<std::string>{"Tiket42"});
}

TEST_F(QrTest, ASlowCallbackDoesNotHoldUpTheNextCode) {
  // Shared with the callback: the scanner's tasks may still touch it after the test body.
  auto release = std::make_shared<std::latch>(1);
  scanner = std::make_unique<qr::Scanner>(usb, timings, [this] { return clock.now(); });
  runner.spawn([this, release](std::stop_token stop) {
    scanner->Initialize(
        [this, release](std::string code) {
          codes.Add(code);
          // The callback for "first" blocks, but "second" must still arrive. So delivering a code
          // does not wait for the previous callback to return.
          if (code == "first") release->wait();
        },
        pinout, stop);
  });
  ASSERT_TRUE(device->WaitForIdleRead(10s));
  Type("first");
  clock.Advance(301ms);
  ASSERT_TRUE(codes.WaitFor(1));
  Type("second");
  clock.Advance(301ms);
  // EXPECT rather than ASSERT, so count_down below always runs and releases the blocked callback.
  EXPECT_TRUE(codes.WaitFor(2)) << "the second code waited for the first callback";
  release->count_down();
  EXPECT_EQ(codes.Get(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(QrTest, AFailedReadSignalsRestartOnceAndWaitsBeforeReadingAgain) {
  // If destroying the scanner did not interrupt this wait, the test would hang.
  timings.qrReadRetry = std::chrono::hours(1);  // the scanner's destruction must cut it short
  Start();
  device->FailRead(std::string(kNoDevice));
  ASSERT_TRUE(codes.WaitFor(1));
  LetChecksRun();
  // A single failed read sends exactly one "restart". It then logs the disconnect, the libusb text
  // and the restart note, in that order.
  EXPECT_EQ(codes.Get(), std::vector<std::string>{"restart"}) << "one signal per failed read";
  EXPECT_EQ(QrMessages(), (std::vector<std::string>{
                              "QR scanner initialized",
                              "QR disconnected!",
                              "error reading from USB: " + std::string(kNoDevice),
                              "trying to restart!",
                          }));
  EXPECT_TRUE(logFile.Contains("[ERROR] [QR     ]: QR disconnected!"));
}

TEST_F(QrTest, ReadingGoesOnOnTheSameEndpointAfterAFailure) {
  Start();
  device->FailRead(std::string(kNoDevice));
  // The failure repeats on every read, and each failed read sends another "restart".
  ASSERT_TRUE(codes.WaitFor(2)) << "every failed read signals again";
  // After FailRead is called with an empty message, reads succeed again, as the typed "abc" below
  // shows.
  device->FailRead("");
  Type("abc");
  clock.Advance(301ms);
  ASSERT_TRUE(codes.WaitForCode("abc"));
  const auto got = codes.Get();
  EXPECT_EQ(got.back(), "abc");
  for (std::size_t i = 0; i + 1 < got.size(); ++i)
    EXPECT_EQ(got[i], "restart");
  // After a failure, reading resumes on the already claimed interface without opening or claiming
  // it again.
  EXPECT_EQ(usb->Actions(), (std::vector<std::string>{"open 1eab:1a03", "claim 0.0"}))
      << "the device is not opened again";
}

TEST_F(QrTest, AScannerThatCannotBeSetUpSignalsRestartOnceAndReturns) {
  struct Row {
    const char* name;
    std::function<void(FakeUsb&, FakeUsbDevice&, config::Pinout&)> breakIt;
    std::string error;
  };
  const Row rows[] = {
      {"device missing", [](FakeUsb& bus, FakeUsbDevice& d, config::Pinout&) { bus.Unplug(d); },
       "could not open QR device"},
      {"device does not open",
       [](FakeUsb&, FakeUsbDevice& d, config::Pinout&) {
         // Open fails even though the device is present, and this gives the same message as a
         // missing device.
         d.FailOpen("libusb: Access denied (insufficient permissions) [code -3]");
       },
       "could not open QR device"},
      {"interface busy",
       [](FakeUsb&, FakeUsbDevice& d, config::Pinout&) {
         d.FailClaim("libusb: Resource busy [code -6]");
       },
       "could not claim interface QR device"},
      {"no such IN endpoint", [](FakeUsb&, FakeUsbDevice&, config::Pinout& p) { p.QREndpoint = 2; },
       "could not get input endpoint QR device "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempDir rowDir;
    testing_support::LogFile rowLog{"G1"};
    auto bus = std::make_shared<FakeUsb>();
    auto d = bus->Plug(ScannerSpec());
    // A copy, so the endpoint change in the last row does not affect the fixture's pinout.
    config::Pinout p = pinout;
    row.breakIt(*bus, *d, p);
    Codes got;
    qr::Scanner s(bus, timings);
    // Returns on its own: nothing else would end it.
    s.Initialize([&](std::string code) { got.Add(std::move(code)); }, p);
    EXPECT_EQ(got.Get(), std::vector<std::string>{"restart"});
    EXPECT_EQ(rowLog.Messages("QR"), (std::vector<std::string>{row.error, "trying to restart!"}));
    EXPECT_TRUE(rowLog.Contains("[ERROR] [QR     ]: " + row.error));
    // After a setup failure nothing stays open, whichever step failed.
    EXPECT_EQ(d->openHandles(), 0) << "everything opened is released";
  }
}

}  // namespace
