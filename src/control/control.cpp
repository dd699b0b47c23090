/*
 * Prepares the gate controller and walks its start-up. The constructor turns on file logging. The
 * destructor waits for the task group. exitProcess ends the process through the platform. Run
 * copies the backend timeout and resets the flag. It then copies the intercom settings out of the
 * gate record, which must happen before logParameters prints them. Finally it logs the gate's mode
 * and parameters, starts a fresh tracking record with the gate and location ids, and hands the
 * record's lock state to the flag.
 */
#include <string>

#include "api/client.h"
#include "api/main_engine.h"
#include "api/ui.h"
#include "config/global.h"
#include "control/controller.h"

namespace control {

// File output goes to the global log path under the global gate id, so later log lines are written
// to that file as well.
Controller::Controller(config::Config c, Platform p) : cfg(std::move(c)), platform(std::move(p)) {
  log.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  log.SetDefaultStyle();
}

Controller::~Controller() {
  // Waits until every task of the group has ended, so no handler still runs while the members are
  // destroyed.
  tasks.join();
}

void Controller::exitProcess(int status) {
  // The status is stored before exit, so exitStatus still reports it when exit returns.
  exitStatus_ = status;
  platform.exit(status);
  // Only reached where exit returns (tests): wind the gate down like a process that ended.
  tasks.request_stop();
}

void Controller::Run() {
  // Backend settings.
  serverTimeoutTime = cfg.Timeout;

  // Clears the flag's per-vehicle checks and sets the barrier's position to "opening".
  initFlag();

  // This must come before logParameters, which prints the intercom values copied here.
  fillIntercomConfig();

  // Device switches start from their defaults; the location's feature list refines them.
  flag.InitHardwareState();

  // A single copy of the gate record feeds the warnings, the tracking gate id and the lock state,
  // so all three agree.
  const config::Gate g = gate.Snapshot();
  if (g.HO) log.Warn("RUNNING HO GATE MODE");
  if (g.STIDisable) log.Warn("STI PAYMENT DISABLED!");
  logParameters();

  // Tracking record of the vehicles to come.
  tracking.Reset();
  tracking.SetGateId(g.GateID);
  // Only the location id is written under the tracking record's lock.
  tracking.Lock();
  // The location is stored as its decimal text, for example 12 becomes "12".
  tracking.LocationId = std::to_string(cfg.Location);
  tracking.Unlock();

  log.Info("Gate Lock State: ", g.GateLockState);
  flag.SetGateLockState(g.GateLockState);
}

void Controller::fillIntercomConfig() {
  // Read hands the gate record to the lambda, which copies six intercom fields. OpusWriteDuration
  // becomes milliseconds, so 20 becomes 20 ms.
  gate.Read([this](const config::Gate& g) {
    intercomCfg.SampleRate = g.SampleRate;
    intercomCfg.FrameSize = g.FrameSize;
    intercomCfg.Channels = g.ChannelsIntercom;
    intercomCfg.OpusWriteDuration = std::chrono::milliseconds(g.OpusWriteDuration);
    intercomCfg.InputGain = g.InputGain;
    intercomCfg.OutputGain = g.OutputGain;
  });
}

void Controller::logParameters() {
  // Both records are copied once, so every logged line describes the same settings.
  const config::Gate g = gate.Snapshot();
  const config::Pinout p = pinout.Snapshot();
  log.Info("Gate Location: ", g.LocationName);
  log.Info("Gate Name: ", g.Name);
  log.Info("Gate ID: ", g.GateID);
  log.Info("Gate Type: ", g.Type);
  log.Info("Gate Vehicle Type: ", g.VehicleType);
  log.Info("Bridge URL: ", g.BridgeBaseUrl);
  log.Infof("UI Service Base URL: %s", g.UiBaseUrl);
  log.Infof("Internal Web Server Base URL: %s | %s", g.WebserverBaseUrl, g.BaseUrl);
  log.Infof("Gate Lock State: %s", g.GateLockState);
  log.Infof("Max Gate Opened Duration: %d s", g.MaxOpenedGateDuration);
  log.Infof("Max Life Cycle Duration: %d s", g.MaxLifeCycleDuration);
  log.Infof("Check LPR delay: %d ms", g.CheckLprDelay);
  log.Infof("Manless Check Xendit Delay: %d s", g.ManlessDelayCheckXendit);
  log.Infof("Main Engine Check Delay: %d minutes", g.MainEngineCheckDelay);
  log.Infof("Loop 2 debouncing time: %d ms", p.Loop2DebouncingTime);
  log.Infof("Dark mode time: %s", g.DarkModeTime);
  log.Infof("Show ads status: %t", g.ShowAds);
  log.Infof("Ads width: %d", g.AdsWidth);
  log.Infof("Ads height: %d", g.AdsHeight);
  log.Infof("Ads start date: %s", g.AdsStartDate);
  log.Infof("Ads stop date: %s", g.AdsStopDate);
  log.Infof("Pin Loop1: %d", p.Loop1);
  log.Infof("Pin Loop2: %d", p.Loop2);
  log.Infof("Pin Limit Up: %d", p.LimitUp);
  log.Infof("Pin Limit Down: %d", p.LimitDown);
  log.Infof("Pin Ticket: %d", p.Ticket);
  log.Infof("Pin Emergency: %d", p.Emergency);
  log.Infof("Pin Relay 1: %d", p.Relay1);
  log.Infof("Pin Relay 2: %d", p.Relay2);
  log.Infof("Pin Relay 3: %d", p.Relay3);
  log.Infof("Pin Relay 4: %d", p.Relay4);
  log.Infof("Pin Relay 5: %d", p.Relay5);
  log.Infof("Relay Open Duration: %d ms", p.RelayOpenDuration);
  log.Infof("Relay Close Duration: %d ms", p.RelayCloseDuration);
  log.Infof("Qr Scanner VID: %d", p.QRVID);
  log.Infof("Qr Scanner PID: %d", p.QRPID);
  log.Infof("Qr Scanner Endpoint: %d", p.QREndpoint);
  log.Infof("Printer VID: %d", p.PrinterVID);
  log.Infof("Printer PID: %d", p.PrinterPID);
  // The reader's key is a secret: only its port is logged.
  log.Infof("STI Port: %s", p.STIPort);
  log.Infof("Version updater URL: %s", g.VersioUpdateUrl);
  log.Infof("Main Engine base URL: %s", g.MainEngineBaseUrl);
  log.Infof("Version FE updater URL: %s", g.VersionFEUpdateURL);
  log.Infof("FE Binary Downloading Schedule: %d minutes before restart schedule", g.OTAFEDownload);
  log.Infof("FE Update Version Schedule: %s", g.OTAFESchedule);
  log.Infof("Restart FE delay: %d seconds", g.RestartFeDelay);
  log.Info("Frame size: ", intercomCfg.FrameSize);
  log.Info("Sample rate: ", intercomCfg.SampleRate);
  log.Info("Channels: ", intercomCfg.Channels);
  // count() logs the duration as a plain number of milliseconds.
  log.Info("Opus write duration: ", intercomCfg.OpusWriteDuration.count());
  log.Info("Input gain: ", intercomCfg.InputGain);
  log.Info("Output gain: ", intercomCfg.OutputGain);
}

}  // namespace control
