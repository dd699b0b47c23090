// Reads an ESC/POS byte stream back as the printout it makes: the lines of text with their
// alignment and weight, the QR codes with their contents and the cuts. The simulator prints
// what the fake printer received this way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct PrintedLine {
  enum class Kind { kText, kQr, kCut, kUnknown };
  Kind kind = Kind::kText;
  // kText: the line in UTF-8 (code page 437 decoded); kQr: the code's contents; kUnknown: the
  // command's bytes in hex.
  std::string text;
  enum class Align { kLeft, kCenter, kRight };
  Align align = Align::kLeft;
  bool bold = false;  // bold was on when the line began
};

// The printout of `bytes`, in order. Commands that only set up the paper (margins, print area,
// code table, upside-down, feeds) leave no line; an unknown command becomes a kUnknown line so
// that nothing the printer received goes unseen.
std::vector<PrintedLine> DecodeEscPos(std::span<const std::uint8_t> bytes);

// The printout as plain lines, `width` characters wide: centred and right-aligned text padded,
// "[QR: <contents>]" for a QR code, "--- cut ---" for a cut. With `boldMarks`, bold text is put
// between "**".
std::vector<std::string> RenderPrintout(const std::vector<PrintedLine>& lines, int width,
                                        bool boldMarks = false);

}  // namespace sim
