// Text formatting for log lines and messages.
//
// The gate's log and message formats are printf-style texts ("Gate In response: %v") with three
// extra verbs: %v (a value in its default form), %+v (records with their field names) and %t
// (true/false). Sprintf renders them; Sprint joins values the way the logger's plain print does
// (a space between two neighbouring values only when neither is text).
//
// Default forms: booleans true/false, integers in decimal, floating-point numbers in their
// shortest round-trip digits (exponent form below 1e-4 and from 1e+06 on), texts as they are,
// a failed Error as its text and a success as <nil>, sequences as [a b c], maps as map[k:v k:v]
// with keys in order, a record as its field values in braces {a b c} ({Name:a Age:b} with %+v).
//
// A record takes part by declaring its field list once, next to its definition:
//
//   struct Answer {
//     int Code; std::string Message;
//     auto goFields() const { return std::tuple{base::Field("Code", Code),
//                                               base::Field("Message", Message)}; }
//   };
//
// Other types specialise base::GoFormatter<T> (see gofmt_json.h for JSON values).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace base {

// One parsed conversion: flags, width, precision and verb.
struct FormatSpec {
  char32_t verb = 'v';
  bool plus = false;   // '+' on a numeric verb: always print the sign
  bool plusV = false;  // %+v: records print their field names
  bool minus = false;  // pad on the right
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

// Customisation point for types that are neither primitive nor records. A specialisation has
//   static void Format(std::string& out, const T& value, const FormatSpec& spec);
template <class T, class Enable = void>
struct GoFormatter;

// One named field of a record's field list. `T` is a reference for fields of the record and a
// plain value for small views made on the spot (FieldValue).
template <class T>
struct GoField {
  std::string_view name;
  T value;
};
template <class T>
GoField<const T&> Field(std::string_view name, const T& value) {
  return GoField<const T&>{name, value};
}
template <class T>
GoField<T> FieldValue(std::string_view name, T value) {
  return GoField<T>{name, std::move(value)};
}

namespace gofmt_detail {

void FormatBool(std::string& out, bool v, const FormatSpec& spec);
void FormatSigned(std::string& out, std::int64_t v, const FormatSpec& spec, std::string_view type);
void FormatUnsigned(std::string& out, std::uint64_t v, const FormatSpec& spec,
                    std::string_view type);
void FormatFloat(std::string& out, double v, bool single, const FormatSpec& spec);
void FormatString(std::string& out, std::string_view v, const FormatSpec& spec);
void FormatNil(std::string& out, const FormatSpec& spec);
void FormatPointer(std::string& out, const void* p, const FormatSpec& spec);
// "%!d(string=abc)": a verb that does not suit the value.
void BadVerb(std::string& out, const FormatSpec& spec, std::string_view type,
             std::string_view valueText);

template <class T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_signed_v<T>)
    return sizeof(T) == 8 ? "int64" : sizeof(T) == 2 ? "int16" : "int8";
  else if constexpr (sizeof(T) == 1)
    return "uint8";
  else if constexpr (sizeof(T) == 2)
    return "uint16";
  else if constexpr (sizeof(T) == 4)
    return "uint32";
  else
    return "uint64";
}

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept Record = requires(const T& v) {
  v.goFields();
};

template <class T>
concept HasFormatter = requires(std::string& out, const T& v, const FormatSpec& s) {
  GoFormatter<T>::Format(out, v, s);
};

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

template <class T>
concept Sequence = std::ranges::input_range<T> && !StringLike<T> && !MapLike<T>;

template <class T>
void FormatAny(std::string& out, const T& v, const FormatSpec& spec, int depth);

template <class Tuple>
void FormatRecord(std::string& out, const Tuple& fields, const FormatSpec& spec, int depth) {
  out += '{';
  bool first = true;
  auto one = [&](const auto& field) {
    if (!first) out += ' ';
    first = false;
    if (spec.plusV) {
      out += field.name;
      out += ':';
    }
    FormatAny(out, field.value, spec, depth + 1);
  };
  std::apply([&](const auto&... field) { (one(field), ...); }, fields);
  out += '}';
}

