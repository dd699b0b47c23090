#include "base/gofmt.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace base::gofmt_detail {
namespace {

int RuneCount(std::string_view s) {
  int n = 0;
  // Every byte except a UTF-8 continuation byte (10xxxxxx) starts a character, so "héllo" in 6
  // bytes counts 5.
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

// Prefix of `s` holding at most `runes` UTF-8 characters.
std::string_view FirstRunes(std::string_view s, int runes) {
  std::size_t i = 0;
  for (int seen = 0; i < s.size(); ++i) {
    // The loop stops on the lead byte of character runes+1: "héllo" with 2 stops at byte 3 and
    // returns "hé"; 0 returns an empty prefix.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == runes) break;
  }
  return s.substr(0, i);
}

void AppendRune(std::string& out, char32_t r) {
  // Values beyond Unicode and surrogate halves cannot be encoded and become U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Writes `body` padded to the spec's width. With the zero flag and no left alignment, numbers
// get their zeros between the sign (and base prefix) and the digits; other values get zeros in
// front, as the printf family of the logs does.
void Pad(std::string& out, std::string_view body, const FormatSpec& spec, std::size_t signLen = 0) {
  // Width counts characters, not bytes, so multi-byte text is not under-padded; a width of -1
  // always gives a negative fill.
  const int fill = spec.width - RuneCount(body);
  if (fill <= 0) {
    out += body;
  } else if (spec.minus) {
    out += body;
    out.append(static_cast<std::size_t>(fill), ' ');
  } else if (spec.zero) {
    // Example: %05d of -42 has body "-42" and signLen 1, fill 2, giving "-0042".
    out += body.substr(0, signLen);
    out.append(static_cast<std::size_t>(fill), '0');
    out += body.substr(signLen);
  } else {
    out.append(static_cast<std::size_t>(fill), ' ');
    out += body;
  }
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        // Remaining control bytes and DEL become \x with two hex digits; bytes from 0x80 up are
        // copied unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7F) {
          q += "\\x";
          q += kHex[c >> 4];
          q += kHex[c & 0xF];
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  q += '"';
  return q;
}

std::string VerbText(char32_t verb) {
  std::string s;
  AppendRune(s, verb);
  return s;
}

void FormatDigits(std::string& out, bool negative, std::uint64_t magnitude, int base, bool upper,
                  const FormatSpec& spec) {
  char digits[72];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  std::string body;
  std::string_view d(digits, static_cast<std::size_t>(end - digits));
  // A zero with an explicit precision of 0 prints no digits, so %.0d of 0 is empty apart from
  // padding.
  if (spec.precision == 0 && magnitude == 0) d = {};
  if (negative) {
    body += '-';
  } else if (spec.plus) {
    body += '+';
  } else if (spec.space) {
    body += ' ';
  }
  if (spec.sharp) {
    if (base == 16) body += upper ? "0X" : "0x";
    // With #, octal gets one leading 0 only when the digits do not already start with one.
    if (base == 8 && d.substr(0, 1) != "0") body += '0';
    if (base == 2) body += "0b";
  }
  const std::size_t prefix = body.size();
  if (spec.precision > static_cast<int>(d.size())) {
    // Precision is a minimum digit count: %.5d of 42 gives "00042".
    body.append(static_cast<std::size_t>(spec.precision) - d.size(), '0');
  }
  for (char c : d)
    body += upper ? static_cast<char>(std::toupper(c)) : c;
  FormatSpec padSpec = spec;
  // With a precision the width pads with spaces: %08.3d of 7 gives five spaces and "007".
  if (spec.precision >= 0) padSpec.zero = false;  // precision decides the zeros
  Pad(out, body, padSpec, prefix);
}

void FormatInteger(std::string& out, bool negative, std::uint64_t magnitude, const FormatSpec& spec,
                   std::string_view type, std::string_view decimal) {
  switch (spec.verb) {
    case 'v':
    case 'd':
      FormatDigits(out, negative, magnitude, 10, false, spec);
      return;
    case 'x':
    case 'X':
      FormatDigits(out, negative, magnitude, 16, spec.verb == 'X', spec);
      return;
    case 'o':
      FormatDigits(out, negative, magnitude, 8, false, spec);
      return;
    case 'b':
      FormatDigits(out, negative, magnitude, 2, false, spec);
      return;
    case 'c': {
      std::string s;
      // %c writes the value as one UTF-8 character; a negative value becomes U+FFFD.
      AppendRune(s, negative ? 0xFFFD : static_cast<char32_t>(magnitude));
      Pad(out, s, spec);
      return;
    }
    default:
      BadVerb(out, spec, type, decimal);
  }
}

// Shortest round-trip digits of `v` (positive, finite) and the decimal exponent of the first
// digit: 1234.5 gives "12345" and 3.
std::pair<std::string, int> ShortestDigits(double v, bool single) {
  char buf[64];
  // Scientific to_chars without a precision yields the shortest digits that read back to the same
  // value, such as "1.2345e+03"; for single the value is narrowed to float first, so the digits
  // are those of the float.
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                    std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = text.substr(e + 1);
  // from_chars does not accept a leading '+', so it is removed before the exponent is parsed.
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  return {digits, exp};
}

// The default form of a floating-point number: shortest digits, written with an exponent when
// the exponent is below -4 or at least 6 (1e+06, 1.5e-05), as a plain decimal otherwise.
std::string ShortestText(double v, bool single) {
  auto [digits, exp] = ShortestDigits(v, single);
  std::string s;
  if (exp < -4 || exp >= 6) {
    // Exponent form: 1e6 has digits "1" and exp 6 and gives "1e+06"; 1.5e-5 has "15" and exp -5
    // and gives "1.5e-05".
    s += digits[0];
    if (digits.size() > 1) {
      s += '.';
      s.append(digits, 1);
    }
    s += 'e';
    s += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) s += '0';
    s += std::to_string(a);
  } else if (exp < 0) {
    // Small values: 0.05 has digits "5" and exp -2, giving "0.", one zero and "5".
    s = "0.";
    s.append(static_cast<std::size_t>(-exp - 1), '0');
    s += digits;
  } else {
    const auto intLen = static_cast<std::size_t>(exp) + 1;
    // Whole numbers get trailing zeros up to the exponent: 1200 has "12" and exp 3 and gives
    // "1200"; 1234.5 splits after four digits into "1234.5".
    if (digits.size() <= intLen) {
      s = digits;
      s.append(intLen - digits.size(), '0');
    } else {
      s = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  return s;
}

}  // namespace

void FormatBool(std::string& out, bool v, const FormatSpec& spec) {
  if (spec.verb == 't' || spec.verb == 'v') {
    Pad(out, v ? "true" : "false", spec);
  } else {
    BadVerb(out, spec, "bool", v ? "true" : "false");
  }
}

void FormatSigned(std::string& out, std::int64_t v, const FormatSpec& spec, std::string_view type) {
  // The negation is done in unsigned arithmetic so the most negative int64 gives 2^63 without
  // overflow.
  const std::uint64_t magnitude =
      v < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v)
            : static_cast<std::uint64_t>(v);
  FormatInteger(out, v < 0, magnitude, spec, type, std::to_string(v));
}

void FormatUnsigned(std::string& out, std::uint64_t v, const FormatSpec& spec,
                    std::string_view type) {
  FormatInteger(out, false, v, spec, type, std::to_string(v));
}

void FormatFloat(std::string& out, double v, bool single, const FormatSpec& spec) {
  const char32_t verb = spec.verb;
  const bool known = verb == 'v' || verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' ||
                     verb == 'g' || verb == 'G';
  if (!known) {
    BadVerb(out, spec, single ? "float32" : "float64", ShortestText(std::fabs(v), single));
    return;
  }
  std::string body;
  // signbit is used rather than v < 0 so negative zero keeps its '-'.
  const bool negative = std::signbit(v);
  if (negative) {
    body += '-';
  } else if (spec.plus || std::isinf(v)) {
    body += '+';
  } else if (spec.space) {
    body += ' ';
  }
  if (std::isnan(v)) {
    FormatSpec s = spec;
    s.zero = false;
    // NaN prints without any sign, and zero padding is switched off for NaN and Inf so the width
    // pads with spaces.
    Pad(out, "NaN", s);
    return;
  }
  if (std::isinf(v)) {
    FormatSpec s = spec;
    s.zero = false;
    Pad(out, body + "Inf", s);
    return;
  }
  const double a = std::fabs(v);
  char buf[400];
  // res starts at buf so that branches which write into body directly append nothing further
  // below.
  std::to_chars_result res{buf, {}};
  switch (verb) {
    case 'v':
      // Zero is spelled directly because ShortestText expects a positive number.
      body += a == 0 ? std::string("0") : ShortestText(a, single);
      break;
    case 'e':
    case 'E':
      res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific,
                          spec.precision < 0 ? 6 : spec.precision);
      break;
    case 'f':
    case 'F':
      res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed,
                          spec.precision < 0 ? 6 : spec.precision);
      break;
    default:  // g, G
      if (spec.precision < 0) {
        body += a == 0 ? std::string("0") : ShortestText(a, single);
      } else {
        // For g a precision counts significant digits, and 0 is treated as 1.
        res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::general,
                            spec.precision == 0 ? 1 : spec.precision);
      }
  }
  if (res.ptr != buf) body.append(buf, res.ptr);
  if (verb == 'E' || verb == 'G') {
    for (char& c : body)
      c = c == 'e' ? 'E' : c;
  }
  // A leading sign or space stays ahead of zero padding.
  Pad(out, body, spec, body[0] == '-' || body[0] == '+' || body[0] == ' ' ? 1 : 0);
}

