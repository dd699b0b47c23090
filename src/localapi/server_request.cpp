#include "localapi/server_request.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "http/form.h"

namespace api {
namespace {

using Kind = BodyField::Kind;

// ---------------------------------------------------------------------------------------------
// Small text helpers.

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it does not start with one.
std::size_t Utf8Length(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The body with every byte that is not part of valid UTF-8 replaced by U+FFFD. Such bytes can
// only stand inside JSON texts (anywhere else the body is not JSON either way), and a text with
// them is taken with the replacement instead of refusing the whole request.
std::optional<std::string> RepairUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = Utf8Length(s.substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::nullopt;
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    const std::size_t n = Utf8Length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Numbers as the gate's peers write them.

// "_" may only stand between two digits (or after a base prefix), as in "1_000".
bool UnderscoresOK(std::string_view s, bool hex) {
  char saw = '^';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (hex) {
    s.remove_prefix(2);
    saw = '0';
  }
  for (char c : s) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) ||
                       (hex && std::isxdigit(static_cast<unsigned char>(c)));
    if (digit) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

struct FloatText {
  double value = 0;
  bool ok = false;  // false: not a number (value 0) or beyond the range (value ±inf)
};

// A decimal or hexadecimal floating-point text: an optional sign, digits with an optional point
// and exponent ("p" exponent required for hexadecimal), or "inf", "infinity", "nan" in any case.
FloatText ReadFloat(std::string_view s) {
  if (s.empty()) return {};
  {
    std::string_view t = s;
    double sign = 1;
    const bool signed_ = t[0] == '+' || t[0] == '-';
    if (signed_) {
      sign = t[0] == '-' ? -1 : 1;
      t.remove_prefix(1);
    }
    if (EqualFold(t, "inf") || EqualFold(t, "infinity")) {
      return {sign * std::numeric_limits<double>::infinity(), true};
    }
    if (!signed_ && EqualFold(t, "nan")) return {std::numeric_limits<double>::quiet_NaN(), true};
  }
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  const bool hex = i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x';
  if (hex) i += 2;
  const auto isDigit = [&](char c) {
    return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
               : std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  bool digits = false, point = false, underscores = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (point) return {};
      point = true;
    } else if (isDigit(c)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return {};
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        expDigits = true;
      }
    }
    if (!expDigits) return {};
  } else if (hex) {
    return {};  // a hexadecimal mantissa needs its exponent
  }
  if (i != s.size()) return {};
  if (underscores && !UnderscoresOK(s, hex)) return {};
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean += c;
  }
  // The C locale's decimal point, whatever locale the process runs in.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  errno = 0;
  char* end = nullptr;
  const double v = ::strtod_l(clean.c_str(), &end, cLocale);
  if (end != clean.c_str() + clean.size()) return {};
  if (errno == ERANGE && std::isinf(v)) return {v, false};
  return {v, true};
}

// A decimal integer: an optional sign and digits, within 64 bits.
std::optional<std::int64_t> ReadInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> ReadBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True", "on"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return std::nullopt;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kText:
    case Kind::kOptionalText:
      return "string";
    case Kind::kInt:
      return "int64";
    case Kind::kNumber:
      return "float64";
    case Kind::kBool:
      return "bool";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

const BodyField* Match(const std::vector<BodyField>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// ---------------------------------------------------------------------------------------------
// JSON bodies, read as a stream of events: values of known keys go straight into their fields
// and everything else is passed over, so a large or deeply nested body costs no more memory
// than its own text.

class JsonReader {
 public:
  using json = nlohmann::json;

  explicit JsonReader(const std::vector<BodyField>& root) : root_(root) {}

  bool null() { return scalar(Value::Of(Value::kNull)); }
  bool boolean(bool v) {
    Value x = Value::Of(Value::kBool);
    x.b = v;
    return scalar(x);
  }
  bool number_integer(json::number_integer_t v) {
    Value x = Value::Of(Value::kNumber);
    x.isInt = true;
    x.i = v;
    x.d = static_cast<double>(v);
    x.literal = std::to_string(v);
    return scalar(x);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Value x = Value::Of(Value::kNumber);
    x.isInt = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    x.i = x.isInt ? static_cast<std::int64_t>(v) : 0;
    x.d = static_cast<double>(v);
    x.literal = std::to_string(v);
    return scalar(x);
  }
  bool number_float(json::number_float_t v, const std::string& literal) {
    Value x = Value::Of(Value::kNumber);
    x.d = v;
    x.literal = literal;
    return scalar(x);
  }
  bool string(std::string& v) {
    Value x = Value::Of(Value::kString);
    x.text = &v;
    return scalar(x);
  }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (skip_ == 0 && !frames_.empty()) {
      pending_ = Match(*frames_.back().fields, k);
      pendingPath_ = pending_ ? Join(frames_.back().path, pending_->key) : std::string();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_ = e.what();
    return false;
  }

  const std::optional<std::string>& syntaxError() const { return syntax_; }
  const std::optional<std::string>& typeError() const { return type_; }

 private:
  struct Value {
    enum Type { kNull, kBool, kNumber, kString };
    static Value Of(Type t) {
      Value v;
      v.type = t;
      return v;
    }
    Type type = kNull;
    bool b = false;
    bool isInt = false;
    std::int64_t i = 0;
    double d = 0;
    std::string literal;
    std::string* text = nullptr;
  };
  struct Frame {
    const std::vector<BodyField>* fields;
    std::string path;
  };

  void fail(std::string_view what, const std::string& path, Kind kind) {
    if (!type_) {
      type_ = base::Sprintf("json: cannot unmarshal %s into field %s of type %s", what, path,
                            KindName(kind));
    }
  }

  // The field the next value goes to, or none (unknown key, or a value inside something that
  // is passed over).
  const BodyField* take(std::string& path) {
    const BodyField* f = pending_;
    pending_ = nullptr;
    path = std::move(pendingPath_);
    return f;
  }

  bool scalar(const Value& v) {
    if (skip_ > 0) return true;
    if (!started_) {
      started_ = true;
      if (v.type != Value::kNull) {
        const char* what = v.type == Value::kBool     ? "bool"
                           : v.type == Value::kNumber ? "number"
                                                      : "string";
        if (!type_) type_ = base::Sprintf("json: cannot unmarshal %s into a request object", what);
      }
      return true;
    }
    std::string path;
    const BodyField* f = take(path);
    if (f == nullptr || v.type == Value::kNull) {
      if (f != nullptr && f->kind == Kind::kOptionalText) {
        static_cast<std::optional<std::string>*>(f->target)->reset();
      }
      return true;
    }
    switch (f->kind) {
      case Kind::kText:
      case Kind::kOptionalText:
        if (v.type != Value::kString) break;
        if (f->kind == Kind::kText) {
          *static_cast<std::string*>(f->target) = std::move(*v.text);
        } else {
          *static_cast<std::optional<std::string>*>(f->target) = std::move(*v.text);
        }
        return true;
      case Kind::kInt:
        if (v.type != Value::kNumber) break;
        if (!v.isInt) {
          fail("number " + v.literal, path, f->kind);
          return true;
        }
        *static_cast<std::int64_t*>(f->target) = v.i;
        return true;
      case Kind::kNumber:
        if (v.type != Value::kNumber) break;
        *static_cast<double*>(f->target) = v.d;
        return true;
      case Kind::kBool:
        if (v.type != Value::kBool) break;
        *static_cast<bool*>(f->target) = v.b;
        return true;
      case Kind::kObject:
        break;
    }
    fail(v.type == Value::kBool     ? "bool"
         : v.type == Value::kNumber ? "number"
                                    : "string",
         path, f->kind);
    return true;
  }

  bool open(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (!started_) {
      started_ = true;
      if (object) {
        frames_.push_back({&root_, std::string()});
      } else {
        if (!type_) type_ = "json: cannot unmarshal array into a request object";
        ++skip_;
      }
      return true;
    }
    std::string path;
    const BodyField* f = take(path);
    if (f != nullptr && object && f->kind == Kind::kObject) {
      frames_.push_back({&f->nested, std::move(path)});
      return true;
    }
    if (f != nullptr) fail(object ? "object" : "array", path, f->kind);
    ++skip_;
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
    } else if (!frames_.empty()) {
      frames_.pop_back();
    }
    pending_ = nullptr;
    return true;
  }

  const std::vector<BodyField>& root_;
  std::vector<Frame> frames_;  // objects being read into records; at most two deep
  std::size_t skip_ = 0;       // depth inside containers passed over
  bool started_ = false;
  const BodyField* pending_ = nullptr;
  std::string pendingPath_;
  std::optional<std::string> syntax_;
  std::optional<std::string> type_;
};

// The reader's message without its library prefix, kept to a readable length (it quotes the
// input near the fault, which may be a whole large text).
std::string SyntaxText(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  constexpr std::size_t kMax = 200;
  if (what.size() <= kMax) return std::string(what);
  return std::string(what.substr(0, kMax)) + "...";
}

std::optional<BodyError> DecodeJson(std::string_view body, const std::vector<BodyField>& fields) {
  const std::optional<std::string> repaired = RepairUtf8(body);
  if (repaired) body = *repaired;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return BodyError{500, "unexpected end of JSON input"};
  }
  JsonReader reader(fields);
  nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
  if (reader.syntaxError()) return BodyError{500, SyntaxText(*reader.syntaxError())};
  if (reader.typeError()) return BodyError{500, *reader.typeError()};
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Form bodies.

// "image[vehicle]" and "image.vehicle" name the same field.
std::string FormPath(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '[') {
      out += '.';
    } else if (c != ']') {
      out += c;
    }
  }
  return out;
}

