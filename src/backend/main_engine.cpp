/*
 * Asks the main engine for the package of a gate's location over HTTP GET and decodes the nested
 * JSON answer in layers. MainEngineResponse::Decode reads the top-level fields and passes "data"
 * to DecodePackage, which passes each "features" entry to DecodeFeature. Each layer dumps its JSON
 * value back to text and runs it through DecodeAnswer, so the same key-table decoding applies at
 * every depth. MainEnginePackageCheck escapes the gate id into one path segment and refuses URLs
 * with control characters. It fills the result's gate id, package and features only when both the
 * exchange and the decoding succeed.
 */
#include "backend/main_engine.h"

#include "backend/answer.h"
#include "backend/time_text.h"
#include "http/api_log.h"

namespace api {
namespace {

// The gate id as one path segment: everything but letters, digits and "-._~" is escaped, so an
// odd id can never change the route.
std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first and then the low one. '/' (0x2F) becomes "%2F", and each byte
      // of a multi-byte UTF-8 character is escaped on its own: 0xC3 0xA9 becomes "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

base::Error DecodeFeature(const nlohmann::json& value, Feature& f) {
  using K = AnswerField::Kind;
  const AnswerField fields[] = {{"code", K::kText, &f.Code},
                                {"name", K::kText, &f.Name},
                                {"enabled", K::kBool, &f.Enabled},
                                {"feature_active", K::kBool, &f.FeatureActive}};
  // DecodeAnswer takes text, so the entry is dumped back to JSON text and decoded with the same
  // key and type checks as the whole answer.
  return DecodeAnswer(value.dump(), fields);
}

base::Error DecodePackage(const nlohmann::json& data, MainEngineResponse::Package& p) {
  using K = AnswerField::Kind;
  // Taken as any JSON value, so that a null list and a list of the wrong type can be told apart
  // afterwards.
  nlohmann::json features;
  const AnswerField fields[] = {{"location_id", K::kInt, &p.LocationID},
                                {"location_name", K::kText, &p.LocationName},
                                {"gate_id", K::kText, &p.GateID},
                                {"package", K::kText, &p.PackageName},
                                {"features", K::kAny, &features}};
  if (auto err = DecodeAnswer(data.dump(), fields)) return err;
  // With no feature list, HasFeatures stays false, and the check's result later keeps its features
  // absent.
  if (features.is_null()) return base::Error();
  if (!features.is_array()) {
    // A string under "features", for example, gives "json: cannot unmarshal string into field
    // features of type array".
    return base::Error(base::Sprintf("json: cannot unmarshal %s into field features of type array",
                                     features.type_name()));
  }
  // Set before the loop, so an empty array still counts as present.
  p.HasFeatures = true;
  for (const auto& item : features) {
    Feature f;
    // The first bad entry fails the whole package.
    if (auto err = DecodeFeature(item, f)) return err;
    p.Features.push_back(std::move(f));
  }
  return base::Error();
}

}  // namespace

base::Error MainEngineResponse::Decode(std::string_view body) {
  using K = AnswerField::Kind;
  nlohmann::json data;
  const AnswerField fields[] = {{"status", K::kInt, &Status},
                                {"code", K::kInt, &Code},
                                {"message", K::kText, &Message},
                                {"data", K::kObject, &data}};
  if (auto err = DecodeAnswer(body, fields)) return err;
  // A null "data" is still a success, with Data left at its defaults.
  if (data.is_null()) return base::Error();
  return DecodePackage(data, Data);
}

ApiMainEngine::ApiMainEngine(std::string baseUrl, std::chrono::milliseconds timeout)
    : baseUrl_(std::move(baseUrl)), client_(timeout) {}

PackageCheckResult ApiMainEngine::MainEnginePackageCheck(const std::string& gateID) {
  auto& log = LogClient();
  PackageCheckResult result;
  const std::int64_t start = GetTimestamp();
  const std::string startText = GetTimeStr();

  HttpRequest request;
  request.method = "GET";
  request.url =
      baseUrl_ + "/api/v1/main-engine/location-package/" + PathSegment(gateID) + "/manless";
  // The main engine is not the backend: it gets no bearer token.
  request.headers.emplace_back("Content-Type", "application/json");
  // PathSegment escapes every control character, so such a character can only come from baseUrl_.
  for (unsigned char c : request.url) {
    if (c < 0x20 || c == 0x7F) {
      result.err =
          base::Error(base::Sprintf("parse %q: invalid control character in URL", request.url));
      log.Errorf("main engine package check request failed: %s", result.err.text());
      return result;
    }
  }

  auto response = client_.Do(request);
  MainEngineResponse answer;
  // Either a transport error or a decoding error fails the check. The status code is only logged,
  // never tested.
  if (!response) {
    result.err = response.error();
  } else {
    result.err = answer.Decode(response->body);
  }
  if (result.err) {
    log.Errorf("main engine package check failed: %s", result.err.text());
    return result;
  }

  const std::int64_t finish = GetTimestamp();
  const std::string finishText = GetTimeStr();
  log.Info("main engine package check status status code: ", response->status);
  log.Info("main engine package check status err code ", answer.Code);
  log.Infof("main engine package check status response: %v", answer);
  log.Info("main engine package check status start: ", startText);
  log.Info("main engine package check status finish: ", finishText);
  log.Infof("main engine package check status latency: %d ms", finish - start);
  log.Infof("main engine package check status: %s", answer.Message);

  result.gateIDResp = answer.Data.GateID;
  result.pkg = answer.Data.PackageName;
  // Moved only when the list was present, so an empty list gives an engaged but empty optional,
  // while a missing list leaves it absent.
  if (answer.Data.HasFeatures) result.features = std::move(answer.Data.Features);
  return result;
}

}  // namespace api
