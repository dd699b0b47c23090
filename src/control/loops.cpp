// The vehicle loops: a vehicle arriving in front of the barrier, leaving it, and passing under it.
#include <chrono>
#include <string>

#include "backend/client.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "gpio/gpio.h"

namespace control {
namespace {

using config::State;

// Runs a loop or button handler once at a time: a handler that finds its step Processing
// refuses to run; otherwise the step is Processing while it runs and Done on every way out.
class StepGuard {
 public:
  StepGuard(config::Flag& flag, bool (config::Flag::*claim)(), void (config::Flag::*set)(State))
      : flag_(flag), set_(set), taken_((flag_.*claim)()) {}
  ~StepGuard() {
    if (taken_) (flag_.*set_)(State::Done);
  }
  bool taken() const { return taken_; }

 private:
  config::Flag& flag_;
  void (config::Flag::*set_)(State);
  bool taken_;
};

}  // namespace

bool Controller::loop1Occupied() {
  return gpioHandler && gpioHandler->GetLoop1State();
}

void Controller::loop1FallHandler() {
  StepGuard step(flag, &config::Flag::ClaimLoop1FallState, &config::Flag::SetLoop1FallState);
  if (!step.taken()) {
    log.Warn("loop 1 fall in processing");
    return;
  }
  // HO gates serve a vehicle only while the barrier is down.
  if (gate.Get(&config::Gate::HO) && gpioHandler->GetLimitDownState()) {
    log.Warn("barier not closed");
    return;
  }
  if (!sleep(std::chrono::milliseconds(gate.Get(&config::Gate::CheckLprDelay)))) return;
  if (!loop1Occupied()) {
    log.Warn("loop 1 bouncing detected");
    return;
  }
  if (flag.GetLPRCheckedStatus()) {
    log.Warn("LPR has been checked, reset gate to retry the transaction");
    return;
  }
  cycleMonitor->Start();
  generateTrackingCode();
  checkLPR();
}

void Controller::loop1RiseHandler() {
  StepGuard step(flag, &config::Flag::ClaimLoop1RiseState, &config::Flag::SetLoop1RiseState);
  if (!step.taken()) {
    log.Warn("loop 1 rise in processing");
    return;
  }
  transaction.Lock();
  const std::string id =
      transaction.TransactionId.empty() ? transaction.TicketId : transaction.TransactionId;
  transaction.Unlock();
  if (flag.GetTransactionStatus()) {
    (void)apiClient->GateResponse(gate.Get(&config::Gate::Type), id);
  } else {
    // The vehicle left without a completed transaction.
    resetControl();
  }
}

void Controller::loop2FallHandler() {
  StepGuard step(flag, &config::Flag::ClaimLoop2FallState, &config::Flag::SetLoop2FallState);
  if (!step.taken()) {
    log.Warn("loop 2 fall in processing");
    return;
  }
  tracking.Lock();
  if (tracking.GetOrder() == 0) generateTrackingCodeLocked();
  tracking.SetOrder(TRACKING_STEP_4);
  tracking.Description.clear();
  tracking.SendTracking();
  tracking.Unlock();
}

void Controller::loop2RiseHandler() {
  StepGuard step(flag, &config::Flag::ClaimLoop2RiseState, &config::Flag::SetLoop2RiseState);
  if (!step.taken()) {
    log.Warn("loop 2 rise in processing");
    return;
  }
  tracking.Lock();
  if (tracking.GetOrder() == 0) generateTrackingCodeLocked();
  tracking.SetOrder(TRACKING_STEP_5);
  tracking.TimeOut = std::chrono::system_clock::now();
  tracking.Description =
      base::Sprintf("duration: %s, anomaly: %v", tracking.GetDuration(), tracking.IsAnomaly());
  tracking.SendTracking();
  tracking.Unlock();
  tracking.Reset();
  tempTransactionTicket.Reset();

  const std::string lockState = flag.GetGateLockState();
  if (lockState == "lock") {
    log.Warn("gate in lock state");
  } else if (lockState == "unlock") {
    tasks.spawn([this] { closeGate(); });
  } else {
    log.Errorf("%s is invalid gate lock state", lockState);
  }
}

}  // namespace control
