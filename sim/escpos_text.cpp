/*
 * Turns ESC/POS bytes into PrintedLine records, then into padded plain lines. DecodeEscPos runs a
 * one-pass Decoder that tracks the current alignment and bold and collects printable bytes into a
 * pending line. That line is closed by a line feed, a printing command or a cut. RenderPrintout
 * then lays out each record against a fixed width, counting UTF-8 characters as columns.
 */
#include "sim/escpos_text.h"

#include <iconv.h>

#include <cstddef>

#include "base/gofmt.h"

namespace sim {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kGs = 0x1D;
constexpr std::uint8_t kLf = 0x0A;

// Code page 437 bytes as UTF-8; a byte the converter refuses becomes '?'.
std::string FromCP437(const std::string& bytes) {
  const iconv_t cd = iconv_open("UTF-8", "CP437");
  // If the converter cannot be opened, the bytes come back unconverted, high bytes included.
  if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
  std::string out;
  for (const char c : bytes) {
    // ASCII bytes are the same in both encodings; only bytes from 0x80 up go through iconv, one at
    // a time, so a refused byte costs only itself.
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      continue;
    }
    char in[1] = {c};
    char buf[8];
    char* from = in;
    std::size_t fromLeft = 1;
    char* to = buf;
    std::size_t toLeft = sizeof buf;
    if (iconv(cd, &from, &fromLeft, &to, &toLeft) == static_cast<std::size_t>(-1)) {
      out += '?';
    } else {
      out.append(buf, sizeof buf - toLeft);
    }
  }
  iconv_close(cd);
  return out;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += base::Sprintf("%02X", b);
  }
  return out;
}

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  // Each byte starts a command that consumes its own length, ends the line, or joins the pending
  // text. A control byte other than ESC, GS or LF becomes a one-byte unknown line; for example
  // 0x09 gives "09".
  std::vector<PrintedLine> Run() {
    while (at_ < in_.size()) {
      const std::uint8_t b = in_[at_];
      if (b == kEsc) {
        esc();
      } else if (b == kGs) {
        gs();
      } else if (b == kLf) {
        ++at_;
        endLine();
      } else if (b < 0x20) {
        unknown(1);
      } else {
        // The line takes the alignment and bold in force at its first printable byte, so a change
        // later in the line applies to the next line.
        if (!started_) {
          started_ = true;
          lineAlign_ = align_;
          lineBold_ = bold_;
        }
        text_ += static_cast<char>(b);
        ++at_;
      }
    }
    // Text with no closing line feed still makes a line; a trailing LF adds no empty line.
    if (started_) endLine();
    return std::move(out_);
  }

 private:
  // Bytes left from the current position.
  std::size_t left() const { return in_.size() - at_; }

  void esc() {
    // A command cut short by the end of the input becomes one unknown line holding all the
    // remaining bytes.
    if (left() < 2) return unknown(left());
    const std::uint8_t cmd = in_[at_ + 1];
    switch (cmd) {
      case '@':  // initialise
        at_ += 2;
        return;
      case 'm':  // partial cut
      case 'i':  // full cut
        at_ += 2;
        flush();
        out_.push_back({PrintedLine::Kind::kCut, "", align_, false});
        return;
      default:
        break;
    }
    if (left() < 3) return unknown(left());
    const std::uint8_t n = in_[at_ + 2];
    switch (cmd) {
      case 'E':  // bold
        bold_ = n & 1;
        break;
      case 'a':  // alignment
        // Both the binary value and the ASCII digit select, so 0x01 and '1' both centre; any other
        // value aligns left.
        align_ = n == 1 || n == '1'   ? PrintedLine::Align::kCenter
                 : n == 2 || n == '2' ? PrintedLine::Align::kRight
                                      : PrintedLine::Align::kLeft;
        break;
      case 'd':  // print and feed n lines
        flush();
        break;
      case '{':  // upside-down
      case 't':  // code table
        break;
      default:
        return unknown(3);
    }
    at_ += 3;
  }

  void gs() {
    if (left() < 2) return unknown(left());
    const std::uint8_t cmd = in_[at_ + 1];
    if ((cmd == 'L' || cmd == 'W') && left() >= 4) {  // left margin, print area width
      at_ += 4;
      return;
    }
    if (cmd == 'V' && left() >= 3) {  // cut
      // Cut modes from 65 up carry a fourth byte; when that byte is missing, only three are
      // consumed.
      at_ += in_[at_ + 2] >= 65 && left() >= 4 ? 4 : 3;
      flush();
      out_.push_back({PrintedLine::Kind::kCut, "", align_, false});
      return;
    }
    if (cmd == '(' && left() >= 5 && in_[at_ + 2] == 'k') {
      // This is a little-endian count of the bytes from cn on; for example pL 0x05 and pH 0x00
      // give 5. A count under two, or one longer than what remains, turns the rest of the input
      // into an unknown line.
      const std::size_t size = in_[at_ + 3] | (in_[at_ + 4] << 8);
      if (left() < 5 + size || size < 2) return unknown(left());
      const auto params = in_.subspan(at_ + 5, size);
      at_ += 5 + size;
      // cn 49 is the QR code symbol; fn 80 stores its data, fn 81 prints it.
      if (params[0] != 49) return;
      if (params[1] == 80 && size >= 3) {
        // The stored data skips the byte after fn and stays until it is replaced, so a second
        // print repeats the last stored code.
        qr_.assign(params.begin() + 3, params.end());
      } else if (params[1] == 81) {
        flush();
        out_.push_back({PrintedLine::Kind::kQr, qr_, align_, bold_});
      }
      return;
    }
    unknown(2);
  }

  void unknown(std::size_t n) {
    flush();
    out_.push_back({PrintedLine::Kind::kUnknown, Hex(in_.subspan(at_, n)), align_, false});
    at_ += n;
  }

  // Ends the current line when it holds text (a command that prints what is pending).
  void flush() {
    if (started_) endLine();
  }

  void endLine() {
    // A bare line feed makes an empty text line with the current alignment and bold.
    out_.push_back({PrintedLine::Kind::kText, FromCP437(text_), started_ ? lineAlign_ : align_,
                    started_ ? lineBold_ : bold_});
    text_.clear();
    started_ = false;
  }

  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
  std::vector<PrintedLine> out_;
  PrintedLine::Align align_ = PrintedLine::Align::kLeft;
  bool bold_ = false;
  // The line being collected.
  std::string text_;
  bool started_ = false;
  PrintedLine::Align lineAlign_ = PrintedLine::Align::kLeft;
  bool lineBold_ = false;
  std::string qr_;
};

