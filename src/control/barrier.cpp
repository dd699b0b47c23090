// The barrier: open and close commands, the watch for its limit switches, and the alarms of a
// barrier that does not move, stays up too long or is forced.
#include <chrono>
#include <string>

#include "backend/client.h"
#include "base/clock.h"
#include "control/controller.h"
#include "gpio/gpio.h"

namespace control {

std::stop_token Controller::newBarrierWatch(bool top) {
  auto watch = std::make_shared<std::stop_source>();
  std::lock_guard lock(barrierWatchMu_);
  auto& slot = top ? openWatch_ : closeWatch_;
  if (slot) slot->request_stop();
  slot = watch;
  return watch->get_token();
}

void Controller::openGate() {
  flag.SetGatePosition("opening");
  gpioHandler->OpenGate();
  // The previous open command's watch ends here: with a limit switch that never closes, every
  // command would otherwise leave a watch polling for ever.
  tasks.spawn([this, watch = newBarrierWatch(true)](std::stop_token stop) {
    base::LinkedStop ended{stop, watch};
    watchArrival(true, ended.get_token(), [this] {
      log.Error("fail to open gate");
      const std::string type = "emergency_failgateopen";
      logHelpSent(type, sendHelp(type, "Sistem gagal membuka barrier di %s %s",
                                 "Segera menuju ke %s %s", currentHelpSubject()));
    });
  });
}

void Controller::closeGate() {
  // The arm never comes down on a vehicle: one that moved onto loop 2 since the close was decided
  // closes the barrier itself when it leaves.
  if (gpioHandler->GetLoop2State()) {
    // Inputs that cannot be read hide loop 2 as well as an occupied loop does.
    log.Warn(gpioHandler->InputsReadable() ? "loop 2 is occupied, gate not closed"
                                           : "loop 2 cannot be read, gate not closed");
    return;
  }
  gpioHandler->CloseGate();
  flag.SetGatePosition("closing");
  const std::stop_token watch = newBarrierWatch(false);
  tasks.spawn([this, watch](std::stop_token stop) {
    base::LinkedStop ended{stop, watch};
    watchArrival(false, ended.get_token(), [this] {
      log.Error("fail to close gate");
      const std::string type = "emergency_failclosegate";
      logHelpSent(type, sendHelp(type, "Sistem gagal menutup barrier di %s %s",
                                 "Segera menuju ke %s %s", currentHelpSubject()));
    });
  });
  // A vehicle that comes onto loop 2 before the barrier is down gets the barrier back up; so do
  // inputs that stop being read meanwhile: the last level read is no proof that loop 2 is free.
  tasks.spawn([this, watch](std::stop_token stop) {
    base::LinkedStop ended{stop, watch};
    while (!gpioHandler->GetLoop2State()) {
      if (!gpioHandler->GetLimitDownState()) return;
      if (!base::SleepFor(ended.get_token(), platform.timings.barrierPoll)) return;
    }
    log.Error(gpioHandler->InputsReadable() ? "loop 2 redetected while closing gate"
                                            : "loop 2 cannot be read while closing gate");
    tasks.spawn([this] { openGate(); });
  });
}

void Controller::watchArrival(bool top, std::stop_token stop, const std::function<void()>& onLate) {
  const auto deadline = base::SteadyClock::now() + platform.timings.barrierWatch;
  bool late = false;
  for (;;) {
    const bool reached = top ? !gpioHandler->GetLimitUpState() : !gpioHandler->GetLimitDownState();
    if (reached) {
      log.Info(top ? "gate opened" : "gate closed");
      return;
    }
    if (!late && base::SteadyClock::now() >= deadline) {
      // Once per command; the watch goes on until the barrier arrives.
      late = true;
      onLate();
      continue;
    }
    if (!base::SleepFor(stop, platform.timings.barrierPoll)) return;
  }
}

void Controller::limitTopFallHandler() {
  const int maxOpened = gate.Get(&config::Gate::MaxOpenedGateDuration);
  tasks.spawn([this, maxOpened] { closeGateHelp(maxOpened); });
  flag.SetGatePosition("opened");
  tracking.Lock();
  if (tracking.GetOrder() == 0) generateTrackingCodeLocked();
  tracking.SetOrder(TRACKING_STEP_3);
  tracking.Description.clear();
  tracking.SendTracking();
  tracking.Unlock();
}

void Controller::limitTopRiseHandler() {}

void Controller::limitDownFallHandler() {
  flag.SetGatePosition("closed");
  transaction.Lock();
  const std::string inDate = transaction.InDateLocal;
  const bool member = transaction.IsMember && transaction.IsMembership;
  const std::string id =
      transaction.TransactionId.empty() ? transaction.TicketId : transaction.TransactionId;
  transaction.Unlock();
  if (member) {
    log.Info("member lock trigger");
    (void)apiClient->MemberLock(id, inDate);
  }
  if (!flag.GetTransactionStatus()) return;
  resetControl();
  if (loop1Occupied()) {
    // The next vehicle is already waiting in front of the barrier.
    tasks.spawn([this] {
      cycleMonitor->Start();
      generateTrackingCode();
      checkLPR();
    });
  }
}

void Controller::limitDownRiseHandler() {
  const std::string position = flag.GetGatePosition();
  log.Info("limit down rise, last gate position: ", position);
  if (position == "opening") return;
  tasks.spawn([this] {
    log.Error("thief detected from limit top fall event");
    const std::string type = "emergency_gateforcedopen";
    logHelpSent(type, sendHelp(type, "Barrier di %s %s dibuka secara paksa",
                               "Segera menuju ke %s %s", HelpSubject{}));
  });
}

void Controller::gpioUnreadableHandler(const base::Error& err) {
  // The gate sees no vehicle, no button and no barrier: the barrier is not closed meanwhile (loop
  // 2 counts as occupied), and a person has to look.
  log.Errorf("GPIO inputs cannot be read: %v", err);
  // The backend knows a fixed set of help types and none of them names the inputs: the general
  // one carries the title that does, as for a charge found after its vehicle's passage ended.
  (void)askHelpForDevice("help", "Sensor gerbang tidak terbaca pada %s %s", HelpSubject{});
}

void Controller::closeGateHelp(int maxSeconds) {
  const auto start = base::SteadyClock::now();
  transaction.Lock();
  const HelpSubject subject{transaction.LprData, transaction.TicketId, transaction.TransactionId};
  const std::string inDate = transaction.InDateLocal;
  transaction.Unlock();
  do {
    if (!sleep(platform.timings.barrierPoll)) return;
    if (!gpioHandler->GetLimitDownState()) return;
  } while (base::SteadyClock::now() - start < std::chrono::seconds(maxSeconds));
  const base::Error err = sendHelp("emergency_closegate", "Barrier di %s %s terbuka terlalu lama",
                                   "Segera menutup %s %s melalui aplikasi", subject, inDate);
  if (err) {
    log.Error("failed to ask help closing gate");
  } else {
    log.Info("ask help closing gate success");
  }
}

}  // namespace control
