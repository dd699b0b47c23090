// The libusb-1.0 backend of the USB interface.
#include <libusb.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/gofmt.h"
#include "usb/usb.h"

namespace usb {
namespace {

// The numeric code travels with libusb's text, so that two codes with the same text can still be
// told apart in a log line.
base::Error LibusbError(int code) {
  return base::Error(base::Sprintf("libusb: %s [code %d]", libusb_strerror(code), code));
}

// Negative counts clamp to 0, which the device interface treats as waiting without limit. Counts
// above UINT_MAX clamp to UINT_MAX. For example, -5 ms becomes 0, and 1500 ms stays 1500.
unsigned int TimeoutMillis(std::chrono::milliseconds timeout) {
  return static_cast<unsigned int>(
      std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, UINT_MAX));
}

// These deleters let unique_ptr free each libusb object on every return path. For example, a
// failure in Open after libusb_init still ends the context.
struct ContextDeleter {
  void operator()(libusb_context* ctx) const { libusb_exit(ctx); }
};
using ContextPtr = std::unique_ptr<libusb_context, ContextDeleter>;

struct HandleDeleter {
  void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using HandlePtr = std::unique_ptr<libusb_device_handle, HandleDeleter>;

struct ConfigDeleter {
  void operator()(libusb_config_descriptor* desc) const { libusb_free_config_descriptor(desc); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

// The device owns one context and one handle. claimed_ and alt_ stay -1 until ClaimInterface has
// fully succeeded, and OpenEndpoint refuses to run while either is still -1.
class LibusbDevice final : public Device {
 public:
  LibusbDevice(ContextPtr ctx, HandlePtr handle, bool autoDetach)
      : ctx_(std::move(ctx)), handle_(std::move(handle)), autoDetach_(autoDetach) {}

  // Reverse order of acquisition: interface, device, context.
  ~LibusbDevice() override {
    // The interface is released while the handle is still open. The explicit resets then close the
    // handle before its context exits, whatever the order in which the members are declared.
    if (claimed_ >= 0) libusb_release_interface(handle_.get(), claimed_);
    handle_.reset();
    ctx_.reset();
  }

  base::Error SetConfiguration(int cfg) override {
    int active = 0;
    // When the active configuration cannot be read, the request is sent anyway. For example, with
    // 1 active and cfg 1, nothing is sent; with 1 active and cfg 2, SET_CONFIGURATION goes out.
    if (libusb_get_configuration(handle_.get(), &active) == 0 && active == cfg) return {};
    const int rc = libusb_set_configuration(handle_.get(), cfg);
    if (rc != 0) return LibusbError(rc);
    return {};
  }

  base::Error ClaimInterface(int intf, int alt) override {
    // Only one interface per device is held at a time.
    if (claimed_ >= 0)
      return base::Error(base::Sprintf("interface %d is already claimed", claimed_));
    if (autoDetach_) {
      const int rc = libusb_set_auto_detach_kernel_driver(handle_.get(), 1);
      if (rc != 0) return LibusbError(rc);
    }
    int rc = libusb_claim_interface(handle_.get(), intf);
    if (rc != 0) return LibusbError(rc);
    // claimed_ is recorded as soon as the claim succeeds, so the destructor releases the interface
    // even when a later check fails. In that case alt_ stays -1, so OpenEndpoint still refuses.
    claimed_ = intf;

    auto config = activeConfig();
    if (!config) return config.error();
    // The alternate setting `alt` is looked up in the descriptor first, so that a bad value fails
    // here with a clear message rather than in the library.
    const libusb_interface* found = findInterface(**config, intf);
    if (found == nullptr) return base::Error(base::Sprintf("interface %d not found", intf));
    bool haveAlt = false;
    for (int i = 0; i < found->num_altsetting; ++i)
      haveAlt = haveAlt || found->altsetting[i].bAlternateSetting == alt;
    if (!haveAlt)
      return base::Error(base::Sprintf("interface %d has no alternate setting %d", intf, alt));
    // An interface with a single setting is in it already; some devices stall a SET_INTERFACE
    // they have no use for.
    if (found->num_altsetting > 1) {
      rc = libusb_set_interface_alt_setting(handle_.get(), intf, alt);
      if (rc != 0) return LibusbError(rc);
    }
    // alt_ is set only after every step has passed. It selects which setting's endpoints
    // OpenEndpoint searches.
    alt_ = alt;
    return {};
  }

  base::Result<Endpoint> OpenEndpoint(Direction dir, int number) override {
    const char* dirName = dir == Direction::kIn ? "IN" : "OUT";
    if (claimed_ < 0 || alt_ < 0)
      return base::Fail(base::Sprintf("%s endpoint %d: no interface claimed", dirName, number));
    auto config = activeConfig();
    if (!config) return std::unexpected(config.error());
    // The number is masked to four bits and gets 0x80 for IN. For example, IN 1 gives 0x81, OUT 2
    // gives 0x02, and IN 17 gives 0x81.
    const std::uint8_t address =
        static_cast<std::uint8_t>((number & 0x0f) | (dir == Direction::kIn ? 0x80 : 0x00));
    if (const libusb_interface* intf = findInterface(**config, claimed_)) {
      for (int i = 0; i < intf->num_altsetting; ++i) {
        const libusb_interface_descriptor& setting = intf->altsetting[i];
        if (setting.bAlternateSetting != alt_) continue;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = setting.endpoint[e];
          if (ep.bEndpointAddress != address) continue;
          Endpoint out;
          out.address = address;
          out.maxPacketSize = ep.wMaxPacketSize;
          // The transfer type is the low two bits of bmAttributes. Three of its values are named,
          // so the default covers the one value left, interrupt.
          switch (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) {
            case LIBUSB_ENDPOINT_TRANSFER_TYPE_CONTROL:
              out.type = TransferType::kControl;
              break;
            case LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS:
              out.type = TransferType::kIsochronous;
              break;
            case LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK:
              out.type = TransferType::kBulk;
              break;
            default:
              out.type = TransferType::kInterrupt;
              break;
          }
          return out;
        }
      }
    }
    return base::Fail(base::Sprintf("%s endpoint %d not found on interface %d alternate setting %d",
                                    dirName, number, claimed_, alt_));
  }

  base::Error Write(const Endpoint& ep, std::span<const std::uint8_t> data,
                    std::chrono::milliseconds timeout) override {
    if (ep.direction() != Direction::kOut)
      return base::Error(base::Sprintf("endpoint 0x%02x is not an OUT endpoint", ep.address));
    // libusb takes the length as an int, so a larger span cannot be described in one call.
    if (data.size() > static_cast<std::size_t>(INT_MAX))
      return base::Error(base::Sprintf("%d bytes are too many for one transfer", data.size()));
    const int length = static_cast<int>(data.size());
    int sent = 0;
    // libusb takes a mutable buffer for both directions; an OUT transfer only reads it.
    auto* buffer = const_cast<unsigned char*>(data.data());
    auto transfer = transferFunction(ep);
    if (!transfer) return transfer.error();
    const int rc =
        (*transfer)(handle_.get(), ep.address, buffer, length, &sent, TimeoutMillis(timeout));
    if (rc != 0) return LibusbError(rc);
    // A transfer that returned 0 can still have sent fewer bytes than asked; that counts as a
    // failure as well.
    if (sent != length)
      return base::Error(base::Sprintf("short write: %d of %d bytes sent", sent, length));
    return {};
  }

  base::Result<std::vector<std::uint8_t>> Read(const Endpoint& ep, std::size_t maxLength,
                                               std::chrono::milliseconds timeout) override {
    if (ep.direction() != Direction::kIn)
      return base::Fail(base::Sprintf("endpoint 0x%02x is not an IN endpoint", ep.address));
    auto transfer = transferFunction(ep);
    if (!transfer) return std::unexpected(transfer.error());
    // The buffer is capped at INT_MAX because libusb takes an int length. A maxLength of 0 gives
    // an empty buffer.
    std::vector<std::uint8_t> report(std::min<std::size_t>(maxLength, INT_MAX));
    int received = 0;
    const int rc = (*transfer)(handle_.get(), ep.address, report.data(),
                               static_cast<int>(report.size()), &received, TimeoutMillis(timeout));
    // A timeout is not an error. Any bytes that arrived before it are kept, and none gives an
    // empty report.
    if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) return std::unexpected(LibusbError(rc));
    // Clamping at 0 keeps a negative count from turning into a huge size_t.
    report.resize(static_cast<std::size_t>(std::max(received, 0)));
    return report;
  }

