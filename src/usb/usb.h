// USB access of the printer and the QR scanner.
//
// A small interface with libusb behind it, so that tests and the simulator can put a fake device
// in its place. One `Open` makes a context of its own and opens one device in it; the returned
// `Device` owns both and releases, when destroyed, everything it took in reverse order: the
// claimed interface, the device handle, the context. Nothing stays open between two uses, so a
// device that is unplugged and plugged again is simply found again by the next `Open`.
//
// The usual order of a user: Open, SetConfiguration (the printer; the scanner keeps the active
// one), ClaimInterface, OpenEndpoint, then Write or Read as often as needed.
//
// Thread-safety: a `Usb` may be used from any task at the same time; one `Device` belongs to one
// task. Two users of the same physical device must serialise themselves (the printer holds its
// own mutex around every printout).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace usb {

enum class Direction { kOut, kIn };
enum class TransferType { kControl, kIsochronous, kBulk, kInterrupt };

struct Endpoint {
  std::uint8_t address = 0;  // endpoint number, with 0x80 set for IN
  TransferType type = TransferType::kBulk;
  int maxPacketSize = 0;

  int number() const { return address & 0x0f; }
  Direction direction() const { return (address & 0x80) ? Direction::kIn : Direction::kOut; }
};

// "device 0416:5011 not found": no attached device has these identifiers.
std::string NotFoundText(std::uint16_t vid, std::uint16_t pid);

// One opened device. Destroying it releases the interface, the device and the context.
class Device {
 public:
  virtual ~Device() = default;

  // Selects configuration `cfg`. Nothing is sent when it already is the active one: a repeated
  // SET_CONFIGURATION resets the device, and the kernel refuses it while a driver holds one of
  // its interfaces.
  virtual base::Error SetConfiguration(int cfg) = 0;

  // Claims interface `intf` of the active configuration and selects its alternate setting `alt`.
  // With kernel-driver auto-detach on (the default of the libusb backend) a kernel driver that
  // holds the interface is detached first and attached again when the interface is released.
  virtual base::Error ClaimInterface(int intf, int alt) = 0;

  // Endpoint `number` of the claimed interface in direction `dir`; an error when it has none.
  virtual base::Result<Endpoint> OpenEndpoint(Direction dir, int number) = 0;

  // Sends all of `data` to OUT endpoint `ep` in one transfer (bulk or interrupt, as the endpoint
  // is). A transfer that has not ended within `timeout` fails; so does one that sent less than
  // all of `data`. A zero `timeout` waits without limit.
  virtual base::Error Write(const Endpoint& ep, std::span<const std::uint8_t> data,
                            std::chrono::milliseconds timeout) = 0;

  // Reads one report of at most `maxLength` bytes from IN endpoint `ep`. When nothing arrives
  // within `timeout` the result is an empty report, not an error, so that a reader can wake up
  // regularly to look at its stop token. A zero `timeout` waits without limit.
  virtual base::Result<std::vector<std::uint8_t>> Read(const Endpoint& ep, std::size_t maxLength,
                                                       std::chrono::milliseconds timeout) = 0;
};

class Usb {
 public:
  virtual ~Usb() = default;

  // Opens the first attached device whose vendor and product identifiers are `vid` and `pid`.
  // Fails with NotFoundText when there is none, and with the USB library's error when the
  // device cannot be opened.
  virtual base::Result<std::unique_ptr<Device>> Open(std::uint16_t vid, std::uint16_t pid) = 0;
};

struct LibusbOptions {
  // Let libusb detach a kernel driver from an interface being claimed. Turned off where the
  // kernel's detach request cannot work, as under a USB emulator.
  bool autoDetachKernelDriver = true;
};

// The real USB access, through libusb-1.0.
std::shared_ptr<Usb> NewLibusb(LibusbOptions options = {});

}  // namespace usb
