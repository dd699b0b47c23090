/*
 * Keeps a USB bus in memory. FakeUsb holds the plugged devices, and Open finds one by vendor and
 * product id and returns a FakeUsbHandle that shares ownership of it. All devices and handles use
 * the bus's one mutex and condition variable, so the action log is a single ordered list, and
 * waits such as WaitForOpenAttempts and WaitForIdleRead wake on any change. Handle calls log an
 * action, check the device's failure text, then act on its Spec. Hooks and observers are copied
 * under the lock and run without it.
 */
#include "support/fake_usb.h"

#include <algorithm>
#include <optional>
#include <span>

#include "base/gofmt.h"

namespace testing_support {

namespace {

std::string Id(std::uint16_t vid, std::uint16_t pid) {
  // For example vid 0x0416 and pid 0x5011 give "0416:5011".
  return base::Sprintf("%04x:%04x", vid, pid);
}

}  // namespace

// One open handle of a fake device.
class FakeUsbHandle final : public usb::Device {
 public:
  // The shared pointer keeps the device alive and usable through this handle even after Unplug.
  explicit FakeUsbHandle(std::shared_ptr<FakeUsbDevice> device) : device_(std::move(device)) {}

  ~FakeUsbHandle() override {
    FakeUsbBus& bus = *device_->bus_;
    {
      std::lock_guard lock(bus.mu);
      // "release" is logged only if this handle claimed an interface, and always before "close".
      if (claimed_) bus.actions.push_back(base::Sprintf("release %d", claimed_->number));
      bus.actions.push_back("close " + Id(device_->spec_.vid, device_->spec_.pid));
      --device_->open_;
    }
    bus.changed.notify_all();
  }

  base::Error SetConfiguration(int cfg) override {
    std::lock_guard lock(device_->bus_->mu);
    device_->bus_->actions.push_back(base::Sprintf("configuration %d", cfg));
    // The call is logged even when it fails; a set failure text wins over the configuration check.
    if (!device_->failConfiguration_.empty()) return base::Error(device_->failConfiguration_);
    const auto& all = device_->spec_.configurations;
    if (std::find(all.begin(), all.end(), cfg) == all.end())
      return base::Error("libusb: Entity not found [code -5]");
    // The change is stored in the device's Spec, so later handles see it too.
    device_->spec_.activeConfiguration = cfg;
    return {};
  }

  base::Error ClaimInterface(int intf, int alt) override {
    std::lock_guard lock(device_->bus_->mu);
    device_->bus_->actions.push_back(base::Sprintf("claim %d.%d", intf, alt));
    if (!device_->failClaim_.empty()) return base::Error(device_->failClaim_);
    // Each handle claims at most one interface; claimed_ is per handle, so two handles can each
    // claim the same one.
    if (claimed_) return base::Error("interface already claimed");
    for (const auto& candidate : device_->spec_.interfaces) {
      if (candidate.number == intf && candidate.alt == alt) {
        claimed_ = candidate;
        return {};
      }
    }
    return base::Error("libusb: Entity not found [code -5]");
  }

  base::Result<usb::Endpoint> OpenEndpoint(usb::Direction dir, int number) override {
    std::lock_guard lock(device_->bus_->mu);
    // Endpoints are searched only in the claimed interface, matching both direction and number.
    if (!claimed_) return base::Fail("no interface claimed");
    for (const auto& ep : claimed_->endpoints) {
      if (ep.direction() == dir && ep.number() == number) return ep;
    }
    return base::Fail(base::Sprintf("endpoint %d not found", number));
  }

  base::Error Write(const usb::Endpoint& ep, std::span<const std::uint8_t> data,
                    std::chrono::milliseconds) override {
    // The hook runs with no lock held, so it can block to keep a transfer in flight while other
    // threads use the bus.
    std::function<void()> hook;
    {
      std::lock_guard lock(device_->bus_->mu);
      hook = device_->writeHook_;
    }
    if (hook) hook();
    UsbTransfer transfer{ep.address, {data.begin(), data.end()}};
    std::function<void(const UsbTransfer&)> observer;
    {
      std::lock_guard lock(device_->bus_->mu);
      // Logged before the failure check, so a failed write shows in Actions but not in Transfers.
      device_->bus_->actions.push_back(
          base::Sprintf("write %02x: %d bytes", ep.address, data.size()));
      if (!device_->failWrite_.empty()) return base::Error(device_->failWrite_);
      device_->transfers_.push_back(transfer);
      observer = device_->transferObserver_;
    }
    if (observer) observer(transfer);
    return {};
  }

  base::Result<std::vector<std::uint8_t>> Read(const usb::Endpoint&, std::size_t maxLength,
                                               std::chrono::milliseconds timeout) override {
    FakeUsbBus& bus = *device_->bus_;
    std::unique_lock lock(bus.mu);
    // A set failure text wins over queued reports: the check below returns the error first.
    const auto ready = [&] { return !device_->reports_.empty() || !device_->failRead_.empty(); };
    // Counting and notifying the waiting reader lets WaitForIdleRead see a reader that is blocked.
    ++device_->waitingReads_;
    bus.changed.notify_all();
    bool got = true;
    // A zero timeout waits without limit.
    if (timeout.count() == 0) {
      bus.changed.wait(lock, ready);
    } else {
      got = bus.changed.wait_for(lock, timeout, ready);
    }
    --device_->waitingReads_;
    // A timeout is a success with an empty report, not an error.
    if (!got) return std::vector<std::uint8_t>{};
    if (!device_->failRead_.empty()) return base::Fail(device_->failRead_);
    std::vector<std::uint8_t> report = std::move(device_->reports_.front());
    device_->reports_.pop_front();
    // A longer report is cut to maxLength, and the rest is dropped.
    if (report.size() > maxLength) report.resize(maxLength);
    return report;
  }

