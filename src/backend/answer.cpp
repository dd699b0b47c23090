/*
 * Turns backend JSON answer bodies into the fields of answer records. Each record's Decode builds
 * a table of AnswerField entries (key, expected kind, pointer to the member) and passes it to
 * DecodeAnswer. DecodeAnswer parses the first JSON value, matches each answer key against the
 * table regardless of case, checks the JSON type and writes through the pointer. Find, TextOf,
 * NumberOf and ObjectOf then read single values out of a decoded "data" object.
 */
#include "backend/answer.h"

#include <cctype>
#include <limits>
#include <sstream>

namespace api {
namespace {

// Compares byte by byte after lower-casing, so "Status" equals "status"; strings of different
// length are unequal at once. The cast to unsigned char keeps bytes above 0x7F valid arguments for
// std::tolower.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The message names the JSON type found, the record's key (not the answer's spelling) and the
// wanted type, e.g. "json: cannot unmarshal string into field code of type int".
base::Error TypeError(const nlohmann::ordered_json& v, std::string_view key,
                      std::string_view want) {
  return base::Error(base::Sprintf("json: cannot unmarshal %s into field %s of type %s",
                                   v.type_name(), key, want));
}

}  // namespace

base::Error DecodeAnswer(std::string_view body, std::span<const AnswerField> fields) {
  nlohmann::ordered_json root;
  try {
    // Reading from a stream takes the first JSON value and leaves whatever follows.
    std::istringstream in{std::string(body)};
    in >> root;
  } catch (const nlohmann::json::exception& e) {
    // An empty body reports "EOF" instead of the parser's message.
    return base::Error(body.empty() ? std::string("EOF") : std::string(e.what()));
  }
  // A literal null answer is accepted and leaves every field as it was.
  if (root.is_null()) return base::Error();
  if (!root.is_object()) {
    return base::Error(base::Sprintf("json: cannot unmarshal %s into an answer", root.type_name()));
  }
  // Keeps only the earliest type error; later keys are still decoded and written.
  base::Error first;
  for (const auto& [key, value] : root.items()) {
    for (const auto& f : fields) {
      // A key fills at most one field (the break below), and each matching key overwrites, so with
      // "Code" then "code" the later one wins.
      if (!EqualFold(key, f.key)) continue;
      // A null value leaves the field untouched and counts as no error.
      if (value.is_null()) break;
      base::Error err;
      switch (f.kind) {
        case AnswerField::Kind::kInt: {
          // Accepts only integers in int's range: 42 fits, 3000000000 fails both tests and 1.5 is
          // not an integer, so both give a type error.
          const bool fits = (value.is_number_integer() &&
                             value.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                             value.get<std::int64_t>() <= std::numeric_limits<int>::max()) ||
                            (value.is_number_unsigned() &&
                             value.get<std::uint64_t>() <=
                                 static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
          if (fits) {
            *static_cast<int*>(f.target) = value.get<int>();
          } else {
            err = TypeError(value, f.key, "int");
          }
          break;
        }
        case AnswerField::Kind::kText:
          if (value.is_string()) {
            *static_cast<std::string*>(f.target) = value.get<std::string>();
          } else {
            err = TypeError(value, f.key, "string");
          }
          break;
        case AnswerField::Kind::kBool:
          if (value.is_boolean()) {
            *static_cast<bool*>(f.target) = value.get<bool>();
          } else {
            err = TypeError(value, f.key, "bool");
          }
          break;
        case AnswerField::Kind::kObject:
          if (value.is_object()) {
            *static_cast<nlohmann::json*>(f.target) = nlohmann::json::parse(value.dump());
          } else {
            err = TypeError(value, f.key, "object");
          }
          break;
        // Takes any non-null type, arrays and scalars included, without a type check.
        case AnswerField::Kind::kAny:
          *static_cast<nlohmann::json*>(f.target) = nlohmann::json::parse(value.dump());
          break;
      }
      if (err && !first) first = err;
      break;
    }
  }
  return first;
}

// "data" is written only when it is an object; otherwise Data keeps its earlier value and an error
// is returned.
base::Error ApiClientResponse::Decode(std::string_view body) {
  using K = AnswerField::Kind;
  const AnswerField fields[] = {{"code", K::kInt, &Code},
                                {"status", K::kInt, &Status},
                                {"message", K::kText, &Message},
                                {"token", K::kText, &Token},
                                {"data", K::kObject, &Data}};
  return DecodeAnswer(body, fields);
}

base::Error StatusResponse::Decode(std::string_view body) {
  using K = AnswerField::Kind;
  const AnswerField fields[] = {
      {"code", K::kInt, &Code}, {"status", K::kInt, &Status}, {"message", K::kText, &Message}};
  return DecodeAnswer(body, fields);
}

base::Error AskHelpResponse::Decode(std::string_view body) {
  using K = AnswerField::Kind;
  const AnswerField fields[] = {{"code", K::kInt, &Code},
                                {"status", K::kInt, &Status},
                                {"message", K::kText, &Message},
                                {"token", K::kText, &Token}};
  return DecodeAnswer(body, fields);
}

// A non-object input, an absent key and a null value all give nullptr, so callers test one
// condition.
const nlohmann::json* Find(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> TextOf(const nlohmann::json& object, std::string_view key) {
  const auto* v = Find(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Integer and floating values are both returned as double.
std::optional<double> NumberOf(const nlohmann::json& object, std::string_view key) {
  const auto* v = Find(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

const nlohmann::json* ObjectOf(const nlohmann::json& object, std::string_view key) {
  const auto* v = Find(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

}  // namespace api
