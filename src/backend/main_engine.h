// The gate's client of the main engine: which devices and features the gate's location has fitted
// and switched on.
//
// Thread-safety: MainEnginePackageCheck may run on any task; Cancel() may be called from another
// task while it runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "http/http.h"

namespace api {

// One entry of the location's feature list.
struct Feature {
  std::string Code;
  std::string Name;
  bool Enabled = false;
  bool FeatureActive = false;

  // A feature counts only when it is both enabled and active.
  bool IsEnabled() const { return Enabled && FeatureActive; }

  auto goFields() const {
    return std::tuple{base::Field("Code", Code), base::Field("Name", Name),
                      base::Field("Enabled", Enabled), base::Field("FeatureActive", FeatureActive)};
  }
};

// The main engine's answer. Only "data"."gate_id" and the features are relied on.
struct MainEngineResponse {
  struct Package {
    int LocationID = 0;
    std::string LocationName;
    std::string GateID;
    std::string PackageName;  // "package"
    std::vector<Feature> Features;
    bool HasFeatures = false;  // "features" was present (an empty list counts)

    auto goFields() const {
      return std::tuple{base::Field("LocationID", LocationID),
                        base::Field("LocationName", LocationName), base::Field("GateID", GateID),
                        base::Field("Package", PackageName), base::Field("Features", Features)};
    }
  };

  int Status = 0;
  int Code = 0;
  std::string Message;
  Package Data;

  auto goFields() const {
    return std::tuple{base::Field("Status", Status), base::Field("Code", Code),
                      base::Field("Message", Message), base::Field("Data", Data)};
  }
  // Keys match regardless of letter case; a value of the wrong JSON type is an error.
  base::Error Decode(std::string_view body);
};

struct PackageCheckResult {
  std::string gateIDResp;
  std::string pkg;
  // Absent (not an empty list) when the check failed or the answer carried no features.
  std::optional<std::vector<Feature>> features;
  base::Error err;
};

class ApiMainEngine {
 public:
  // NewApiMainEngine. `timeout` bounds each whole exchange: the main engine is asked during
  // start-up, which must not hang on it.
  ApiMainEngine(std::string baseUrl, std::chrono::milliseconds timeout);
  ApiMainEngine(const ApiMainEngine&) = delete;
  ApiMainEngine& operator=(const ApiMainEngine&) = delete;

  // Asks for the package and features of the location of `gateID`. Any decodable answer is a
  // success, whatever its "status" and "code".
  PackageCheckResult MainEnginePackageCheck(const std::string& gateID);

  // Aborts the exchange in flight and every later one.
  void Cancel() { client_.Cancel(); }

 private:
  std::string baseUrl_;
  HttpClient client_;
};

}  // namespace api
