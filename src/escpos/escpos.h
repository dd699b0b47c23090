// ESC/POS printouts for the USB receipt printer.
//
// A Writer composes one printout as a byte buffer of ESC/POS commands and code page 437 text;
// nothing reaches the printer until Done, which sends the whole buffer in one USB transfer. The
// printer is opened for that transfer and released right after it, so nothing stays open between
// printouts. A Writer is made per printout and used by one task; two printouts to the same
// printer must not overlap, which the caller ensures (the printer package holds a mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "usb/usb.h"

namespace escpos {

// Upper bound of the one transfer of a printout. A printer that stops taking data (out of paper,
// jammed) must not keep the printout, and the printer mutex behind it, forever; a ticket is a few
// hundred bytes, which a working printer takes in milliseconds.
inline constexpr std::chrono::milliseconds kTransferLimit{5000};

class Writer {
 public:
  // NewWriter: an empty printout for the printer `vid`:`pid`, sent through configuration
  // `cfgNum`, interface `intfNum` with alternate setting `intfAlt`, over `usb`.
  Writer(std::shared_ptr<usb::Usb> usb, std::uint16_t vid, std::uint16_t pid, int cfgNum,
         int intfNum, int intfAlt);

  // ESC { n: upside-down printing on or off.
  void SetUpsideDown(bool active);
  // ESC E n: bold on or off.
  void SetBold(bool active);
  // ESC a n for "left", "center" and "right"; any other text (letter case counts) adds nothing.
  void SetAlign(std::string_view align);
  // GS L: left margin of `inch` inches, in units of 1/180 inch (truncated).
  void SetLeftMargin(double inch);
  // GS W: printing area width of `inch` inches, in units of 1/180 inch (truncated).
  void SetAreaWidth(double inch);
  // ESC t n: character code table.
  void SetCharCode(std::uint8_t code);

  // `text` (UTF-8) in code page 437. A character that code page 437 lacks fails the whole text:
  // the converter's error is returned and nothing is added.
  base::Error Text(std::string_view text);
  // LF.
  void NewLine();
  // Text, then LF; nothing at all when Text fails.
  base::Error Textln(std::string_view text);
  // The formatted text (base::Sprintf), through Text.
  template <class... Args>
  base::Error Textf(std::string_view format, const Args&... args) {
    return Text(base::Sprintf(format, args...));
  }

  // GS ( k: a QR code of `content` (its bytes as they are, no code page conversion), model 2,
  // module size `size`, error correction level H.
  void Qr(std::string_view content, std::uint8_t size);
  // ESC d n: print the buffer and feed `feed` lines.
  void Print(std::uint8_t feed);
  // ESC m: partial cut.
  void Cut();

  // Sends what was composed and not yet sent, and empties the buffer whatever the outcome.
  base::Error Done();
  // Sends `data` to the printer in one transfer: open the device, select the configuration,
  // claim the interface, write to OUT endpoint 1, release all of it.
  base::Error WriteRaw(std::span<const std::uint8_t> data);

  const std::vector<std::uint8_t>& buffer() const { return buffer_; }
  bool upsideDown() const { return upsideDown_; }

 private:
  void append(std::initializer_list<std::uint8_t> bytes);

  std::vector<std::uint8_t> buffer_;
  std::uint16_t vid_;
  std::uint16_t pid_;
  int cfgNum_;
  int intfNum_;
  int intfAlt_;
  bool upsideDown_ = false;
  std::shared_ptr<usb::Usb> usb_;
};

inline Writer NewWriter(std::uint16_t vid, std::uint16_t pid, int cfgNum, int intfNum, int intfAlt,
                        std::shared_ptr<usb::Usb> usb) {
  return Writer(std::move(usb), vid, pid, cfgNum, intfNum, intfAlt);
}

// `text` converted from UTF-8 to code page 437, or the converter's error.
base::Result<std::vector<std::uint8_t>> EncodeCP437(std::string_view text);

}  // namespace escpos
