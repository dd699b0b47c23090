// A USB bus in memory behind the usb::Usb interface, for the printer and the QR scanner.
//
// Devices are plugged in by the test. Every call the code makes is recorded in order as a line
// ("open 0416:5011", "configuration 1", "claim 0.0", "write 01: 12 bytes", "release 0",
// "close 0416:5011"), OUT transfers are kept byte for byte, IN reports are queued by the test,
// and every step can be made to fail with a given error text.
//
// Thread-safety: everything may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/usb.h"

namespace testing_support {

struct UsbTransfer {
  std::uint8_t endpoint = 0;
  std::vector<std::uint8_t> data;
};

// The lock and the ordered action list that all devices of one bus share.
struct FakeUsbBus {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> actions;
};

// The side of one plugged-in device: its knobs and what it received.
class FakeUsbDevice {
 public:
  struct Interface {
    int number = 0;
    int alt = 0;
    std::vector<usb::Endpoint> endpoints;
  };
  struct Spec {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::vector<int> configurations{1};
    int activeConfiguration = 1;
    // A printer-like interface by default: bulk OUT 1 and interrupt IN 1.
    std::vector<Interface> interfaces{
        {0, 0, {{0x01, usb::TransferType::kBulk, 64}, {0x81, usb::TransferType::kInterrupt, 8}}}};
  };

  // Each step fails with `text` from now on; an empty text makes it succeed again.
  void FailOpen(std::string text);
  void FailConfiguration(std::string text);
  void FailClaim(std::string text);
  void FailWrite(std::string text);
  void FailRead(std::string text);

  // Queues one IN report; Read hands reports out in order.
  void PushReport(std::vector<std::uint8_t> report);

  // Runs at the start of every Write, outside the fake's lock (to hold a transfer in flight).
  void SetWriteHook(std::function<void()> hook);
  // Runs after every OUT transfer that succeeded, with the transfer, outside the fake's lock (the
  // simulator prints what the printer received).
  void SetTransferObserver(std::function<void(const UsbTransfer&)> observer);

  // Every OUT transfer that succeeded, in order.
  std::vector<UsbTransfer> Transfers() const;
  // Handles of this device open right now, and the most that were ever open at once.
  int openHandles() const;
  int peakOpenHandles() const;
  // Waits until `n` opens of this device were attempted in all; true when they were in time.
  bool WaitForOpenAttempts(int n, std::chrono::milliseconds limit) const;
  // Waits until every queued report has been read and a reader waits for the next one, that is
  // until the reader has handled all it got; true when that happened in time.
  bool WaitForIdleRead(std::chrono::milliseconds limit) const;

 private:
  friend class FakeUsb;
  friend class FakeUsbHandle;
  explicit FakeUsbDevice(Spec spec, std::shared_ptr<FakeUsbBus> bus);

  Spec spec_;
  std::shared_ptr<FakeUsbBus> bus_;  // shared lock and action list
  // Guarded by bus_->mu.
  std::string failOpen_, failConfiguration_, failClaim_, failWrite_, failRead_;
  std::deque<std::vector<std::uint8_t>> reports_;
  std::function<void()> writeHook_;
  std::function<void(const UsbTransfer&)> transferObserver_;
  std::vector<UsbTransfer> transfers_;
  int openAttempts_ = 0;
  int waitingReads_ = 0;  // Read calls waiting for a report
  int open_ = 0;
  int peakOpen_ = 0;
  bool plugged_ = true;
};

class FakeUsb final : public usb::Usb {
 public:
  FakeUsb();

  // Attaches a device; `Open` finds the first plugged device with the identifiers.
  std::shared_ptr<FakeUsbDevice> Plug(FakeUsbDevice::Spec spec);
  std::shared_ptr<FakeUsbDevice> Plug(std::uint16_t vid, std::uint16_t pid);
  // Detaches it: later opens do not find it; handles already open keep working.
  void Unplug(FakeUsbDevice& device);

  // Every call on the bus so far, in order.
  std::vector<std::string> Actions() const;
  void ClearActions();

  base::Result<std::unique_ptr<usb::Device>> Open(std::uint16_t vid, std::uint16_t pid) override;

 private:
  std::shared_ptr<FakeUsbBus> bus_;
  std::vector<std::shared_ptr<FakeUsbDevice>> devices_;  // guarded by bus_->mu
};

}  // namespace testing_support