// Display width of UTF-8 text: one column per character.
int Columns(const std::string& s) {
  int n = 0;
  for (const char c : s) {
    // Every byte that is not a UTF-8 continuation byte counts; for example "Rp é" is five bytes
    // but four columns.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::vector<PrintedLine> DecodeEscPos(std::span<const std::uint8_t> bytes) {
  return Decoder(bytes).Run();
}

std::vector<std::string> RenderPrintout(const std::vector<PrintedLine>& lines, int width,
                                        bool boldMarks) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string text;
    switch (line.kind) {
      case PrintedLine::Kind::kText:
        text = line.bold && boldMarks && !line.text.empty() ? "**" + line.text + "**" : line.text;
        break;
      case PrintedLine::Kind::kQr:
        text = "[QR: " + line.text + "]";
        break;
      case PrintedLine::Kind::kCut:
        out.push_back("--- cut ---");
        continue;
      case PrintedLine::Kind::kUnknown:
        text = "[ESC/POS " + line.text + "]";
        break;
    }
    // Text as wide as `width` or wider is left unpadded. With width 32 and 10 columns, pad is 22:
    // centred text gets 11 leading spaces and right-aligned text gets 22. Bold marks count as
    // columns.
    const int pad = text.empty() ? 0 : width - Columns(text);
    if (pad > 0 && line.align == PrintedLine::Align::kCenter) {
      text = std::string(static_cast<std::size_t>(pad / 2), ' ') + text;
    } else if (pad > 0 && line.align == PrintedLine::Align::kRight) {
      text = std::string(static_cast<std::size_t>(pad), ' ') + text;
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace sim
