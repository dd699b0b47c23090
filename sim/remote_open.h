// The backend's order to open the barrier for a vehicle that has paid where the gate cannot see
// it (a QRIS payment): the open command of the gate's local control API, with the payment as
// its reason and the transaction's plate and times.
//
// The gate does not serve its local control API yet. Until it does, the simulator carries the
// order out on the controller directly, step for step as the command does at an exit gate:
// store the plate, times and reason in the transaction, mark it successful, open the barrier,
// show the goodbye screen with the amount the gate asked for, play the goodbye prompt and clear the
// card payment's copy of the transaction. Once the API is there, this becomes a request to it.
#pragma once

#include <string>

#include "control/controller.h"

namespace sim {

struct OpenOrder {
  std::string reason;  // how the vehicle paid ("QRIS")
  std::string plate, inDate, outDate;
};

// Runs on the caller's task; the barrier opens on a task of the controller's.
void OpenForPaidExit(control::Controller& gate, const OpenOrder& order);

}  // namespace sim
