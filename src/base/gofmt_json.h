// Text forms of decoded JSON values, as the gate's log lines print answers: an object is a map
// with its keys in order (map[code:200 plate:B1]), an array a sequence, every number in the
// default floating-point form (JSON numbers are read as floating point), null as <nil>.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/gofmt.h"

namespace base {

template <class Json>
struct GoFormatter<Json, std::enable_if_t<nlohmann::detail::is_basic_json<Json>::value>> {
  static void Format(std::string& out, const Json& j, const FormatSpec& spec) {
    using gofmt_detail::FormatAny;
    switch (j.type()) {
      case nlohmann::json::value_t::null:
        gofmt_detail::FormatNil(out, spec);
        return;
      case nlohmann::json::value_t::boolean:
        gofmt_detail::FormatBool(out, j.template get<bool>(), spec);
        return;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        gofmt_detail::FormatFloat(out, j.template get<double>(), false, spec);
        return;
      case nlohmann::json::value_t::string:
        gofmt_detail::FormatString(out, j.template get_ref<const std::string&>(), spec);
        return;
      case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : j) {
          if (!first) out += ' ';
          first = false;
          Format(out, item, spec);
        }
        out += ']';
        return;
      }
      case nlohmann::json::value_t::object: {
        // Keys in byte order, whatever order the value keeps them in.
        std::vector<const std::string*> keys;
        for (auto it = j.begin(); it != j.end(); ++it)
          keys.push_back(&it.key());
        std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
        out += "map[";
        bool first = true;
        for (const auto* key : keys) {
          if (!first) out += ' ';
          first = false;
          out += *key;
          out += ':';
          Format(out, j.at(*key), spec);
        }
        out += ']';
        return;
      }
      default:
        out += "?";
    }
  }
};

// A decoded object that may be missing: prints "map[]" when absent (null), like an empty map.
struct JsonMap {
  const nlohmann::json* value;
};
template <>
struct GoFormatter<JsonMap> {
  static void Format(std::string& out, const JsonMap& m, const FormatSpec& spec) {
    if (m.value == nullptr || m.value->is_null()) {
      out += "map[]";
    } else {
      GoFormatter<nlohmann::json>::Format(out, *m.value, spec);
    }
  }
};

}  // namespace base