 private:
  std::shared_ptr<FakeUsbDevice> device_;
  std::optional<FakeUsbDevice::Interface> claimed_;
};

FakeUsbDevice::FakeUsbDevice(Spec spec, std::shared_ptr<FakeUsbBus> bus)
    : spec_(std::move(spec)), bus_(std::move(bus)) {}

void FakeUsbDevice::FailOpen(std::string text) {
  std::lock_guard lock(bus_->mu);
  failOpen_ = std::move(text);
}
void FakeUsbDevice::FailConfiguration(std::string text) {
  std::lock_guard lock(bus_->mu);
  failConfiguration_ = std::move(text);
}
void FakeUsbDevice::FailClaim(std::string text) {
  std::lock_guard lock(bus_->mu);
  failClaim_ = std::move(text);
}
void FakeUsbDevice::FailWrite(std::string text) {
  std::lock_guard lock(bus_->mu);
  failWrite_ = std::move(text);
}
void FakeUsbDevice::FailRead(std::string text) {
  {
    std::lock_guard lock(bus_->mu);
    failRead_ = std::move(text);
  }
  // Wakes blocked reads so they return the new error.
  bus_->changed.notify_all();
}

void FakeUsbDevice::PushReport(std::vector<std::uint8_t> report) {
  {
    std::lock_guard lock(bus_->mu);
    reports_.push_back(std::move(report));
  }
  bus_->changed.notify_all();
}

void FakeUsbDevice::SetWriteHook(std::function<void()> hook) {
  std::lock_guard lock(bus_->mu);
  writeHook_ = std::move(hook);
}

void FakeUsbDevice::SetTransferObserver(std::function<void(const UsbTransfer&)> observer) {
  std::lock_guard lock(bus_->mu);
  transferObserver_ = std::move(observer);
}

std::vector<UsbTransfer> FakeUsbDevice::Transfers() const {
  std::lock_guard lock(bus_->mu);
  return transfers_;
}

int FakeUsbDevice::openHandles() const {
  std::lock_guard lock(bus_->mu);
  return open_;
}

int FakeUsbDevice::peakOpenHandles() const {
  std::lock_guard lock(bus_->mu);
  return peakOpen_;
}

bool FakeUsbDevice::WaitForOpenAttempts(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(bus_->mu);
  return bus_->changed.wait_for(lock, limit, [&] { return openAttempts_ >= n; });
}

bool FakeUsbDevice::WaitForIdleRead(std::chrono::milliseconds limit) const {
  std::unique_lock lock(bus_->mu);
  // True only when both hold at once: the queue is empty and at least one Read is waiting.
  return bus_->changed.wait_for(lock, limit, [&] { return reports_.empty() && waitingReads_ > 0; });
}

FakeUsb::FakeUsb() : bus_(std::make_shared<FakeUsbBus>()) {}

std::shared_ptr<FakeUsbDevice> FakeUsb::Plug(FakeUsbDevice::Spec spec) {
  // The constructor is private and FakeUsb is a friend, so the device is made with new rather than
  // make_shared.
  std::shared_ptr<FakeUsbDevice> device(new FakeUsbDevice(std::move(spec), bus_));
  std::lock_guard lock(bus_->mu);
  devices_.push_back(device);
  return device;
}

std::shared_ptr<FakeUsbDevice> FakeUsb::Plug(std::uint16_t vid, std::uint16_t pid) {
  FakeUsbDevice::Spec spec;
  spec.vid = vid;
  spec.pid = pid;
  return Plug(std::move(spec));
}

void FakeUsb::Unplug(FakeUsbDevice& device) {
  std::lock_guard lock(bus_->mu);
  // Only the flag changes; the device stays in devices_, and open handles keep working.
  device.plugged_ = false;
}

std::vector<std::string> FakeUsb::Actions() const {
  std::lock_guard lock(bus_->mu);
  return bus_->actions;
}

void FakeUsb::ClearActions() {
  std::lock_guard lock(bus_->mu);
  bus_->actions.clear();
}

base::Result<std::unique_ptr<usb::Device>> FakeUsb::Open(std::uint16_t vid, std::uint16_t pid) {
  std::shared_ptr<FakeUsbDevice> found;
  {
    std::lock_guard lock(bus_->mu);
    // The open is logged even when no device matches.
    bus_->actions.push_back("open " + Id(vid, pid));
    for (const auto& device : devices_) {
      // The first plugged match wins, so a device unplugged and plugged again with the same ids is
      // found through its new entry.
      if (device->plugged_ && device->spec_.vid == vid && device->spec_.pid == pid) {
        found = device;
        break;
      }
    }
    if (found) {
      // Failed opens count as attempts too; both paths notify so WaitForOpenAttempts sees them.
      ++found->openAttempts_;
      if (!found->failOpen_.empty()) {
        bus_->changed.notify_all();
        return base::Fail(found->failOpen_);
      }
      ++found->open_;
      found->peakOpen_ = std::max(found->peakOpen_, found->open_);
    }
  }
  bus_->changed.notify_all();
  // When no plugged device matches, no attempt is counted and the error uses usb::NotFoundText.
  if (!found) return base::Fail(usb::NotFoundText(vid, pid));
  return std::make_unique<FakeUsbHandle>(std::move(found));
}

}  // namespace testing_support
