// The gate controller: every process-wide object of the gate, created once by start-up and shared
// by all handlers, and the start-up sequence that wires them.
//
// Handlers run on tasks of the controller's task group. Destroying the controller stops and joins
// every task; production never does (the process ends instead), every test does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "config/config.h"
#include "config/flag.h"
#include "config/transaction.h"
#include "control/cycle_monitor.h"
#include "control/passage.h"
#include "control/platform.h"
#include "control/response_watchdog.h"
#include "control/system.h"
#include "intercom/intercom.h"
#include "intercom/intercom_config.h"
#include "logger/sync.h"
#include "maintenance/companion.h"
#include "maintenance/maintenance.h"

namespace api {
struct GateInResult;
struct GateOutResult;
struct ParkingRateResult;
class ApiClient;
class HttpClient;
class ApiMainEngine;
class ApiServer;
class ApiUI;
struct GatePropertyUpdate;
}  // namespace api
namespace audio {
class Player;
}  // namespace audio
namespace gpio {
class GpioHandler;
}  // namespace gpio
namespace payment {
class STI;
}  // namespace payment
namespace qr {
class Scanner;
}  // namespace qr
namespace records {
class LogCSVService;
}  // namespace records

namespace control {

// Steps of a vehicle's tracking.
inline constexpr int TRACKING_STEP_1 = 1;  // plate check answered with a recognised plate
inline constexpr int TRACKING_STEP_2 = 2;  // transaction succeeded
inline constexpr int TRACKING_STEP_3 = 3;  // barrier reached the top
inline constexpr int TRACKING_STEP_4 = 4;  // vehicle arrived on loop 2
inline constexpr int TRACKING_STEP_5 = 5;  // vehicle left loop 2

class Controller {
 public:
  // --- Life of the controller and start-up (controller.cpp, startup.cpp). ---
  // Creates the controller's objects and its "CONTROL" logger (file output on).
  Controller(config::Config cfg, Platform platform);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller();

  // The rest of start-up, in order, then serving the local API on the calling task.
  // Returns when serving ends (Stop, Shutdown), or early when start-up ends the process. When the
  // gate was asked to end meanwhile, its orderly stop is completed before Run returns.
  void Run();
  // Winds the gate down like a process that ends: wakes every task, aborts exchanges in flight
  // and ends serving, so Run returns (at once if it has not begun serving). Call it from the task
  // that ran start-up or once WaitServing has returned; the destructor calls it.
  void Stop();
  // The one orderly end of the gate, whatever asks for it: SIGTERM or SIGINT (status 0), the
  // restart command (0), an update that is to run (1), a fatal failure (1). Tells the service
  // manager, ends serving, lets a card charge being recorded finish (it stays on disk
  // otherwise), hangs the call up, flushes the working folder's records to disk, then ends the
  // process with `status` (platform.exit): all within Timings::stopLimit, after which the
  // process ends anyway. Any task may call it, at any time: the first call decides the status.
  // Called during start-up, the rest is done by the start-up task once Run gets to its end. The
  // simulator restarts a gate in order through it.
  void Shutdown(int status);
  // The end of a process that is killed, for the simulator's power cuts: exchanges in flight are
  // cut off, nothing is waited for and nothing more is written. Call it as Stop; destroy the
  // controller afterwards.
  void Kill();
  // Waits until the local API listens or Run can no longer get there, at most `limit`; the port
  // it listens on, or 0.
  int WaitServing(std::chrono::milliseconds limit) const;
  // Whether start-up ended the process (only observable where exit returns: tests).
  bool exited() const { return exitStatus_ >= 0; }
  int exitStatus() const { return exitStatus_; }

  // --- The board: memory, system services, the internet, the display service (system.cpp). ---
  // Restarts the display service when the board runs short of memory and no vehicle waits.
  // Only one runs at a time.
  void restartUI();
  // True when the whole system uses more than `limitMB` megabytes.
  bool checkMemoryUsage(int limitMB);
  // Starts or stops a system service through the service manager.
  base::Error ManageSystemService(const std::string& name, bool enable);
  // Reachability of the internet (a GET of the connectivity host's "/generate_204").
  bool checkInternetConnection();

