/*
 * Encodes and decodes standard padded Base64. A table built at compile time maps each byte to its
 * sextet value, or to -1 for bytes outside the alphabet. The encoder packs three bytes into 24
 * bits and emits four characters, padding the last partial group. The decoder gathers sextets into
 * a group, emits three bytes per full group, and ends at the padding that completes the final
 * group.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/gofmt.h"

namespace base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' and line breaks included, keeps -1 and is handled
// separately by the decoder.
constexpr std::array<std::int8_t, 256> MakeIndex() {
  std::array<std::int8_t, 256> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return index;
}
constexpr std::array<std::int8_t, 256> kIndex = MakeIndex();

Error Illegal(std::size_t at) {
  return Error(Sprintf("illegal base64 data at input byte %d", static_cast<std::int64_t>(at)));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (7/3)*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    // One leftover byte ends in "==" and two end in "=": "M" (0x4D) encodes as "TQ==".
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int filled = 0;   // sextets in the current group
  int padding = 0;  // '=' seen in the current group
  std::size_t groupStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') continue;
    // Remembers where the current group began, so a group cut short at the end is reported at its
    // first byte: "QUJDQQ" fails at byte 4.
    if (filled == 0 && padding == 0) groupStart = i;
    if (c == '=') {
      // Padding only completes the last group, after at least two sextets.
      if (filled < 2) return Fail(Illegal(i));
      ++padding;
      if (filled + padding == 4) {
        // Two sextets hold 12 bits, whose top 8 form one byte; three sextets hold 18 bits, which
        // give two bytes through shifts of 10 and 2.
        if (filled == 2) {
          out += static_cast<char>(group >> 4 & 0xff);
        } else {
          out += static_cast<char>(group >> 10 & 0xff);
          out += static_cast<char>(group >> 2 & 0xff);
        }
        // Nothing but line breaks may follow.
        for (std::size_t j = i + 1; j < text.size(); ++j)
          if (text[j] != '\n' && text[j] != '\r') return Fail(Illegal(j));
        return out;
      }
      continue;
    }
    const std::int8_t v = kIndex[static_cast<unsigned char>(c)];
    // A letter after padding fails: "QQ=A" fails at byte 3.
    if (v < 0 || padding > 0) return Fail(Illegal(i));
    group = group << 6 | static_cast<std::uint32_t>(v);
    if (++filled == 4) {
      out += static_cast<char>(group >> 16 & 0xff);
      out += static_cast<char>(group >> 8 & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      filled = 0;
    }
  }
  // A text ending inside a group, without padding, is truncated.
  if (filled != 0 || padding != 0) return Fail(Illegal(groupStart));
  return out;
}

}  // namespace base
