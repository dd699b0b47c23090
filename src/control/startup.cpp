// Start-up after the controller is made: login, gate parameters, devices, services, then serving
// the local API.
#include <optional>
#include <string>

#include "audio/audio.h"
#include "backend/client.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "config/version.h"
#include "control/controller.h"
#include "display/ui.h"
#include "gpio/gpio.h"
#include "http/api_log.h"
#include "http/http.h"
#include "icons/icons.h"
#include "localapi/server.h"
#include "maintenance/companion.h"
#include "maintenance/companion_installer.h"
#include "maintenance/frontend_installer.h"
#include "maintenance/maintenance.h"
#include "maintenance/version_record.h"
#include "microphone/microphone.h"
#include "payment/payment.h"
#include "printer/printer.h"
#include "qr/qr.h"
#include "records/records.h"
#include "supervision/watchdog.h"

namespace control {
namespace {

// The host the watchdog reaches the local API on: the listen address's own, or loopback when it
// listens on every address.
std::string ProbeHost(const std::string& listenAddress) {
  const auto colon = listenAddress.rfind(':');
  std::string host = colon == std::string::npos ? "" : listenAddress.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") return "127.0.0.1";
  return host;
}

}  // namespace

void Controller::Run() {
  // However start-up ends: an end asked for meanwhile is completed here, on the task that made
  // the clients.
  struct AtEnd {
    Controller& c;
    ~AtEnd() {
      c.phase_ = kEnded;
      if (c.exitStatus_ >= 0) c.finishShutdown();
    }
  } atEnd{*this};

  api::InitLogApi();
  icons::InitIcons(cfg);

  // Backend client.
  api::ApiClientConfig clientConfig{cfg.BaseUrl, cfg.Timeout, cfg.UserName, cfg.Password,
                                    cfg.RenewRate};
  serverTimeoutTime = cfg.Timeout;
  initFlag();
  apiClient = std::make_unique<api::ApiClient>(clientConfig);

  // The gate's own record. Without it the gate cannot run: the service manager restarts the
  // program, which tries again.
  {
    config::Gate g;
    config::Pinout p;
    const api::GetParametersResult got = apiClient->GetParameters(
        cfg.Location, cfg.Gate, g, p,
        {platform.deployment.updateServerUrl, platform.deployment.mainEngineBaseUrl});
    if (got.missingRequired) {
      base::SleepFor(tasks.get_token(), platform.timings.missingParamExit);
      exitProcess(1);
      return;
    }
    if (got.err) {
      log.Error(got.err);
      exitProcess(1);
      return;
    }
    gate.Set(std::move(g));
    pinout.Set(std::move(p));
  }

  fillIntercomConfig();
  checkMainEnginePackage();

  const config::Gate g = gate.Snapshot();
  if (g.HO) log.Warn("RUNNING HO GATE MODE");
  if (g.STIDisable) log.Warn("STI PAYMENT DISABLED!");
  logParameters();

  // Customer display.
  ui = std::make_unique<api::ApiUI>(
      g.UiBaseUrl, std::vector<std::string>{}, std::string(config::kVersion),
      [this] { return flag.GetMonitorState(); }, platform.timings.displayRequest);
  if (flag.GetMonitorState()) {
    tasks.spawn([this](std::stop_token stop) { StartModeWatcher(stop); });
    RefreshAdsConfig();
    ui->SetAdsConfig(g.ShowAds, g.AdsWidth, g.AdsHeight);
  }
  tasks.spawn([this](std::stop_token stop) {
    for (;;) {
      const base::Error err = ui->Standby();
      if (!err) return;
      log.Warnf("UI Standby failed: %v. Retrying in 30s...", err);
      if (!base::SleepFor(stop, platform.timings.standbyRetry)) return;
    }
  });

  // Software maintenance: a newer build of this program (which ends start-up once swapped in),
  // the display front end, the version record, companion service 2 (whose socket also serves
  // the CSV turn-taking of card exits).
  std::optional<std::string> manlessOta;
  if (!checkUpdateAtStartup(manlessOta)) return;
  const std::optional<std::string> feOta = installFrontend();
  maintenance.writeStartupVersionRecord(manlessOta, feOta);
  installCompanionService();

  // Card exits the backend has not confirmed.
  log.Info("LogCSVService initialized with file path: ",
           std::string(records::kFailedTransactionFile));
  logCSVService =
      std::make_unique<records::LogCSVService>(std::string(records::kFailedTransactionFile), log);

  // Reporting: gate logs to the bridge, and the tracking record of the vehicles to come.
  apiClient->SetBrideBaseUrl(g.BridgeBaseUrl);
  tracking.Reset();
  tracking.SetGateId(g.GateID);
  tracking.Lock();
  tracking.LocationId = std::to_string(cfg.Location);
  tracking.Unlock();
  tracking.OnSetSenderHandler([this](const std::string& id, const std::string& gateId,
                                     const std::string& code, const std::string& order,
                                     const std::string& description) {
    return sendTrackingHandler(id, gateId, code, order, description);
  });

  if (!startDevices()) return;

  registerServerHandlers();

  log.Info("Gate Lock State: ", g.GateLockState);
  flag.SetGateLockState(g.GateLockState);
  if (g.GateLockState == "lock") {
    // A locked gate holds its barrier up.
    flag.SetGatePosition("opening");
    gpioHandler->OpenGate();
  }

  loggerHandlerRoutine();

  const std::string address = gate.Snapshot().WebserverBaseUrl;
  log.Info("Web server listen on ", address);
  phase_ = kServing;
  tasks.spawn([this](std::stop_token stop) { supervise(stop); });
  server->Listen(address);
}

void Controller::supervise(std::stop_token stop) {
  // Binding comes at once after this task starts; a stop ends the wait as well.
  const int port = server->WaitListening(std::chrono::minutes(1));
  if (port == 0 || stop.stop_requested()) return;
  if (platform.notifier) platform.notifier->Notify("READY=1");
  supervision::Watchdog watchdog(
      tasks, platform.notifier, log, platform.timings.livenessCheck,
      [this](std::stop_token probeStop) { return livenessProbe(probeStop); });
  // A build on trial commits itself once it has shown progress for a while.
  watchdog.OnProgressFor(platform.timings.updateCommitAfter,
                         [this] { maintenance.commitUpdate(); });
  probeHttp_ = std::make_unique<api::HttpClient>(watchdog.period());
  probeUrl_ = base::Sprintf("http://%s:%d/api/v1/gate/ping",
                            ProbeHost(gate.Get(&config::Gate::WebserverBaseUrl)), port);
  watchdog.Run(stop);
}

base::Error Controller::livenessProbe(std::stop_token stop) {
  // The sampler: the source of every vehicle's events.
  const std::uint64_t passes = gpioHandler->passes();
  if (passes == probedPasses_) return base::Error("the GPIO sampler makes no passes");
  probedPasses_ = passes;
  // The records every handler shares: a task stuck while it holds one stops every passage.
  (void)flag.GetGatePosition();
  for (config::Transaction* t : {&transaction, &tempTransaction, &tempTransactionTicket}) {
    t->Lock();
    t->Unlock();
  }
  tracking.Lock();
  tracking.Unlock();
  (void)gate.Snapshot();
  // The local API: what the operators and the vision detector reach the gate through.
  const auto answer = probeHttp_->Do({"GET", probeUrl_, {}, ""}, stop);
  if (!answer) return answer.error();
  if (answer->status != 200)
    return base::Error(base::Sprintf("%s answered %d", probeUrl_, answer->status));
  return base::Error();
}

bool Controller::startDevices() {
  const config::Pinout p = pinout.Snapshot();
  printer::SetVID(p.PrinterVID);
  printer::SetPID(p.PrinterPID);
  if (platform.usb) printer::SetUsb(platform.usb);

  auto sampler = gpio::NewGpioHandler(p, platform.openGpioChip, platform.deployment.gpioChip,
                                      platform.timings);
  if (!sampler) {
    exitProcess(1);
    return false;
  }
  gpioHandler = std::move(*sampler);
  samplerStarted = true;
  gpioHandler->OnLimitDownFallState([this] { limitDownFallHandler(); });
  gpioHandler->OnLimitDownRiseState([this] { limitDownRiseHandler(); });
  gpioHandler->OnLimitTopFallState([this] { limitTopFallHandler(); });
  gpioHandler->OnLimitTopRiseState([this] { limitTopRiseHandler(); });
  gpioHandler->OnLoop1FallState([this] { loop1FallHandler(); });
  gpioHandler->OnLoop1RiseState([this] { loop1RiseHandler(); });
  gpioHandler->OnLoop2FallState([this] { loop2FallHandler(); });
  gpioHandler->OnLoop2RiseState([this] { loop2RiseHandler(); });
  gpioHandler->OnIndiactorState(
      [this](bool l1, bool l2, bool help, bool ticket, bool top, bool down) {
        indicatorHandler(l1, l2, help, ticket, top, down);
      });
  gpioHandler->OnInputsUnreadableState(
      [this](const base::Error& err) { gpioUnreadableHandler(err); });
  if (flag.GetEmergencyButtonState()) {
    gpioHandler->OnEmergencyButtonState([this] { emergencyButtonHandler(); });
  }
  if (flag.GetTicketButtonState()) {
    gpioHandler->OnTicketButtonState([this] { ticketButtonHandler(); });
  }
  tasks.spawn([this](std::stop_token stop) { gpioHandler->Run(stop); });

  cycleMonitor = std::make_unique<CycleMonitor>(
      tasks, log, platform.timings, gate.Get(&config::Gate::MaxLifeCycleDuration),
      [this] { return loop1Occupied(); },
      [this](int timeout) {
        log.Warnf("maximum cycle count monitor %ds reached. ", timeout);
        const std::string type = "emergency_cyclemonitor";
        const base::Error err = sendHelp(type, "Kendaraan berada di %s %s terlalu lama",
                                         "Segera menuju ke %s %s", currentHelpSubject());
        log.Infof("Help sent. ask type: %s status: %s", type, err ? "failed" : "success");
      });

  if (flag.GetSpeakerState()) {
    const base::Error err = player->Initialize(
        [this](const std::string& message, const std::string& code, const std::string& icon) {
          (void)ui->Alert(message, code, icon);
        });
    if (err) {
      if (!askHelpForDevice("emergency_speakerdisconnected", "Speaker tidak terhubung pada %s %s",
                            HelpSubject{}))
        return false;
    }
  }

  if (flag.GetIntercomState()) {
    if (base::Error err = microphone::Initialize())
      log.Error("Failed to initialize microphone: ", err);
    if (base::Error err = intercom.StartAudioEngine())
      log.Errorf("Failed to start audio engine: %v", err);
  }

  if (flag.GetQRScannerState()) {
    qrScanner = std::make_unique<qr::Scanner>(platform.usb, platform.timings);
    tasks.spawn([this, p](std::stop_token stop) {
      qrScanner->Initialize([this](std::string code) { qrHandler(code); }, p, stop);
    });
  }

  const config::Gate g = gate.Snapshot();
  if (g.Type == "out" && !g.STIDisable && flag.GetEmoneyScannerState()) {
    auto card = payment::Initialize(
        p.STIKey, p.STIPort, [this](const base::Error& err) { paymentSerialErrorHandler(err); },
        [this] { return transaction.GetIsLprDetected(); },
        [this](const std::string& message, const std::string& code, const std::string& icon) {
          return ui->Alert(message, code, icon);
        },
        paymentreader::ReaderOptions{platform.timings, {}}, tasks.get_token(),
        platform.deployment.cardStatePath);
    if (!card) {
      if (!askHelpForDevice("emergency_emoneyscannerdisconnected",
                            "Emoney scanner tidak terhubung pada %s %s", HelpSubject{}))
        return false;
      (void)sleep(platform.timings.exitAfterHelp);
      exitProcess(1);
      return false;
    }
    std::shared_ptr<payment::STI> service = std::move(*card);
    service->SetLoopReader([this] { return loop1Occupied(); });
    service->SetReadcardCallback([this](const std::string& type, const std::string& number,
                                        std::uint32_t balance) { stiOut(type, number, balance); });
    service->SetDeductCallback([this](const std::string& type, const std::string& number,
                                      std::uint32_t balance, const std::string& settlement,
                                      const base::Error& err) {
      stiDeductHandler(type, number, balance, settlement, err);
    });
    service->SetReadTransactionStatus([this] { return flag.GetTransactionStatus(); });
    service->SetTempTransaction([this] { return GetTemporaryData(); });
    service->SetDeductContext([this] { return deductContext(); },
                              [this](const std::string& c) { return isCurrentDeduction(c); });
    service->SetChargeCallback([this](const std::string& context, const std::string& type,
                                      const std::string& number, std::uint32_t balance,
                                      const std::string& settlement) {
      stiChargeHandler(context, type, number, balance, settlement);
    });
    service->SetUnresolvedCallback(
        [this](const std::string& context, const std::string& number, std::uint32_t amount) {
          stiUnresolvedHandler(context, number, amount);
        });
    service->SetGateOutClaim(
        [this](const std::string& context, std::uint32_t amount) {
          return claimCardGateOut(context, amount);
        },
        [this](const std::string& context) { releaseCardGateOut(context); });
    // Read before the transaction's lock is taken: a card pass holds the service's lock while it
    // asks for the amount, which takes the transaction's lock.
    const std::string tid = service->GetTID(), mid = service->GetMID();
    transaction.Lock();
    transaction.TID = tid;
    transaction.MID = mid;
    transaction.Unlock();
    sti.store(service);
    tasks.spawn([service](std::stop_token stop) { service->Run(stop); });
  }
  return true;
}

void Controller::fillIntercomConfig() {
  gate.Read([this](const config::Gate& g) {
    intercomCfg.SampleRate = g.SampleRate;
    intercomCfg.FrameSize = g.FrameSize;
    intercomCfg.Channels = g.ChannelsIntercom;
    intercomCfg.OpusWriteDuration = std::chrono::milliseconds(g.OpusWriteDuration);
    intercomCfg.InputGain = g.InputGain;
    intercomCfg.OutputGain = g.OutputGain;
  });
  intercom.pcmPool.SetFrameSize(intercomCfg.FrameSize);
}

void Controller::logParameters() {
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
  log.Info("Opus write duration: ", intercomCfg.OpusWriteDuration.count());
  log.Info("Input gain: ", intercomCfg.InputGain);
  log.Info("Output gain: ", intercomCfg.OutputGain);
}

// Start-up: a newer build of this program from the update server. One that could not be installed
// is shown on the display and the gate starts with the build it has: ending here would stop it at
// every start for as long as the server offers a build that cannot be installed, with vehicles
// stuck at the barrier. One that was swapped in ends the process; the service manager starts it.
bool Controller::checkUpdateAtStartup(std::optional<std::string>& newest) {
  // A build the update guard took out again is reported once, where the operators look.
  const auto trial = maintenance.checkTrialAtStartup();
  if (trial.unreported) {
    const auto& back = *trial.unreported;
    log.Errorf("Update to %s was rolled back at %s: %s", back.version, back.at, back.why);
    const std::string type = "emergency_updaterolledback";
    const base::Error err =
        sendHelp(type, "Pembaruan sistem dibatalkan pada %s %s",
                 "Versi baru tidak berjalan, versi sebelumnya dipulihkan di %s %s", HelpSubject{});
    logHelpSent(type, err);
    if (!err) maintenance.rollbackReported();
  }
  const auto check = maintenance.checkUpdateAtStartup(
      gate.Get(&config::Gate::VersioUpdateUrl), platform.now(), [this] {
        (void)ui->Standby();
        (void)ui->Wait("Mengunduh pembaruan sistem, mohon tunggu...", "");
      });
  newest = check.newest;
  using Outcome = maintenance::Maintenance::StartupCheck::Outcome;
  switch (check.outcome) {
    case Outcome::kNone:
      return true;
    case Outcome::kFailed:
      (void)ui->Alert("Pembaruan sistem gagal", "914", icons::UpdateFailed());
      return true;
    case Outcome::kSwapped:
      (void)ui->Alert("System Update", "", icons::SystemUpdate());
      exitProcess(1);
      return false;
  }
  return true;
}

// Start-up: the companion's parameters from its version document, then its installation.
void Controller::installCompanionService() {
  const config::Gate g = gate.Snapshot();
  service2 = std::make_unique<maintenance::ManlessService2>(
      platform.deployment.companionSocketDir + "uds.sock", log, platform.timings);
  auto& installer = maintenance.service2Installer;
  installer = std::make_unique<maintenance::CompanionInstaller>(
      maintenance.installerDeps(), *service2, g.Type, platform.deployment.programsDir,
      platform.deployment.userUnitDir);
  const auto doc = installer->getVersion(g.VersionService2UpdateUrl);
  if (!doc) {
    log.Info("Service 2 install: failed to get manless 2 service installation parameters");
    return;
  }
  log.Info(
      "Service 2 install: success get manless 2 service installation parameters, continue to "
      "service installation");
  installer->BinNewVersion = doc->version;
  installer->BinFileUrl = doc->url;
  installer->BinChecksum = doc->checksum;
  installer->Install();
}

// Start-up: the front end's parameters from its version document, its installation and its
// scheduler. The newest version when the document was read.
std::optional<std::string> Controller::installFrontend() {
  maintenance::FEHooks hooks;
  hooks.schedule = [this] {
    const config::Gate g = gate.Snapshot();
    return maintenance::FESchedule{g.OTAFESchedule, g.OTAFEDownload, g.RestartFeDelay};
  };
  // Before the sampler exists nothing is known of loop 1: the restart waits.
  hooks.loop1Occupied = [this] { return !samplerStarted || loop1Occupied(); };
  hooks.standby = [this] { (void)ui->Standby(); };
  hooks.now = platform.now;
  hooks.versionRecordPath = std::string(maintenance::kVersionFile);
  auto& fe = maintenance.feService;
  fe = std::make_unique<maintenance::FEService>(
      maintenance.installerDeps(), std::move(hooks), platform.deployment.programsDir,
      platform.deployment.systemUnitDir, platform.deployment.tempDir,
      platform.deployment.frontendDownloadUrl + "/orn-frontend/2.0.0/start.sh");
  std::optional<std::string> newest;
  const auto doc = fe->getFEVersion(gate.Get(&config::Gate::VersionFEUpdateURL));
  if (doc) {
    newest = doc->version;
    fe->BinNewVersion = doc->version;
    fe->BinFileUrl = doc->url;
    fe->BinChecksum = doc->checksum;
    fe->ScriptChecksum = doc->scriptChecksum;
  } else {
    log.Info("FE service install: failed to get FE service installation parameters");
  }
  fe->Install();
  fe->StartFEScheduler();
  return newest;
}

}  // namespace control