  // --- Display mode and advertisements (display_mode.cpp). ---
  // Repaints the current screen whenever the dark/light mode of the gate's range changes;
  // runs until `stop`.
  void StartModeWatcher(std::stop_token stop);
  // Loads the advertisement settings of the gate record into the display client.
  void RefreshAdsConfig();

  // --- Location features (features.cpp). ---
  // Asks the main engine which devices this location uses and sets the flag's switches.
  void checkMainEnginePackage();

  // --- Barrier (barrier.cpp). ---
  // Sets the position "opening", pulses the barrier open and watches for the top limit.
  void openGate();
  // Pulses the barrier closed, sets "closing", watches for the bottom limit and reopens when a
  // vehicle comes onto loop 2 before the barrier is down.
  void closeGate();
  void limitTopFallHandler();
  void limitTopRiseHandler();
  void limitDownFallHandler();
  void limitDownRiseHandler();
  // Asks for help when the barrier stays up longer than `maxSeconds`.
  void closeGateHelp(int maxSeconds);
  // The sampler has not been able to read the inputs for a while: an attendant is called.
  void gpioUnreadableHandler(const base::Error& err);

  // --- Vehicle loops (loops.cpp). ---
  void loop1FallHandler();
  void loop1RiseHandler();
  void loop2FallHandler();
  void loop2RiseHandler();
  // Loop 1 is taken by a vehicle (its input or the vision detector's flag).
  bool loop1Occupied();

  // --- Buttons (buttons.cpp). ---
  // Runs on a task of the GPIO sampler's: the loop and button events wait, in order, while a
  // ticket is issued, and are handled afterwards; the loop levels stay current.
  void ticketButtonHandler();
  void emergencyButtonHandler();

  // --- Device indicator (indicator.cpp). ---
  // The device indicator: the input snapshot plus network, readers and printer, to the display
  // and the bridge.
  void indicatorHandler(bool loop1, bool loop2, bool help, bool ticket, bool limitTop,
                        bool limitDown);
  // Sends the device indicator to the bridge.
  base::Error sendIndicatorToBridge(bool loop1, bool loop2, bool limit_top, bool limit_buttom,
                                    bool network, bool payment_reader, bool qr_reader, bool printer,
                                    bool button_1, bool button_2);

  // --- Plate check (plate_check.cpp). ---
  void checkLPR();
  void lprErrorHandler(const base::Error& err);

  // --- Tracking (tracking.cpp). ---
  // Sends one tracking step of the vehicle to the backend (the tracking record's sender).
  base::Error sendTrackingHandler(const std::string& id, const std::string& gateId,
                                  const std::string& code, const std::string& order,
                                  const std::string& description);
  // Starts a new vehicle's tracking code. generateTrackingCodeLocked expects the tracking lock.
  void generateTrackingCode();
  void generateTrackingCodeLocked();

  // --- Help requests the gate raises (help.cpp). ---
  // The plate, ticket and transaction a help request names.
  struct HelpSubject {
    std::string lpr, ticketId, trxId;
  };
  // The current transaction's plate, ticket id and transaction id.
  HelpSubject currentHelpSubject();
  // Calls an attendant to a device the gate needs ("Segera lakukan pengecekan pada %s %s") and
  // logs the outcome: "Help sent. ask type: %s" (error) when the request failed, with " success"
  // when it went through. True when it went through.
  bool askHelpForDevice(const std::string& type, std::string_view title,
                        const HelpSubject& subject);
  // Sends a help request of `type`. `title` and `message` have two "%s", filled with the gate
  // name and the location name; empty ones are sent as none. `date` defaults to now.
  base::Error sendHelp(const std::string& type, std::string_view title, std::string_view message,
                       const HelpSubject& subject, std::string date = {});

  // --- Waiting for the backend (response_watchdog.cpp). ---
  // While a backend request is outstanding, the driver is told every time-out period to call for
  // help, until the returned watchdog is stopped or destroyed.
  ResponseWatchdog startResponseWatchdog();

