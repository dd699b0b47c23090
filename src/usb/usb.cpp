/*
 * Builds the not-found error text that every Usb backend's Open returns for an absent device.
 */
#include "usb/usb.h"

#include "base/gofmt.h"

namespace usb {

std::string NotFoundText(std::uint16_t vid, std::uint16_t pid) {
  return base::Sprintf("device %04x:%04x not found", vid, pid);
}

}  // namespace usb
