// Keyboard reports come from a USB device: any bytes must decode to nothing, one of the map's
// characters or an absent key, and never to an upper-case letter without left shift alone.
//
// Input: a sequence of reports, each a length byte (taken modulo 9) followed by that many bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "qr/qr.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  std::string code;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t want = in[at++] % 9;
    const auto report = in.subspan(at, std::min(want, in.size() - at));
    at += report.size();

    const qr::Key key = qr::DecodeReport(report);
    const bool pressed = report.size() >= 3 && report[2] != 0;
    const auto& map = qr::ScanCodeMap();
    switch (key.kind) {
      case qr::Key::Kind::kNone:
        Check(!pressed);
        break;
      case qr::Key::Kind::kUnknown:
        Check(pressed && key.scanCode == report[2] && !map.contains(key.scanCode));
        break;
      case qr::Key::Kind::kChar: {
        Check(pressed && key.scanCode == report[2] && map.contains(key.scanCode));
        const char mapped = map.at(key.scanCode)[0];
        const bool upper = key.ch >= 'A' && key.ch <= 'Z';
        Check(!upper || report[0] == 0x02);
        Check(key.ch == mapped || key.ch == mapped - 'A' + 'a');
        code += key.ch;
        break;
      }
    }
  }
  Check(code.size() <= size / 4 + 1);
  return 0;
}