  // --- Entry (gate_in.cpp). ---
  // Stores a gate-in answer (ticket, images, plate, member) in the transaction.
  void storeGateIn(const api::GateInResult& in);
  // Entry with a credential (a card's number, a ticket's code): sends the gate-in for the vehicle
  // of passage `p` and completes the entry. The caller has claimed the gate-in step; a refusal
  // frees it. `sentLine`, when given, is logged once the backend has answered.
  void gateInWithCredential(Passage& p, const std::string& credentialsType,
                            const std::string& credential, std::string_view sentLine = {});
  // The end of an accepted entry: barrier, greeting, and the gate-in step done once it settled.
  void finishGateIn(Passage& p);
  void gateInErrorHandler(const base::Error& err);

  // --- Completion of a passage and reset (completion.cpp). ---
  // Clears the flag's per-vehicle checks and puts the barrier's position at "opening".
  void initFlag();
  // End of a vehicle cycle: standby screen, transaction and flag cleared, display memory check.
  void resetControl();
  // Lets the vehicle of passage `p` through once, while `p` is served (else false): opens the
  // barrier, reports it and greets it; the gate-out step is done when `who` holds it.
  bool transactionSuccess(Passage& p, Claimant who = Claimant::kNone);
  // Completes the free exit of passage `p` (pr 0 or less).
  void isFreeParking(Passage& p, std::int64_t pr);

  // --- Tickets and receipts (ticket_printing.cpp). ---
  // Prints the entry ticket or the exit receipt of the current (or last) transaction within the
  // print limit; a failure cancels the gate-in, alerts the driver and calls an attendant.
  base::Error printTicket();

  // --- The exit's parking rate (parking_rate.cpp). ---
  // A card as the reader read it.
  struct CardRead {
    std::string type, number;
    std::uint32_t balance = 0;
  };
  // The parking rate's texts as the payment screen shows them.
  struct RateView {
    std::string inDate, outDate, duration, price, fine, total;
  };
  // Stores a parking-rate answer (the rate-check step done) while `p` is served, with `ticketId`
  // as its ticket and, for a card, the card; a ticket's answer may bring a corrected plate.
  std::optional<RateView> storeParkingRate(Passage& p, const api::ParkingRateResult& r,
                                           const std::string& ticketId, const CardRead* card);
  // Stores the answer's transaction id (and `ticketId`): false, logged, when `p` has ended.
  bool rateAnswerServed(Passage& p, const api::ParkingRateResult& r, const std::string* ticketId);
  // The payment screen for an amount to pay, with the QRIS code or its placeholder while one is
  // fetched.
  void showRateToPay(const api::ParkingRateResult& r, const RateView& v);
  // What follows a rate check that may go on: the rate code's handling, a free exit, or the
  // payment screen with the QRIS status checker and the card reader ready to deduct.
  void continueWithRate(Passage& p, const api::ParkingRateResult& r, const RateView& v);

  // --- Refusal codes of the parking-rate check (rate_codes.cpp). ---
  // Whether an exit refused by the parking-rate check can still be served (true: proceed); shows
  // the code's alert and records it.
  bool checkParkingRateErrorIdentification(const base::Error& err, const std::string& licensePlate,
                                           const std::string& ticketID);
  // Carries out the proceed codes: low balance (QRIS or another card), settled payment, exit
  // without a gate-out request.
  void checkParkingRateErrorHandler(Passage& p, const base::Error& err);
  // A failed gate out: no reaction of its own, the calling path frees the gate-out step.
  void gateOutErrorHandler(const base::Error& err);

  // --- QRIS payment (qris.cpp). ---
  // Redraws the payment screen with `parkingRateMessage`; fetches a QRIS code when none is known.
  void showParkingRate(const std::string& parkingRateMessage);
  // Fetches a QRIS payload for the current transaction (a few attempts) and shows it.
  void generateQRIS(std::function<config::State()> gateOutState, std::function<bool()> loop1State,
                    bool eWalletState);
  // Starts generateQRIS on a task of its own, with the gate-out and loop 1 probes. Called once the
  // payment screen with the placeholder is shown.
  void startGenerateQRIS(bool eWalletState);
  // The payment screen's QRIS part: the e-wallet message (code 615) or the QRIS update.
  void showQris(const std::string& payload, const std::string& qrisMessage, bool eWalletState);
  // Starts the payment-status checker for `trxID` (one at a time; a new one replaces the old).
  void StartXenditChecker(const std::string& trxID);

