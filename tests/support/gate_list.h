// A complete gate-list answer of the backend for tests that fetch gate parameters or start a
// whole controller: one gate with every required property (pins and devices of a typical board,
// local addresses that lead nowhere), which a test changes only where it matters.
//
//   GateList list("G1");
//   list.Set("ui_base_url", display.url()).Remove("pinout_loop2");
//   fake.On("GET", "/api/v2/gate/list", list.ToReply());
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_backend.h"

namespace testing_support {

// The 29 properties a gate cannot start without, with working values (texts, as the backend
// sends them).
nlohmann::json RequiredGateProperties();

class GateList {
 public:
  // One entry gate "G1"-style with the required properties and no optional ones.
  explicit GateList(std::string gateId);

  // Sets a property (overrides a required one or adds an optional one); any JSON value, null too.
  GateList& Set(const std::string& key, nlohmann::json value);
  // Removes a property.
  GateList& Remove(const std::string& key);
  // Sets a field of the gate object itself: "name", "type", "vehicle_type", "location_name", ...
  GateList& Field(const std::string& key, nlohmann::json value);
  // Another gate of the location, listed before this one (`first`) or after it.
  GateList& AddGate(nlohmann::json gate, bool first = false);

  // This gate's object and the whole answer {"status":1,"message":..,"data":{"gate_list":[..]}}.
  nlohmann::json Gate() const;
  nlohmann::json Answer() const;
  testing_support::Reply ToReply() const;

 private:
  nlohmann::json gate_;
  nlohmann::json before_ = nlohmann::json::array();
  nlohmann::json after_ = nlohmann::json::array();
};

}  // namespace testing_support