void FormatString(std::string& out, std::string_view v, const FormatSpec& spec) {
  switch (spec.verb) {
    case 'v':
    case 's':
      // Precision cuts the text to that many characters, not bytes.
      Pad(out, spec.precision >= 0 ? FirstRunes(v, spec.precision) : v, spec);
      return;
    case 'q':
      Pad(out, Quote(v), spec);
      return;
    case 'x':
    case 'X': {
      const char* hex = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string body;
      for (unsigned char c : v) {
        body += hex[c >> 4];
        body += hex[c & 0xF];
      }
      Pad(out, body, spec);
      return;
    }
    default:
      BadVerb(out, spec, "string", v);
  }
}

void FormatNil(std::string& out, const FormatSpec& spec) {
  if (spec.verb == 'v') {
    Pad(out, "<nil>", spec);
  } else {
    out += "%!";
    out += VerbText(spec.verb);
    out += "(<nil>)";
  }
}

void FormatPointer(std::string& out, const void* p, const FormatSpec& spec) {
  char buf[32] = "0x";
  auto res = std::to_chars(buf + 2, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
  Pad(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), spec);
}

void BadVerb(std::string& out, const FormatSpec& spec, std::string_view type,
             std::string_view valueText) {
  out += "%!";
  out += VerbText(spec.verb);
  out += '(';
  out += type;
  out += '=';
  out += valueText;
  out += ')';
}