  // --- Card taps (card_taps.cpp). ---
  // The amount the card reader is to deduct.
  base::Result<std::uint32_t> GetTemporaryData();
  // The card read of an exit gate: the card pays the parking rate it asks for.
  void stiOut(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance);
  // A deduction that did not charge the card, or whose outcome is open: what the driver is to do
  // next. A charge goes to stiChargeHandler.
  void stiDeductHandler(const std::string& cardType, const std::string& cardNumber,
                        std::uint32_t cardBal, const std::string& settlement,
                        const base::Error& err);
  // An entry with a prepaid card as the credential (the local API's card read).
  void stiIn(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance);
  // The card reader's port failed.
  void paymentSerialErrorHandler(const base::Error& err);
  // The card service's state and paid mark; nothing happens without a card service.
  void setCardServiceState(const std::string& state);
  bool cardServiceParkingPaid();

  // --- Charged cards' records (card_charges.cpp). ---
  // Settlement record, gate-out record in the failed-transaction file (removed again once the
  // backend confirms) and the gate out; the gate out's answer.
  api::GateOutResult recordCardCharge(const CardCharge& c);
  // When a card already paid transaction `trxId` (a charge found by settling an open deduction,
  // or a gate-out record kept in the failed-transaction file), passage `p`'s vehicle is let out
  // instead of paying again, unless the stay was let out before; a kept record is sent again.
  // False when nothing says the transaction was paid.
  bool letOutChargedExit(Passage& p, const std::string& trxId);
  // The card service's probes: a deduction's context (the passage served now), whether it is still
  // served, its gate out claimed for `amount` (refused once ended or re-rated) and given back.
  std::string deductContext();
  bool isCurrentDeduction(const std::string& context);
  bool claimCardGateOut(const std::string& context, std::uint32_t amount);
  void releaseCardGateOut(const std::string& context);
  // Every charge: its passage, still served, is let through; otherwise recorded, attendant called.
  void stiChargeHandler(const std::string& context, const std::string& cardType,
                        const std::string& cardNumber, std::uint32_t cardBal,
                        const std::string& settlement);
  // A deduction open past the bound, or whose vehicle has gone: an attendant is called.
  void stiUnresolvedHandler(const std::string& context, const std::string& cardNumber,
                            std::uint32_t amount);

  // --- QR codes (qr_codes.cpp). ---
  // The scanner's callback: "restart" after a scanner failure, otherwise a scanned code.
  void qrHandler(const std::string& data);
  void qrHandlerIn(const std::string& data);
  void qrHandlerOut(const std::string& data);
  void qrHandlerOutCash(Passage& p, const std::string& data);

  // --- Remote commands on the vehicle flow (remote_vehicle_commands.cpp). ---
  base::Error serverSetGateState(const std::string& gateId, const std::string& state,
                                 const std::string& reason, const std::string& lp,
                                 const std::string& inDate, const std::string& outDate,
                                 const std::string& memberName, const std::string& lpImg,
                                 const std::string& vhImg, const std::string& fcImg);
  base::Error serverSetLprHandler(const std::string& trxID, const std::string& plNumber,
                                  const std::string& lprData, bool lprDetected, bool isMember,
                                  bool isMembership);
  base::Error serverNfcInHandler(std::int64_t status, const std::string& raw,
                                 const std::string& cardType, const std::string& cardNumber);
  base::Error serverUpdateNfcStatusHandler(std::int64_t status);
  base::Error serverSetParkingRateHandler(std::int64_t parkingRate, std::int64_t fineRate,
                                          const std::string& qrisValue, const std::string& inDate,
                                          const std::string& outDate,
                                          const std::string& plateNumber,
                                          const std::string& lprData, const std::string& lpImg,
                                          const std::string& vhImg, const std::string& fcImg,
                                          const std::string& transactionId, bool generateQris);
  base::Error serverResetTransaction(const std::string& gateId);

