/*
 * Builds and parses URL-encoded form bodies. Form::Encode orders the fields by key, escapes each
 * key and value with QueryEscape and joins them as key=value pairs with '&'. DecodeForm reverses
 * this, splitting on '&' and the first '=' and unescaping each part.
 */
#include "http/form.h"

#include <algorithm>

namespace api {

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble, then the low one, as hex digits: '/' (0x2F) becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string Form::Encode() const {
  // A stable sort keeps the values of one key in the order they were added.
  std::vector<const std::pair<std::string, std::string>*> order;
  for (const auto& f : fields_)
    order.push_back(&f);
  // Byte-order comparison, stable: adding b=1, a=2, b=3 encodes as "a=2&b=1&b=3".
  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* f : order) {
    if (!out.empty()) out += '&';
    out += QueryEscape(f->first);
    out += '=';
    out += QueryEscape(f->second);
  }
  return out;
}

namespace {

std::string Unescape(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    // With no '&' left this is the last pair, and the emptied body ends the loop.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Skips the empty pairs that "&&" or a leading or trailing '&' leave.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // A pair without '=' is a key with an empty value: "a&b=1" gives (a, "") and (b, "1").
    fields.emplace_back(Unescape(pair.substr(0, eq)), eq == std::string_view::npos
                                                          ? std::string()
                                                          : Unescape(pair.substr(eq + 1)));
  }
  return fields;
}

}  // namespace api