// Puts named text values into the fields: form fields, and the elements of an XML body.
// `convertError` words the failure of a value that does not read as its field's type (one %q: the
// name).
std::optional<BodyError> ApplyForm(
    const std::vector<std::pair<std::string, std::string>>& pairs,
    const std::vector<BodyField>& fields,
    const char* convertError = "schema: error converting value for %q") {
  // The last value of every name, names in the order of their first appearance.
  std::vector<std::pair<std::string, std::string>> last;
  std::map<std::string, std::size_t> index;
  for (const auto& [name, value] : pairs) {
    const auto [it, fresh] = index.emplace(name, last.size());
    if (fresh) {
      last.emplace_back(name, value);
    } else {
      last[it->second].second = value;
    }
  }
  for (const auto& [name, value] : last) {
    const std::string path = FormPath(name);
    const auto dot = path.find('.');
    const BodyField* f = Match(fields, std::string_view(path).substr(0, dot));
    if (f != nullptr && dot != std::string::npos) {
      f = f->kind == Kind::kObject ? Match(f->nested, std::string_view(path).substr(dot + 1))
                                   : nullptr;
    } else if (f != nullptr && f->kind == Kind::kObject) {
      f = nullptr;  // a nested record takes its values under its own names only
    }
    if (f == nullptr) continue;
    const auto bad = [&] { return BodyError{500, base::Sprintf(convertError, name)}; };
    switch (f->kind) {
      case Kind::kText:
        *static_cast<std::string*>(f->target) = value;
        break;
      case Kind::kOptionalText:
        *static_cast<std::optional<std::string>*>(f->target) = value;
        break;
      case Kind::kInt:
        if (value.empty()) break;
        if (const auto v = ReadInt(value)) {
          *static_cast<std::int64_t*>(f->target) = *v;
        } else {
          return bad();
        }
        break;
      case Kind::kNumber: {
        if (value.empty()) break;
        const FloatText v = ReadFloat(value);
        if (!v.ok) return bad();
        *static_cast<double*>(f->target) = v.value;
        break;
      }
      case Kind::kBool:
        if (value.empty()) break;
        if (const auto v = ReadBool(value)) {
          *static_cast<bool*>(f->target) = *v;
        } else {
          return bad();
        }
        break;
      case Kind::kObject:
        break;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// XML bodies.

// The text of an element: its own character data, markup of its children left out.
std::string XmlText(const pugi::xml_node& element) {
  std::string text;
  for (const pugi::xml_node& n : element.children()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
  }
  return text;
}

// The root element stands for the request object, whatever its name; its child elements are
// the keys, and their child elements the keys of a nested record ("image"). Values are the
// elements' texts, read as form values are. The parser expands no entities beyond the five
// predefined ones and character references, and reads no external documents.
std::optional<BodyError> DecodeXml(std::string_view body, const std::vector<BodyField>& fields) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return BodyError{500,
                     base::Sprintf("XML syntax error at offset %d: %s",
                                   static_cast<long long>(parsed.offset), parsed.description())};
  }
  std::vector<std::pair<std::string, std::string>> values;
  for (const pugi::xml_node& key : doc.document_element().children()) {
    if (key.type() != pugi::node_element) continue;
    bool record = false;
    for (const pugi::xml_node& inner : key.children()) {
      if (inner.type() != pugi::node_element) continue;
      record = true;
      values.emplace_back(std::string(key.name()) + "." + inner.name(), XmlText(inner));
    }
    if (!record) values.emplace_back(key.name(), XmlText(key));
  }
  return ApplyForm(values, fields, "xml: error converting value for %q");
}

// The value of parameter `name` of a Content-Type ("boundary"), unquoted.
std::string TypeParameter(std::string_view contentType, std::string_view name) {
  std::size_t at = contentType.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = contentType.substr(at + 1);
    const auto next = rest.find(';');
    std::string_view param = TrimSpace(rest.substr(0, next));
    at = next == std::string_view::npos ? next : at + 1 + next;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !EqualFold(TrimSpace(param.substr(0, eq)), name)) continue;
    std::string_view value = TrimSpace(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::string();
}

// The text fields of a multipart form; parts that carry a file are left out.
std::expected<std::vector<std::pair<std::string, std::string>>, BodyError> ReadMultipart(
    std::string_view contentType, std::string_view body) {
  const std::string boundary = TypeParameter(contentType, "boundary");
  if (boundary.empty()) return std::unexpected(BodyError{500, "multipart: no boundary"});
  const std::string delimiter = "--" + boundary;
  const auto broken = [] { return std::unexpected(BodyError{500, "multipart: malformed body"}); };
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = body.find(delimiter);
  // Anything before the first delimiter is a preamble, ended by a line break.
  if (at == std::string_view::npos || (at != 0 && (at < 2 || body.substr(at - 2, 2) != "\r\n"))) {
    return broken();
  }
  for (;;) {
    at += delimiter.size();
    if (body.substr(at, 2) == "--") return fields;
    // Blanks may follow a delimiter before its line ends.
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t'))
      ++at;
    if (body.substr(at, 2) != "\r\n") return broken();
    at += 2;
    const auto headEnd = body.find("\r\n\r\n", at - 2);
    if (headEnd == std::string_view::npos) return broken();
    std::string_view head = body.substr(at, headEnd >= at ? headEnd - at : 0);
    const auto next =
        body.find("\r\n" + delimiter, headEnd + 4 > body.size() ? body.size() : headEnd + 2);
    if (next == std::string_view::npos || next < headEnd + 2) return broken();
    const std::size_t contentStart = std::min(headEnd + 4, next);
    const std::string_view content = body.substr(contentStart, next - contentStart);
    std::string name;
    bool file = false;
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!EqualFold(TrimSpace(line.substr(0, colon)), "content-disposition")) continue;
      const std::string_view value = line.substr(colon + 1);
      name = TypeParameter(value, "name");
      file = value.find("filename") != std::string_view::npos;
    }
    if (!name.empty() && !file) fields.emplace_back(std::move(name), std::string(content));
    at = next + 2;
  }
}

