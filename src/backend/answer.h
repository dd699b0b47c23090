// Decoding of the backend's JSON answers into records.
//
// Keys match the record's keys regardless of letter case (the last matching key of the answer
// wins), unknown keys are ignored, a null leaves a field as it is, and a value of the wrong JSON
// type makes the whole answer undecodable. Only the first JSON value of a body is read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/gofmt_json.h"

namespace api {

// One key of an answer record and where its value goes.
struct AnswerField {
  enum class Kind { kInt, kText, kBool, kObject, kAny };
  std::string_view key;
  Kind kind;
  void* target;  // int*, std::string*, bool*, nlohmann::json* (object or any)
};

// Parses `body` and fills the fields. Errors: not JSON, not an object (null is accepted and
// fills nothing), or a value of the wrong type ("code" as text, "data" as an array).
base::Error DecodeAnswer(std::string_view body, std::span<const AnswerField> fields);

// The common answer of most backend operations.
struct ApiClientResponse {
  int Code = 0;
  int Status = 0;
  std::string Message;
  std::string Token;
  nlohmann::json Data;  // an object, or null when the answer has none

  auto goFields() const {
    return std::tuple{base::Field("Code", Code), base::Field("Status", Status),
                      base::Field("Message", Message), base::Field("Token", Token),
                      base::FieldValue("Data", base::JsonMap{&Data})};
  }
  base::Error Decode(std::string_view body);
};

// The smaller answers: "code", "status", "message" (and "token" for help requests).
struct StatusResponse {
  int Code = 0;
  int Status = 0;
  std::string Message;

  auto goFields() const {
    return std::tuple{base::Field("Code", Code), base::Field("Status", Status),
                      base::Field("Message", Message)};
  }
  base::Error Decode(std::string_view body);
};

struct AskHelpResponse {
  int Code = 0;
  int Status = 0;
  std::string Message;
  std::string Token;

  auto goFields() const {
    return std::tuple{base::Field("Code", Code), base::Field("Status", Status),
                      base::Field("Message", Message), base::Field("Token", Token)};
  }
  base::Error Decode(std::string_view body);
};

// Reading values of a decoded "data" object. Each returns nothing when the key is absent, null
// or of another JSON type.
const nlohmann::json* Find(const nlohmann::json& object, std::string_view key);
std::optional<std::string> TextOf(const nlohmann::json& object, std::string_view key);
std::optional<double> NumberOf(const nlohmann::json& object, std::string_view key);
const nlohmann::json* ObjectOf(const nlohmann::json& object, std::string_view key);

}  // namespace api