std::string SprintfArgs(std::string_view format, std::span<const GoArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    FormatSpec spec;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        // '-' cancels the zero flag, and a later '0' cannot turn it back on.
        spec.zero = false;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    auto number = [&](int& into) {
      const std::size_t start = i;
      int value = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && value < 1000000) {
        value = value * 10 + (format[i] - '0');
        ++i;
      }
      if (i > start) into = value;
      return i > start;
    };
    number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f prints no fractional digits.
      if (!number(spec.precision)) spec.precision = 0;
    }
    if (i >= format.size()) {
      // A conversion cut off by the end of the format writes this note and stops the scan.
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 character.
    char32_t verb = static_cast<unsigned char>(format[i]);
    std::size_t len = 1;
    if (verb >= 0x80) {
      // The lead byte gives the character's length and payload bits; each continuation byte adds
      // six bits, stopping at the end of the format.
      len = verb >= 0xF0 ? 4 : verb >= 0xE0 ? 3 : 2;
      verb &= len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F;
      for (std::size_t k = 1; k < len && i + k < format.size(); ++k) {
        verb = (verb << 6) | (static_cast<unsigned char>(format[i + k]) & 0x3F);
      }
    }
    i += len;
    if (verb == '%') {
      out += '%';
      continue;
    }
    spec.verb = verb;
    if (verb == 'v') {
      // For %v the plus flag asks for field names, not a forced sign, so it moves to plusV.
      spec.plusV = spec.plus;
      spec.plus = false;
    }
    if (next >= args.size()) {
      // A verb with no argument left prints "%!d(MISSING)" and formatting goes on.
      out += "%!";
      out += VerbText(verb);
      out += "(MISSING)";
      continue;
    }
    args[next++].Format(out, spec);
  }
  if (next < args.size()) {
    // Unused arguments are listed in their default form with their type names: "%!(EXTRA int=3,
    // string=x)".
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type();
      out += '=';
      args[k].Format(out, FormatSpec{});
    }
    out += ')';
  }
  return out;
}

std::string SprintArgs(std::span<const GoArg> args) {
  std::string out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    // Sprint(1, 2, "a", 3) gives "1 2a3": only the space between the two numbers is added.
    if (k > 0 && !args[k].isText() && !args[k - 1].isText()) out += ' ';
    args[k].Format(out, FormatSpec{});
  }
  return out;
}

}  // namespace base::gofmt_detail
