/*
 * Reads and writes the gate's configuration record in YAML or JSON through one field table that
 * pairs each member with its YAML key and its JSON field name. ReadConfig picks the parser from
 * the file name's last four characters and logs any failure. UpdateConfig writes every field back
 * as YAML under the same keys, so a written file reads back through ParseYamlConfig.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/file.h"

namespace config {
namespace {

// Field table of the record: how each key is read and written, in field order.
enum class Kind { kText, kInt };
// Exactly one of text and number is set, matching kind; the other stays null.
struct FieldRef {
  Kind kind;
  const char* yamlKey;
  const char* name;
  std::string Config::*text = nullptr;
  int Config::*number = nullptr;
};

// This order is the key order of the written YAML, and JSON keys match the first entry whose name
// fits.
const FieldRef kFields[] = {
    {Kind::kText, "base_url", "BaseUrl", &Config::BaseUrl},
    {Kind::kText, "user_name", "UserName", &Config::UserName},
    {Kind::kText, "password", "Password", &Config::Password},
    {Kind::kInt, "timeout", "Timeout", nullptr, &Config::Timeout},
    {Kind::kInt, "renew_rate", "RenewRate", nullptr, &Config::RenewRate},
    {Kind::kInt, "location", "Location", nullptr, &Config::Location},
    {Kind::kText, "gate", "Gate", &Config::Gate},
};

// Anything that is neither a sequence nor a map, scalars included, is reported as !!str.
std::string NodeKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!str";
  }
}

}  // namespace

base::Result<Config> ParseYamlConfig(const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    // mark.line counts from zero, hence the added one.
    return base::Fail("yaml: " + e.msg + " at line " + std::to_string(e.mark.line + 1));
  }
  Config c;
  // An empty document, or one holding only null, gives the default record without error.
  if (!root || root.IsNull()) return c;
  if (!root.IsMap()) return base::Fail("yaml: cannot unmarshal " + NodeKind(root) + " into Config");
  for (const auto& f : kFields) {
    const YAML::Node n = root[f.yamlKey];
    // Missing keys and null values leave the default; keys outside the table are never looked up,
    // so they are ignored.
    if (!n || n.IsNull()) continue;
    if (!n.IsScalar()) {
      return base::Fail(std::string("yaml: cannot unmarshal ") + NodeKind(n) + " into " +
                        f.yamlKey);
    }
    if (f.kind == Kind::kText) {
      c.*f.text = n.Scalar();
      continue;
    }
    try {
      // Text that does not read as an int, such as abc for timeout, fails the whole parse.
      c.*f.number = n.as<int>();
    } catch (const YAML::Exception&) {
      return base::Fail(std::string("yaml: cannot unmarshal `") + n.Scalar() + "` into " +
                        f.yamlKey + " (an integer)");
    }
  }
  return c;
}

namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// JSON keys are the field names, matched regardless of letter case; the last matching key wins.
base::Result<Config> ParseJsonConfig(const std::string& content) {
  // Empty or all-blank content fails here, before the parser sees it.
  if (std::ranges::all_of(content, [](unsigned char ch) { return std::isspace(ch); })) {
    return base::Fail("unexpected end of JSON input");
  }
  nlohmann::ordered_json root;
  try {
    root = nlohmann::ordered_json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  Config c;
  if (root.is_null()) return c;
  if (!root.is_object()) {
    return base::Fail(std::string("json: cannot unmarshal ") + root.type_name() + " into Config");
  }
  // ordered_json iterates in document order, which makes the last matching key the last one in the
  // text.
  for (const auto& [key, value] : root.items()) {
    const auto f = std::ranges::find_if(
        kFields, [&](const FieldRef& r) { return SameNameIgnoringCase(key, r.name); });
    if (f == std::end(kFields) || value.is_null()) continue;
    if (f->kind == Kind::kText && value.is_string()) {
      c.*f->text = value.get<std::string>();
    } else if (f->kind == Kind::kInt && value.is_number_integer() &&
               value.get<std::int64_t>() >= INT32_MIN && value.get<std::int64_t>() <= INT32_MAX) {
      c.*f->number = value.get<int>();
    } else {
      return base::Fail(std::string("json: cannot unmarshal ") + value.type_name() +
                        " into Config." + f->name + " of type " +
                        (f->kind == Kind::kText ? "string" : "int"));
    }
  }
  return c;
}

// Built on first call and never freed.
logger::LoggerSync& Log() {
  static logger::LoggerSync* log = [] {
    auto* l = new logger::LoggerSync("CONFIG", false);
    l->SetDefaultStyle();
    return l;
  }();
  return *log;
}

// Any read or parse failure gives the default record.
Config NewConfig(const std::string& fileName) {
  auto config = ReadConfig(fileName);
  return config ? *config : Config{};
}

base::Result<Config> ReadConfig(const std::string& fileName) {
  auto& log = Log();
  // gate.yaml gives yaml; gate.yml gives .yml, which matches neither parser, so a readable
  // gate.yml returns the default record without error.
  const std::string format = fileName.size() >= 4 ? fileName.substr(fileName.size() - 4) : fileName;

  std::string content;
  base::Error err, readErr;
  if (auto data = base::ReadFile(fileName)) {
    content = std::move(*data);
  } else {
    err = readErr = data.error();
    log.Errorf("Reading file %s error: %v", fileName, err);
  }

  // A parse replaces the read error: empty content parses to an empty record without error.
  base::Result<Config> parsed = Config{};
  if (format == "yaml") {
    parsed = ParseYamlConfig(content);
    err = parsed ? base::Error() : parsed.error();
  } else if (format == "json") {
    // Unlike YAML, empty content fails here, so an unreadable JSON file reports the parse error
    // rather than the read error.
    parsed = ParseJsonConfig(content);
    err = parsed ? base::Error() : parsed.error();
  }
  if (err) {
    log.Errorf("Parsing file %s error: %v", fileName, err);
    return base::Fail(err);
  }
  // A read error cleared by a successful YAML parse of empty content is still returned.
  if (readErr) return base::Fail(readErr);
  return *parsed;
}

base::Error Config::UpdateConfig(const std::string& path) const {
  auto& log = Log();
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& f : kFields) {
    out << YAML::Key << f.yamlKey << YAML::Value;
    // Texts are always quoted so that a gate id such as 007 or a password such as yes reads
    // back as the same text.
    if (f.kind == Kind::kText) {
      out << YAML::DoubleQuoted << this->*f.text;
    } else {
      out << this->*f.number;
    }
  }
  out << YAML::EndMap;
  // Any emitter error stops the write, so the file on disk is left as it was.
  if (!out.good()) {
    base::Error err(out.GetLastError());
    log.Errorf("failed to marshal YAML: %v", err);
    return base::Error(base::Sprintf("failed to marshal YAML: %v", err));
  }
  std::string yaml = out.c_str();
  // The file is written atomically with mode 0600, readable by its owner only, since it holds the
  // password.
  yaml += '\n';
  if (auto err = base::WriteFileAtomic(path, yaml, 0600)) {
    log.Errorf("failed to write file: %v", err);
    return base::Error(base::Sprintf("failed to write file: %v", err));
  }
  log.Info("Configuration updated successfully");
  return base::Error();
}

}  // namespace config