// The media type in lower case, parameters dropped; for a vendor type such as
// "application/vnd.api+json" the type it is written in ("application/json").
std::string MediaType(std::string_view contentType) {
  std::string t = LowerText(TrimSpace(contentType.substr(0, contentType.find(';'))));
  const auto plus = t.find('+');
  const auto slash = t.find('/');
  if (plus != std::string::npos && slash != std::string::npos && slash < plus) {
    t = t.substr(0, slash + 1) + t.substr(plus + 1);
  }
  return t;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<BodyError> DecodeBody(std::string_view contentType, std::string_view body,
                                    const std::vector<BodyField>& fields) {
  const std::string type = MediaType(contentType);
  if (EndsWith(type, "json")) return DecodeJson(body, fields);
  if (type == "application/x-www-form-urlencoded") return ApplyForm(DecodeForm(body), fields);
  if (type == "application/xml" || type == "text/xml") return DecodeXml(body, fields);
  if (type == "multipart/form-data") {
    auto parts = ReadMultipart(contentType, body);
    if (!parts) return parts.error();
    return ApplyForm(*parts, fields);
  }
  return BodyError{422, "Unprocessable Entity"};
}

std::int64_t ParseRateText(std::string_view text) {
  const FloatText f = ReadFloat(text);
  const double v = f.value;  // 0 when unreadable, ±inf beyond the range
  if (std::isnan(v)) return 0;
  // 2^63: the first value past the largest 64-bit integer.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace api