 private:
  using TransferFn = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*,
                             unsigned int);

  // Control and isochronous endpoints have no call with this signature, so they are refused before
  // any transfer starts.
  static base::Result<TransferFn> transferFunction(const Endpoint& ep) {
    switch (ep.type) {
      case TransferType::kBulk:
        return &libusb_bulk_transfer;
      case TransferType::kInterrupt:
        return &libusb_interrupt_transfer;
      default:
        return base::Fail(base::Sprintf(
            "endpoint 0x%02x: only bulk and interrupt transfers are supported", ep.address));
    }
  }

  // A fresh descriptor is fetched on each call and freed by ConfigPtr when the caller's result
  // goes out of scope.
  base::Result<ConfigPtr> activeConfig() {
    libusb_config_descriptor* desc = nullptr;
    const int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_.get()), &desc);
    if (rc != 0) return std::unexpected(LibusbError(rc));
    return ConfigPtr(desc);
  }

  // An entry is matched by its first setting's interface number. Entries with no settings are
  // skipped, and nullptr means that no interface matched.
  static const libusb_interface* findInterface(const libusb_config_descriptor& config, int intf) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
      const libusb_interface& candidate = config.interface[i];
      if (candidate.num_altsetting > 0 && candidate.altsetting[0].bInterfaceNumber == intf)
        return &candidate;
    }
    return nullptr;
  }

  ContextPtr ctx_;
  HandlePtr handle_;
  bool autoDetach_;
  int claimed_ = -1;
  int alt_ = -1;
};

