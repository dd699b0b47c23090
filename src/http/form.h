// URL-encoded form bodies of the backend requests: keys in ascending byte order, each key as
// often as it was added with its values in the order added, an empty value as "key=".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

class Form {
 public:
  Form& Add(std::string key, std::string value) {
    fields_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Query escaping: letters, digits and "-_.~" stay, a space becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);

// The fields of an encoded form, in order, decoded. Malformed escapes are kept as they are.
std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view body);

}  // namespace api
