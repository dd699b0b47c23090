/*
 * Builds ESC/POS printouts for a USB printer. The Writer's setters, Text, Qr, Print and Cut append
 * command bytes and code page 437 text to one buffer. Done then hands the whole buffer to
 * WriteRaw, which opens the printer, selects its configuration, claims the interface and writes to
 * OUT endpoint 1 in a single transfer bounded by kTransferLimit. Inch lengths become two
 * little-endian bytes of 1/180 inch through Units. Text goes through EncodeCP437, which fails the
 * whole string instead of appending part of it.
 */
#include "escpos/escpos.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace escpos {
namespace {

// A length in inches in the printer's 1/180 inch units, truncated, as the two bytes nL nH.
std::pair<std::uint8_t, std::uint8_t> Units(double inch) {
  // Clamping to 0..65535 keeps the cast below in range. For example, 1.5 inch gives trunc(270.0) =
  // 270 = 0x010E, so nL is 0x0E and nH is 0x01; a negative length becomes 0.
  const double units = std::clamp(std::trunc(inch * 180.0), 0.0, 65535.0);
  const auto n = static_cast<std::uint16_t>(units);
  return {static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8)};
}

// Closes the converter on every return from EncodeCP437, the failure returns as well as the
// successful one.
struct IconvCloser {
  iconv_t cd;
  ~IconvCloser() { iconv_close(cd); }
};

}  // namespace

base::Result<std::vector<std::uint8_t>> EncodeCP437(std::string_view text) {
  const iconv_t cd = iconv_open("CP437", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1))
    return base::Fail("cp437: no converter from UTF-8: " + base::ErrnoText(errno));
  const IconvCloser closer{cd};

  // Every character takes at least one byte of UTF-8 and exactly one of code page 437.
  std::vector<std::uint8_t> out(text.size());
  // iconv takes non-const pointers; it only advances `in` and `inLeft` as it consumes the input.
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* to = reinterpret_cast<char*>(out.data());
  std::size_t toLeft = out.size();
  if (iconv(cd, &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1)) {
    const int err = errno;
    // EINVAL: the text ends inside a UTF-8 sequence; strerror's "invalid argument" hides that.
    const std::string why = err == EINVAL ? "incomplete UTF-8 sequence" : base::ErrnoText(err);
    // After a failure `inLeft` counts the unconverted bytes, so the difference is the offset of
    // the first byte that failed: a 5-byte text stopping with 2 bytes left reports byte 3.
    return base::Fail(base::Sprintf("cp437: %s at byte %d", why, text.size() - inLeft));
  }
  // Drops the unused tail: a 4-byte text of two 2-byte UTF-8 characters fills 2 bytes and leaves
  // toLeft at 2, so the result has 2 bytes.
  out.resize(out.size() - toLeft);
  return out;
}

Writer::Writer(std::shared_ptr<usb::Usb> usb, std::uint16_t vid, std::uint16_t pid, int cfgNum,
               int intfNum, int intfAlt)
    : vid_(vid),
      pid_(pid),
      cfgNum_(cfgNum),
      intfNum_(intfNum),
      intfAlt_(intfAlt),
      usb_(std::move(usb)) {}

void Writer::append(std::initializer_list<std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes);
}

void Writer::SetUpsideDown(bool active) {
  upsideDown_ = active;
  // The flag is kept only for the upsideDown() accessor; the command itself reaches the printer
  // only with Done.
  append({0x1B, 0x7B, static_cast<std::uint8_t>(active ? 1 : 0)});
}

void Writer::SetBold(bool active) {
  append({0x1B, 0x45, static_cast<std::uint8_t>(active ? 1 : 0)});
}

void Writer::SetAlign(std::string_view align) {
  if (align == "left") {
    append({0x1B, 0x61, 0x00});
  } else if (align == "center") {
    append({0x1B, 0x61, 0x01});
  } else if (align == "right") {
    append({0x1B, 0x61, 0x02});
  }
}

void Writer::SetLeftMargin(double inch) {
  const auto [nL, nH] = Units(inch);
  append({0x1D, 0x4C, nL, nH});
}

void Writer::SetAreaWidth(double inch) {
  const auto [nL, nH] = Units(inch);
  append({0x1D, 0x57, nL, nH});
}

void Writer::SetCharCode(std::uint8_t code) {
  append({0x1B, 0x74, code});
}

base::Error Writer::Text(std::string_view text) {
  auto encoded = EncodeCP437(text);
  if (!encoded) return encoded.error();
  buffer_.insert(buffer_.end(), encoded->begin(), encoded->end());
  return {};
}

void Writer::NewLine() {
  append({0x0A});
}

base::Error Writer::Textln(std::string_view text) {
  if (base::Error err = Text(text)) return err;
  NewLine();
  return {};
}

void Writer::Qr(std::string_view content, std::uint8_t size) {
  append({0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});  // model 2
  append({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, size});        // module size
  append({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33});        // error correction H
  // The stored length is the content plus the three bytes 0x31 0x50 0x30 that follow pL pH: 20
  // bytes of content give 23, so pL is 0x17 and pH is 0x00.
  const auto stored = static_cast<std::uint16_t>(content.size() + 3);
  append({0x1D, 0x28, 0x6B, static_cast<std::uint8_t>(stored & 0xff),
          static_cast<std::uint8_t>(stored >> 8), 0x31, 0x50, 0x30});  // store the data
  buffer_.insert(buffer_.end(), content.begin(), content.end());
  append({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});  // print the symbol
}

void Writer::Print(std::uint8_t feed) {
  append({0x1B, 0x64, feed});
}

void Writer::Cut() {
  append({0x1B, 0x6D});
}

base::Error Writer::Done() {
  const std::vector<std::uint8_t> pending = std::move(buffer_);
  // A moved-from vector has no guaranteed contents, so the clear makes the buffer empty before the
  // send; a failed send is then not repeated with the next printout.
  buffer_.clear();
  return WriteRaw(pending);
}

base::Error Writer::WriteRaw(std::span<const std::uint8_t> data) {
  // The device and everything claimed on it is released when `device` goes, on every way out.
  auto device = usb_->Open(vid_, pid_);
  if (!device) return device.error();
  // Configuration, interface claim and endpoint are done in that order, each needing the one
  // before; the first failure is returned unchanged.
  if (base::Error err = (*device)->SetConfiguration(cfgNum_)) return err;
  if (base::Error err = (*device)->ClaimInterface(intfNum_, intfAlt_)) return err;
  auto endpoint = (*device)->OpenEndpoint(usb::Direction::kOut, 1);
  if (!endpoint) return endpoint.error();
  return (*device)->Write(*endpoint, data, kTransferLimit);
}

}  // namespace escpos
