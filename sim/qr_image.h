// A QR code drawn from its payload, for the live view's picture of the customer display: the
// symbol is made by libqrencode, the picture is SVG.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The symbol's modules, row by row; true is dark.
struct QrModules {
  int size = 0;  // modules per side: 17 + 4 * version
  std::vector<bool> dark;

  bool At(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// The symbol for `payload` as bytes, at error correction level M (what payment codes use);
// nothing when it is empty or too long for any version.
std::optional<QrModules> EncodeQr(std::string_view payload);

// An SVG picture of `modules` with the four-module quiet zone the standard asks for, one module
// one unit, dark runs of a row as one rectangle each.
std::string QrSvg(const QrModules& modules);

}  // namespace sim