  // --- Remote commands on the gate (remote_gate_commands.cpp). ---
  base::Error serverSetGateLockState(const std::string& state);
  base::Error serverRestartServiceHandler();
  struct GateStateView {
    std::string gatePos, gateLockingState;
  };
  GateStateView serverGetGateStateHandler();
  base::Error cvasLoopEventhandler(const std::string& loopStatus, const std::string& loopType);
  base::Error cvasLoopStateHandler(bool loop1State, bool loop2State);
  base::Error vehicleLockCheckHandler(bool isLock);
  struct ManlessVersionView {
    std::string gateId, locationName, manlessCurrentVersion, manlessOTAVersion, feCurrentVersion,
        feOTAVersion;
  };
  base::Result<Controller::ManlessVersionView> getManlessVersionHandler();
  // The local API's update request: firmwareUpdate, for a version document on this gate's update
  // server only.
  base::Result<std::string> serverFirmwareUpdateHandler(const std::string& otaUrl);

  // --- Software maintenance's start-up steps (startup.cpp). ---
  // The update check: false when start-up ends here (a new build was swapped in). `newest` gets
  // the version the update server names, when it could be read.
  bool checkUpdateAtStartup(std::optional<std::string>& newest);
  // Reads the companion's version document and installs it unless it runs.
  void installCompanionService();
  // Reads the front end's version document, installs it unless it runs, starts its update
  // schedule. The newest version, when the document could be read.
  std::optional<std::string> installFrontend();

  // --- Intercom calls (remote_gate_commands.cpp). ---
  // The remote command of the signalling route: answers a Base64 SDP offer (the deployment's
  // STUN server on port 19302).
  base::Result<std::string> intercomEventHandler(const std::string& sdp);

  // --- The log query (journal.cpp). ---
  base::Result<std::string> serverGetLogHandler(const std::string& dateSince,
                                                const std::string& hourSince,
                                                const std::string& dateUntil,
                                                const std::string& hourUntil,
                                                const std::string& tag);
  // The program's journal between two times; "all" for every line, else the controller's lines.
  base::Result<std::string> GrepJournalCtl(const std::string& serviceName, const std::string& since,
                                           const std::string& until, const std::string& tag);

  // --- Gate properties pushed by the operator (properties.cpp). ---
  // Applies `update` when it names this gate and its location; the number of fields changed.
  base::Result<int> updatePropertyHandler(std::int64_t locationId,
                                          const api::GatePropertyUpdate& update);
  int applyProperties(const api::GatePropertyUpdate& update);

  // --- Telemetry (telemetry.cpp; the readings are `board`'s). ---
  // One "RESOURCES" record to the bridge.
  base::Error sendHardwareResource();
  // Starts the telemetry task (every telemetry period, the first one period after start).
  void loggerHandlerRoutine();

  // --- Shared state of the handlers. ---
  config::Config cfg;
  Platform platform;
  BoardReadings board{platform.deployment.procStatPath, platform.deployment.memInfoPath,
                      platform.deployment.thermalZonePath};
  base::TaskGroup tasks;
  logger::LoggerSync log{"CONTROL", true};
  std::unique_ptr<api::ApiClient> apiClient;
  std::unique_ptr<api::ApiMainEngine> apiMainEngine;
  std::unique_ptr<api::ApiUI> ui;
  std::unique_ptr<gpio::GpioHandler> gpioHandler;
  std::unique_ptr<CycleMonitor> cycleMonitor;
  std::unique_ptr<audio::Player> player;
  // The card service: exit gates with card payment only. Set by start-up after the sampler has
  // started, so handlers read it through the atomic.
  std::atomic<std::shared_ptr<payment::STI>> sti;
  std::unique_ptr<qr::Scanner> qrScanner;
  std::unique_ptr<records::LogCSVService> logCSVService;
  // Companion service 2's socket (the CSV turn-taking of card exits); made at start-up.
  std::unique_ptr<maintenance::ManlessService2> service2;
  // Self update, rollback and the installers of the programs beside the gate.
  maintenance::Maintenance maintenance{maintenance::MaintenanceDeps{
      log, platform.timings, platform.execCommand, tasks,
      [this](int status) { exitProcess(status); }, [this] { return checkInternetConnection(); },
      platform.onUpdateStep, platform.deployment.updateDocumentMax,
      platform.deployment.updateBuildMax}};
  // Set once the GPIO sampler exists: the front end's restart may look at loop 1 from then on.
  std::atomic<bool> samplerStarted{false};
  // The local control API; made with the controller so that Stop may come at any time.
  std::unique_ptr<api::ApiServer> server;
  // The platform's plain HTTP client (connectivity test).
  std::unique_ptr<api::HttpClient> plainHttp;
  config::Flag flag;
  // The vehicle being served, one passage after another.
  Passages passages{flag};
  config::Transaction transaction;
  config::Transaction tempTransaction;
  config::Transaction tempTransactionTicket;
  config::LifeCycleTracking tracking{tasks};
  config::GateRecord gate;
  config::PinoutRecord pinout;
  intercom::IntercomConfig intercomCfg;
  int serverTimeoutTime = 0;  // seconds
  // Cancels the running QRIS status checker, when there is one.
  std::shared_ptr<std::stop_source> xenditCheckerCancel;
  std::mutex xenditCancelMu;
  std::shared_mutex restartFEMu;
  // The intercom: audio engine, frame pool and call state (intercom/intercom.h). Its tasks run on
  // `tasks`.
  intercom::Intercom intercom{intercom::IntercomDeps{flag, intercomCfg, tasks, log,
                                                     platform.timings, platform.openAudioStream,
                                                     platform.removeAlsaLogs}};

