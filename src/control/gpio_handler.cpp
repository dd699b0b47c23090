// The barrier, the vehicle loops, the buttons, the device indicator and the plate check: the
// handlers the GPIO sampler starts.
#include <chrono>
#include <string>

#include "api/client.h"
#include "api/ui.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "gpio/gpio.h"
#include "icons/icons.h"
#include "printer/printer.h"

namespace control {
namespace {

using config::State;

// Runs a loop or button handler once at a time: a handler that finds its step Processing
// refuses to run; otherwise the step is Processing while it runs and Done on every way out.
class StepGuard {
 public:
  // get and set choose which step field of the flag this guard owns, such as the loop 1 fall
  // state.
  StepGuard(config::Flag& flag, State (config::Flag::*get)(), void (config::Flag::*set)(State))
      : flag_(flag), set_(set) {
    // Any state other than Processing, Ready or Done alike, lets the handler run.
    taken_ = (flag_.*get)() != State::Processing;
    if (taken_) (flag_.*set_)(State::Processing);
  }
  // Runs on every return of the handler, early ones included; a refused guard leaves the state
  // alone.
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

// False when no GPIO handler exists, so callers treat a missing handler as an empty loop.
bool Controller::loop1Occupied() {
  return gpioHandler && gpioHandler->GetLoop1State();
}

// Logs only success or failure, not the error's text.
void Controller::logHelpSent(const std::string& type, const base::Error& err) {
  if (err) {
    log.Errorf("Help sent. ask type: %s status: %s", type, "failed");
  } else {
    log.Infof("Help sent. ask type: %s status: %s", type, "success");
  }
}

// --- Barrier ---

void Controller::openGate() {
  // The position is set before the command, so limitDownRiseHandler sees "opening" and does not
  // report a forced opening.
  flag.SetGatePosition("opening");
  gpioHandler->OpenGate();
  // Watching runs on its own task, so openGate returns at once; help is called if the top limit is
  // not reached within the barrier watch time.
  tasks.spawn([this] {
    watchArrival(true, [this] {
      log.Error("fail to open gate");
      const std::string type = "emergency_failgateopen";
      logHelpSent(type, sendHelp(type, "Sistem gagal membuka barrier di %s %s",
                                 "Segera menuju ke %s %s", currentHelpSubject()));
    });
  });
}

void Controller::closeGate() {
  gpioHandler->CloseGate();
  flag.SetGatePosition("closing");
  tasks.spawn([this] {
    watchArrival(false, [this] {
      log.Error("fail to close gate");
      const std::string type = "emergency_failclosegate";
      logHelpSent(type, sendHelp(type, "Sistem gagal menutup barrier di %s %s",
                                 "Segera menuju ke %s %s", currentHelpSubject()));
    });
  });
  // A vehicle that comes onto loop 2 before the barrier is down gets the barrier back up.
  tasks.spawn([this] {
    // Polls while loop 2 is clear. It ends quietly once the lower limit reads false (barrier down)
    // or the sleep is stopped, and reopens the barrier only when loop 2 becomes occupied first.
    while (!gpioHandler->GetLoop2State()) {
      if (!gpioHandler->GetLimitDownState()) return;
      if (!sleep(platform.timings.barrierPoll)) return;
    }
    log.Error("loop 2 redetected while closing gate");
    tasks.spawn([this] { openGate(); });
  });
}

// Limit inputs read true until the barrier reaches them, so arrival is the input turning false.
// After the deadline, onLate runs once and the loop re-checks at once without sleeping, then keeps
// polling with no further deadline.
void Controller::watchArrival(bool top, const std::function<void()>& onLate) {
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
    if (!sleep(platform.timings.barrierPoll)) return;
  }
}

// The barrier is up. This starts the too-long-open watch with the maximum read now and records
// tracking step 3.
void Controller::limitTopFallHandler() {
  const int maxOpened = gate.Get(&config::Gate::MaxOpenedGateDuration);
  tasks.spawn([this, maxOpened] { closeGateHelp(maxOpened); });
  flag.SetGatePosition("opened");
  tracking.Lock();
  // Order 0 means no tracking code yet, so one is made under the same lock before the step is set.
  if (tracking.GetOrder() == 0) generateTrackingCodeLocked();
  tracking.SetOrder(TRACKING_STEP_3);
  tracking.Description.clear();
  tracking.SendTracking();
  tracking.Unlock();
}

void Controller::limitTopRiseHandler() {}

// The barrier is down. A vehicle with both member flags is locked by its transaction id, or by its
// ticket id when there is none, whether the transaction completed or not.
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
  // Without a completed transaction the gate is not reset here; loop1RiseHandler resets it when
  // the vehicle leaves.
  if (!flag.GetTransactionStatus()) return;
  resetControl();
  // Same start sequence as loop1FallHandler, but without its step guard, delay, bounce, HO or
  // checked-status tests.
  if (loop1Occupied()) {
    // The next vehicle is already waiting in front of the barrier.
    tasks.spawn([this] {
      cycleMonitor->Start();
      generateTrackingCode();
      checkLPR();
    });
  }
}

// A rising bottom limit means the barrier left the down position; any last position but "opening"
// counts as forced and calls for help on a separate task.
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

// The subject and in-date are read once at the start, so the help call names the vehicle that was
// passing when the barrier opened.
void Controller::closeGateHelp(int maxSeconds) {
  const auto start = base::SteadyClock::now();
  transaction.Lock();
  const HelpSubject subject{transaction.LprData, transaction.TicketId, transaction.TransactionId};
  const std::string inDate = transaction.InDateLocal;
  transaction.Unlock();
  // Sleeps before each check, so even maxSeconds 0 polls once. It returns as soon as the barrier
  // is down; with 30 and the barrier still up after 30 s, help is sent once.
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

// --- Vehicle loops ---

void Controller::loop1FallHandler() {
  StepGuard step(flag, &config::Flag::GetLoop1FallState, &config::Flag::SetLoop1FallState);
  if (!step.taken()) {
    log.Warn("loop 1 fall in processing");
    return;
  }
  // HO gates serve a vehicle only while the barrier is down.
  if (gate.Get(&config::Gate::HO) && gpioHandler->GetLimitDownState()) {
    log.Warn("barier not closed");
    return;
  }
  // Waits the configured delay in milliseconds and then re-reads loop 1; a vehicle gone by then
  // counts as a bounce.
  if (!sleep(std::chrono::milliseconds(gate.Get(&config::Gate::CheckLprDelay)))) return;
  if (!loop1Occupied()) {
    log.Warn("loop 1 bouncing detected");
    return;
  }
  // Set by checkLPR, and cleared when the vehicle left during the check or on code 311; while it
  // is set, a new fall does nothing.
  if (flag.GetLPRCheckedStatus()) {
    log.Warn("LPR has been checked, reset gate to retry the transaction");
    return;
  }
  // The monitor starts first, so the cycle is timed from here; the tracking code comes next, then
  // the plate check.
  cycleMonitor->Start();
  generateTrackingCode();
  checkLPR();
}

// Loop 1 cleared. A completed transaction sends the gate response, using the transaction id or
// else the ticket id; otherwise the gate is reset.
void Controller::loop1RiseHandler() {
  StepGuard step(flag, &config::Flag::GetLoop1RiseState, &config::Flag::SetLoop1RiseState);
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
  StepGuard step(flag, &config::Flag::GetLoop2FallState, &config::Flag::SetLoop2FallState);
  if (!step.taken()) {
    log.Warn("loop 2 fall in processing");
    return;
  }
  // Tracking step 4 when a vehicle reaches loop 2; a code is made first if none exists.
  tracking.Lock();
  if (tracking.GetOrder() == 0) generateTrackingCodeLocked();
  tracking.SetOrder(TRACKING_STEP_4);
  tracking.Description.clear();
  tracking.SendTracking();
  tracking.Unlock();
}

void Controller::loop2RiseHandler() {
  StepGuard step(flag, &config::Flag::GetLoop2RiseState, &config::Flag::SetLoop2RiseState);
  if (!step.taken()) {
    log.Warn("loop 2 rise in processing");
    return;
  }
  // Step 5 closes the record with its time-out, duration and anomaly flag. Tracking and the
  // temporary ticket are reset after the lock is released.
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

  // Only "unlock" closes the barrier; under "lock" it stays open, and any other value is logged.
  const std::string lockState = flag.GetGateLockState();
  if (lockState == "lock") {
    log.Warn("gate in lock state");
  } else if (lockState == "unlock") {
    tasks.spawn([this] { closeGate(); });
  } else {
    log.Errorf("%s is invalid gate lock state", lockState);
  }
}

// --- Buttons ---

void Controller::ticketButtonHandler() {
  if (!flag.GetTicketButtonState()) {
    log.Warn("Ticket button disabled, skip");
    return;
  }
  const config::Gate g = gate.Snapshot();
  // Exit gate: prints only for a completed transaction and only once, because the printed flag is
  // set before printing and refuses a second press.
  if (g.Type == "out") {
    if (!flag.GetTransactionStatus()) return;
    if (flag.GetPrintedStatus()) {
      log.Error("ticket already been printed");
      return;
    }
    flag.SetPrintedStatus(true);
    (void)printTicket();
    return;
  }
  if (g.Type != "in") return;

  // Entry gate: a completed transaction means the ticket was already issued.
  if (flag.GetTransactionStatus()) {
    log.Error("ticket already been printed");
    return;
  }
  transaction.Lock();
  const std::string inDate = transaction.InDateLocal;
  // Here the ticket id is preferred and the transaction id is the fallback, the reverse of the
  // member lock and gate response order.
  const std::string id =
      transaction.TicketId.empty() ? transaction.TransactionId : transaction.TicketId;
  const std::string lprData = transaction.LprData;
  const std::string plate = transaction.LicensePlate;
  const bool detected = transaction.LprDetected;
  transaction.Unlock();
  // Without a read plate, the ticket entry is refused.
  if (!detected) {
    log.Error("LPR not detected");
    return;
  }

  // The ticket entry.
  if (flag.GetGateInState() != State::Ready) {
    log.Error("gate in process is taken by another process");
    return;
  }
  flag.SetGateInState(State::Processing);
  (void)ui->Wait("Transaksi sedang diproses. Mohon tunggu...", "");
  const api::GateInResult in =
      apiClient->GateIn(g.GateID, "ticket", "", g.VehicleType, lprData, id, plate, inDate);
  // On failure, the alert is shown and the step is freed so the driver may try again.
  if (in.err) {
    gateInErrorHandler(in.err);
    flag.SetGateInState(State::Ready);
    return;
  }
  transaction.Lock();
  // The id sent is kept as the transaction id before the answer is stored.
  transaction.TransactionId = id;
  transaction.Unlock();
  storeGateIn(in);
  // A ticket that did not print has been handled (gate-in cancelled, attendant called); the
  // gate-in step stays taken until the gate resets.
  if (printTicket()) return;
  flag.SetPrintedStatus(true);
  finishGateIn();
}

// Picks a help type from the gate type and the check state, shows the calling screen, sends the
// request and then shows the result.
void Controller::emergencyButtonHandler() {
  if (!flag.GetEmergencyButtonState()) {
    log.Warn("Emergency button disabled, skip");
    return;
  }
  transaction.Lock();
  const HelpSubject subject{transaction.LprData, transaction.TicketId, transaction.TransactionId};
  const std::string inDate = transaction.InDateLocal;
  const bool detected = transaction.LprDetected;
  transaction.Unlock();

  const std::string gateType = gate.Get(&config::Gate::Type);
  const bool checking = flag.GetCheckLprState() == State::Processing;
  std::string type;
  if (gateType == "in") {
    // Entry: "lpr" only when no plate was detected, no check is running and a transaction id
    // exists; otherwise "help".
    type = detected || checking || subject.trxId.empty() ? "help" : "lpr";
  } else if (gateType == "out") {
    // Exit: the first matching test wins, in this order: a running check, error code 313, a
    // checked parking rate, a ticket id, an undetected plate.
    if (checking) {
      type = "help";
    } else if (flag.GetCheckParkingRateErrorCode() == 313) {
      type = "plate_not_similiar";
    } else if (flag.GetParkingRateChecked()) {
      type = "payment_cash";
    } else if (!subject.ticketId.empty()) {
      type = "help";
    } else if (!detected) {
      type = "lpr_out";
    } else {
      type = "help";
    }
  }

  const bool cash = type == "payment_cash";
  if (cash) {
    // The payment screen stays, so the amount and the QRIS remain visible.
    showParkingRate("Sedang memanggil petugas. Mohon tunggu...");
    flag.SetAskHelpType("payment_cash");
  } else {
    (void)ui->Alert("Sedang memanggil petugas. Mohon tunggu...", "",
                    icons::ProsesMemanggilPetugas());
  }
  const base::Error err = apiClient->AskHelp(gate.Get(&config::Gate::GateID), type, "", "",
                                             subject.lpr, subject.ticketId, subject.trxId, inDate);
  logHelpSent(type, err);
  // The result screen matches the one shown before the call: the rate screen for cash, an alert
  // otherwise.
  if (err) {
    if (cash) {
      showParkingRate("Gagal memanggil Petugas");
    } else {
      (void)ui->Alert("Gagal memanggil Petugas", "913", icons::GagalMemanggilPetugas());
    }
  } else if (cash) {
    showParkingRate("Berhasil memanggil petugas. Mohon tunggu...");
  } else {
    (void)ui->Alert("Berhasil memanggil petugas. Mohon tunggu...", "",
                    icons::BerhasilMemanggilPetugas());
  }
}

// --- Device indicator ---

void Controller::indicatorHandler(bool loop1, bool loop2, bool help, bool ticket, bool limitTop,
                                  bool limitDown) {
  // Reader and printer states come from the feature flags; the printer connection is tested only
  // when the printer is enabled.
  const bool qrReader = flag.GetQRScannerState();
  const bool cardReader = flag.GetEmoneyScannerState();
  const bool printerOn = flag.GetPrinterState();
  const bool printerOk = printerOn && printer::CheckConnection();
  // An enabled printer that is not connected replaces the normal indicator with an alert and a
  // help request.
  if (printerOn && !printerOk) {
    (void)ui->Indicator(true, true, true, true, true, true, true, false, true, true);
    (void)ui->Alert("Printer tidak terhubung", "714", icons::PrinterTidakTerhubung());
    log.Error("printer disconnected");
    // When askHelpForDevice returns false, the function returns here and the program keeps
    // running.
    if (!askHelpForDevice("emergency_printerdisconnected", "Printer tidak terhubung pada %s %s",
                          HelpSubject{}))
      return;
    // A gate that needs its printer cannot run without it: the service manager restarts the
    // program, which checks again.
    (void)sleep(platform.timings.exitAfterHelp);
    exitProcess(1);
    return;
  }
  // The indicator shows the loop and limit inputs passed in together with the network, reader and
  // printer states measured here, and the same set goes to the bridge.
  const bool network = checkInternetConnection();
  (void)ui->Indicator(loop1, loop2, limitTop, limitDown, network, cardReader, qrReader, printerOk,
                      ticket, help);
  (void)sendIndicatorToBridge(loop1, loop2, limitTop, limitDown, network, cardReader, qrReader,
                              printerOk, ticket, help);
}

// --- Plate check ---

void Controller::checkLPR() {
  // Runs only from Ready; Processing and Done both refuse.
  if (flag.GetCheckLprState() != State::Ready) {
    log.Info("LPR has taken by another process");
    return;
  }
  const config::Gate g = gate.Snapshot();
  const std::string now = api::GetTimeStr();
  transaction.Lock();
  transaction.InDateLocal = now;
  // InDate is set only on entry gates, InDateLocal on both.
  if (g.Type == "in") transaction.InDate = now;
  const std::string plate = transaction.LicensePlate;
  transaction.Unlock();
  log.Infof("in date local: %s", now);

  // The watchdog covers only the plate request and is stopped as soon as the request returns.
  ResponseWatchdog watchdog = startResponseWatchdog();
  // Marked checked before the request, so a loop 1 fall during it is refused.
  flag.SetLPRCheckedStatus(true);
  (void)ui->Wait("Sedang membaca plat nomor kendaraan, mohon tunggu.", "");
  flag.SetCheckLprState(State::Processing);
  const api::CheckLPRResult r = apiClient->CheckLPR(g.GateID, g.Type, g.VehicleType, plate, now);
  watchdog.Stop();

  // A vehicle that left during the request undoes the check: the checked flag is cleared, the
  // state goes back to Ready, the standby screen shows, and the answer is dropped.
  if (!loop1Occupied()) {
    log.Info("check LPR not valid because no vehicle detected");
    flag.SetLPRCheckedStatus(false);
    flag.SetCheckLprState(State::Ready);
    (void)ui->Standby();
    return;
  }
  // Every field is overwritten by the answer, error or not, including the plate read earlier.
  transaction.Lock();
  transaction.LprDetected = r.lprDetected;
  transaction.LprData = r.lprData;
  transaction.TransactionId = r.trxId;
  transaction.IsMember = r.isMember;
  transaction.IsMembership = r.isMembership;
  transaction.LicensePlate = r.plateNumber;
  transaction.MemberName = r.nameMember;
  transaction.LicensePlateImage = r.lpImage;
  transaction.VehicleImage = r.vehicleImage;
  transaction.FaceImage = r.faceImage;
  transaction.Unlock();
  // Tracking step 1 is sent only when a plate was detected, with an error's text as its
  // description.
  if (r.lprDetected) {
    tracking.Lock();
    tracking.SetOrder(TRACKING_STEP_1);
    if (r.err) tracking.Description = r.err.text();
    tracking.SendTracking();
    tracking.Unlock();
  }
  // Only an error leads to lprErrorHandler, which sets the next check state.
  if (r.err) lprErrorHandler(r.err);
}

}  // namespace control