class Libusb final : public Usb {
 public:
  explicit Libusb(LibusbOptions options) : options_(options) {}

  // Each call makes a context of its own, so nothing stays open between two calls.
  base::Result<std::unique_ptr<Device>> Open(std::uint16_t vid, std::uint16_t pid) override {
    libusb_context* raw = nullptr;
    int rc = libusb_init(&raw);
    if (rc != 0) return std::unexpected(LibusbError(rc));
    ContextPtr ctx(raw);

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx.get(), &list);
    if (count < 0) return std::unexpected(LibusbError(static_cast<int>(count)));
    libusb_device_handle* handle = nullptr;
    bool found = false;
    rc = 0;
    // The loop stops at the first device whose identifiers match, even when opening it fails.
    // Later matches are not tried, and devices whose descriptor cannot be read are skipped.
    for (ssize_t i = 0; i < count && !found; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
      if (desc.idVendor != vid || desc.idProduct != pid) continue;
      found = true;
      rc = libusb_open(list[i], &handle);
    }
    // The list and its device references are dropped before returning; an opened handle keeps its
    // own reference to its device.
    libusb_free_device_list(list, 1);
    if (!found) return base::Fail(NotFoundText(vid, pid));
    // On this path the handle is null, and ctx's destructor ends the context.
    if (rc != 0) return std::unexpected(LibusbError(rc));
    return std::make_unique<LibusbDevice>(std::move(ctx), HandlePtr(handle),
                                          options_.autoDetachKernelDriver);
  }

 private:
  LibusbOptions options_;
};

}  // namespace

// The object is shared because the interface allows one Usb to be used from several tasks at once.
std::shared_ptr<Usb> NewLibusb(LibusbOptions options) {
  return std::make_shared<Libusb>(options);
}

}  // namespace usb