 private:
  // controller.cpp
  // Shutdown, under the name the handlers know.
  void exitProcess(int status) { Shutdown(status); }
  // What any task may do at once to end the gate: wake every task, end serving, abort the
  // exchanges of objects made before start-up.
  void requestEnd();
  // The rest of the orderly stop and the process's end; on the start-up task or after it.
  void finishShutdown();
  // Ends the process once with the status the gate ends with.
  void endProcess();
  // startup.cpp: readiness for the service manager once the local API listens, then the
  // watchdog, whose steady progress also commits an update on trial.
  void supervise(std::stop_token stop);
  // The watchdog's probe: the sampler's passes, the shared records' locks, the local API.
  base::Error livenessProbe(std::stop_token stop);
  // Plays a prompt on a task of its own.
  void play(std::string_view file);
  // Waits on the controller's tasks' stop token; false when the controller is going away.
  bool sleep(std::chrono::milliseconds d);

  // startup.cpp
  void fillIntercomConfig();
  void logParameters();
  // Start-up's device part: printer, GPIO sampler, cycle monitor, voice prompts. False when
  // start-up ends here.
  bool startDevices();

  // server_routes.cpp: fills the local API's slots with the remote command handlers.
  void registerServerHandlers();

  // barrier.cpp: watches a barrier command until its limit switch is reached or `stop`; runs
  // `onLate` once when the barrier is not there within the watch limit.
  void watchArrival(bool top, std::stop_token stop, const std::function<void()>& onLate);
  // barrier.cpp: one watch per direction: a new command's watch replaces the previous one of the
  // same direction, whose token is stopped.
  std::stop_token newBarrierWatch(bool top);
  std::mutex barrierWatchMu_;
  std::shared_ptr<std::stop_source> openWatch_, closeWatch_;  // guarded by barrierWatchMu_

  // help.cpp: logs a help request's outcome: "Help sent. ask type: %s status: %s".
  void logHelpSent(const std::string& type, const base::Error& err);

  // card_charges.cpp: card exits remembered beyond their passage; the stays let out as paid (of
  // `p`, about to be let through), kept on disk by the card service when there is one.
  PaidStays stays_;
  bool noteLetOut(const std::string& trxId);
  void noteLetOut(Passage& p);
  bool wasLetOut(const std::string& trxId);
  // The gate's own turn on the failed-transaction file: a record's write, gate out and removal
  // are one step, whatever the companion service does.
  std::mutex recordsMu_;

  std::atomic<int> exitStatus_{-1};
  // Where Run is: starting up (the clients it makes may not be touched from other tasks), serving,
  // or returned.
  enum Phase { kStarting, kServing, kEnded };
  std::atomic<int> phase_{kStarting};
  std::once_flag endRequested_, shutdownDone_;
  std::atomic<bool> exitCalled_{false};
  std::atomic<bool> killed_{false};
  // Ends the process when the orderly stop has not within its limit.
  std::jthread stopGuard_;
  // The watchdog probe's state (probe task only, one at a time).
  std::uint64_t probedPasses_ = ~std::uint64_t{0};
  std::unique_ptr<api::HttpClient> probeHttp_;
  std::string probeUrl_;
};

}  // namespace control
