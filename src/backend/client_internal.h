// Small pieces the backend operations share: the start/finish/latency lines and the reading of
// the answers' values. Only the client's own sources include this header.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/answer.h"
#include "backend/time_text.h"
#include "logger/sync.h"

namespace api::client_detail {

// When an operation began, for its start, finish and latency lines. The latency covers the
// whole operation: building the request, the exchange and the decoding.
struct OpClock {
  std::int64_t startMs = GetTimestamp();
  std::string startText = GetTimeStr();

  // "<start><start time>", "<finish><finish time>", then `latencyFormat` ("... %d ms") with the
  // milliseconds since the start.
  void Log(logger::LoggerSync& log, std::string_view start, std::string_view finish,
           std::string_view latencyFormat) const {
    const std::int64_t finishMs = GetTimestamp();
    const std::string finishText = GetTimeStr();
    log.Info(start, startText);
    log.Info(finish, finishText);
    log.Infof(latencyFormat, finishMs - startMs);
  }
};

// The text under `key`, empty when absent or not a text.
inline std::string TextOr(const nlohmann::json& object, std::string_view key) {
  return TextOf(object, key).value_or(std::string());
}

// A yes/no number of the answer: false when absent or not a number.
inline bool FlagOf(const nlohmann::json& object, std::string_view key) {
  const auto v = NumberOf(object, key);
  return v && Float2bool(*v);
}

// The three picture references of an "image" object (each empty when absent).
struct Images {
  std::string licensePlate, vehicle, face;
};
inline Images ImagesOf(const nlohmann::json* image) {
  if (image == nullptr) return {};
  return {TextOr(*image, "license_plate"), TextOr(*image, "vehicle"), TextOr(*image, "face")};
}

}  // namespace api::client_detail