template <class T>
void FormatAny(std::string& out, const T& v, const FormatSpec& spec, int depth) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasFormatter<U>) {
    GoFormatter<U>::Format(out, v, spec);
  } else if constexpr (std::is_same_v<U, bool>) {
    FormatBool(out, v, spec);
  } else if constexpr (std::is_same_v<U, char>) {
    // A lone char is a one-byte text, the way the code means it.
    FormatString(out, std::string_view(&v, 1), spec);
  } else if constexpr (std::is_enum_v<U>) {
    FormatAny(out, static_cast<std::underlying_type_t<U>>(v), spec, depth);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    FormatSigned(out, v, spec, IntTypeName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    FormatUnsigned(out, v, spec, IntTypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    FormatFloat(out, static_cast<double>(v), std::is_same_v<U, float>, spec);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    FormatNil(out, spec);
  } else if constexpr (StringLike<U>) {
    FormatString(out, std::string_view(v), spec);
  } else if constexpr (std::is_same_v<U, Error>) {
    if (!v) {
      FormatNil(out, spec);
    } else if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' ||
               spec.verb == 'X') {
      FormatString(out, v.text(), spec);
    } else {
      BadVerb(out, spec, "*errors.errorString", v.text());
    }
  } else if constexpr (std::is_pointer_v<U>) {
    using Pointee = std::remove_cvref_t<std::remove_pointer_t<U>>;
    if (v == nullptr) {
      FormatNil(out, spec);
    } else if constexpr (Record<Pointee>) {
      if (depth == 0) {
        out += '&';
        FormatRecord(out, v->goFields(), spec, depth);
      } else {
        FormatPointer(out, v, spec);
      }
    } else {
      FormatPointer(out, v, spec);
    }
  } else if constexpr (Record<U>) {
    FormatRecord(out, v.goFields(), spec, depth);
  } else if constexpr (MapLike<U>) {
    out += "map[";
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ' ';
      first = false;
      FormatAny(out, key, spec, depth + 1);
      out += ':';
      FormatAny(out, value, spec, depth + 1);
    }
    out += ']';
  } else if constexpr (Sequence<U>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      FormatAny(out, item, spec, depth + 1);
    }
    out += ']';
  } else {
    static_assert(sizeof(U) == 0, "no text form for this type: add goFields() or a GoFormatter");
  }
}

// The type of a value as the "%!(EXTRA int=3)" note names it.
template <class T>
constexpr std::string_view TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<U>)
    return IntTypeName<U>();
  else if constexpr (std::is_same_v<U, float>)
    return "float32";
  else if constexpr (std::is_floating_point_v<U>)
    return "float64";
  else if constexpr (StringLike<U>)
    return "string";
  else if constexpr (std::is_same_v<U, Error>)
    return "*errors.errorString";
  else if constexpr (Record<U>)
    return "struct";
  else
    return "value";
}

// A borrowed, type-erased view of one argument.
class GoArg {
 public:
  template <class T>
  GoArg(const T& v)  // NOLINT: implicit on purpose, built from every argument of a call
      : value_(&v),
        format_(&Thunk<T>),
        type_(TypeName<T>()),
        isText_(StringLike<T> && !std::is_same_v<T, Error>) {}

  void Format(std::string& out, const FormatSpec& spec) const { format_(out, value_, spec); }
  // A text operand: the plain print adds no space next to it.
  bool isText() const { return isText_; }
  std::string_view type() const { return type_; }

 private:
  template <class T>
  static void Thunk(std::string& out, const void* p, const FormatSpec& spec) {
    FormatAny(out, *static_cast<const T*>(p), spec, 0);
  }

  const void* value_;
  void (*format_)(std::string&, const void*, const FormatSpec&);
  std::string_view type_;
  bool isText_;
};

std::string SprintfArgs(std::string_view format, std::span<const GoArg> args);
std::string SprintArgs(std::span<const GoArg> args);

}  // namespace gofmt_detail

// printf-style formatting with %v, %+v and %t (see the top of this file).
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<gofmt_detail::GoArg, sizeof...(Args)> list{gofmt_detail::GoArg(args)...};
  return gofmt_detail::SprintfArgs(format, list);
}

// The plain print: every value in its default form, a space between two neighbouring values
// only when neither is text.
template <class... Args>
std::string Sprint(const Args&... args) {
  const std::array<gofmt_detail::GoArg, sizeof...(Args)> list{gofmt_detail::GoArg(args)...};
  return gofmt_detail::SprintArgs(list);
}

// One value in its default form (%v).
template <class T>
std::string ToText(const T& value) {
  std::string out;
  gofmt_detail::FormatAny(out, value, FormatSpec{}, 0);
  return out;
}

}  // namespace base
