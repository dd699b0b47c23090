/*
 * Turns a payload into a grid of QR modules with libqrencode and draws that grid as an SVG path.
 * QrSvg reads only the size and dark bits EncodeQr fills in.
 */
#include "sim/qr_image.h"

#include <qrencode.h>

#include <memory>

#include "base/gofmt.h"

namespace sim {

std::optional<QrModules> EncodeQr(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  // The symbol is freed with QRcode_free on every return. Version 0 lets the library choose the
  // smallest version that fits; it returns null when the payload fits none.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(payload.size()),
                        reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;
  QrModules out;
  out.size = code->width;
  // width squared modules, row after row, as At reads them.
  out.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
  for (std::size_t i = 0; i < out.dark.size(); ++i)
    out.dark[i] = (code->data[i] & 1) != 0;  // the other bits say what the module is for
  return out;
}

std::string QrSvg(const QrModules& modules) {
  // Four modules on each side: a 21-module symbol gets a 29-unit square.
  constexpr int kQuiet = 4;
  const int side = modules.size + 2 * kQuiet;
  std::string path;
  for (int y = 0; y < modules.size; ++y) {
    for (int x = 0; x < modules.size;) {
      if (!modules.At(x, y)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < modules.size && modules.At(x + run, y))
        ++run;
      // A run of 3 starting at x = 2 in row 0 becomes "M6 4h3v1h-3z", shifted by the quiet zone.
      path += base::Sprintf("M%d %dh%dv1h-%dz", x + kQuiet, y + kQuiet, run, run);
      x += run;
    }
  }
  return base::Sprintf(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" "
      "shape-rendering=\"crispEdges\" data-modules=\"%d\"><rect width=\"%d\" height=\"%d\" "
      "fill=\"#fff\"/><path d=\"%s\" fill=\"#000\"/></svg>",
      side, side, modules.size, side, side, path);
}

}  // namespace sim
