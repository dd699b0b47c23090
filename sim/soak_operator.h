// The operator and the attendant: the commands of the operator's tools on the gate's local API
// (open, close, reset, a parking rate, a free exit) and the attendant at the gate, who takes
// cash and scans its code. Each exchange goes on the timeline.
//
// Thread-safety: one caller at a time (the driver's task).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "sim/sim_gate.h"

namespace sim::soak {

// The stay an operator's rate command names.
struct StayFacts {
  std::string trxId, plate;
  std::chrono::minutes parked{0};
};

class Operator {
 public:
  explicit Operator(SimGate& gate);

  // POST /api/v1/gate/set_state; whether the gate took it.
  bool SetGateState(const std::string& state);
  // POST /api/v1/gate/reset_transaction.
  bool Reset();
  // POST /api/v1/gate/set_parking_rate for the stay, with the rate `amount` (0: a free exit).
  bool SetRate(const StayFacts& stay, std::int64_t amount);
  // The attendant takes the driver's cash and scans the cash code of passage `index`.
  void Cash(int index);

 private:
  // Posts `body` to the local API's `route`; whether the answer says the gate took it.
  bool post(const std::string& route, const std::string& body, const std::string& what);

  SimGate& gate_;
};

}  // namespace sim::soak
