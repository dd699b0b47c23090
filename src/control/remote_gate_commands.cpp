// Remote commands about the gate itself: lock state, restart, position, the vision detector's
// loops, the vehicle lock, the versions, the update and the intercom's calls.
#include <string>

#include "base/gofmt.h"
#include "control/controller.h"
#include "display/ui.h"
#include "gpio/gpio.h"
#include "http/http.h"
#include "icons/icons.h"
#include "maintenance/version_record.h"

namespace control {
namespace {

using config::State;

// The STUN servers' port of intercom calls.
constexpr int kStunPort = 19302;

}  // namespace

base::Error Controller::serverSetGateLockState(const std::string& state) {
  if (state != "lock" && state != "unlock") {
    return base::Error(base::Sprintf("%s is invalid command", state));
  }
  flag.SetGateLockState(state);
  gate.Update([&](config::Gate& g) { g.GateLockState = state; });
  // A file that cannot be read is left as it is: written back it would lose the credentials and
  // the gate could not start again.
  const auto file = config::ReadConfig("config.yaml");
  if (!file) return file.error();
  return file->UpdateConfig("config.yaml");
}

base::Error Controller::serverRestartServiceHandler() {
  tasks.spawn([this] {
    log.Error("Restart service");
    if (!sleep(platform.timings.restartServiceDelay)) return;
    exitProcess(0);
  });
  return base::Error();
}

Controller::GateStateView Controller::serverGetGateStateHandler() {
  return {flag.GetGatePosition(), flag.GetGateLockState()};
}

base::Error Controller::cvasLoopEventhandler(const std::string& loopStatus,
                                             const std::string& loopType) {
  if (loopType == "loop1") {
    if (loopStatus == "fall") {
      log.Info("Loop 1 fall triggers from CV");
      if (gpioHandler->GetLoop1State()) {
        log.Info("Loop 1 already in fall state, ignore CV trigger");
      } else {
        gpioHandler->SetLoop1CvState(true);
        loop1FallHandler();
      }
      return base::Error();
    }
    if (loopStatus == "rise") {
      log.Info("Loop 1 rise triggers from CV");
      if (gpioHandler->GetLoop1State()) {
        gpioHandler->SetLoop1CvState(false);
        loop1RiseHandler();
      } else {
        log.Info("Loop 1 already in rise state, ignore CV trigger");
      }
      return base::Error();
    }
    return base::Error("wrong loop status");
  }
  if (loopType == "loop2") {
    if (loopStatus == "fall") {
      log.Info("Loop 2 fall triggers from CV");
      if (gpioHandler->GetLoop2State()) {
        log.Info("Loop 2 already in fall state, ignore CV trigger");
      } else {
        gpioHandler->SetLoop2CvState(true);
        loop2FallHandler();
      }
      return base::Error();
    }
    if (loopStatus == "rise") {
      log.Info("Loop 2 rise triggers from CV");
      if (gpioHandler->GetLoop2State()) {
        gpioHandler->SetLoop2CvState(false);
        loop2RiseHandler();
      } else {
        log.Info("Loop 2 already in rise state, ignore CV trigger");
      }
      return base::Error();
    }
    return base::Error("wrong loop  status");
  }
  return base::Error("wrong loop type");
}

base::Error Controller::cvasLoopStateHandler(bool loop1State, bool loop2State) {
  log.Infof("Set loop 1 state from CV: %t", loop1State);
  gpioHandler->SetLoop1CvState(loop1State);
  log.Infof("Set loop 2 state from CV: %t", loop2State);
  gpioHandler->SetLoop2CvState(loop2State);
  return base::Error();
}

base::Error Controller::vehicleLockCheckHandler(bool isLock) {
  log.Infof("Vehicle lock state: %t", isLock);
  if (isLock) {
    (void)ui->Alert("Kendaraan Anda masih terkunci\nBuka kunci kendaraan melalui aplikasi", "115",
                    icons::KendaraanTerkunci());
  } else {
    log.Info("Vehicle unlocked");
  }
  return base::Error();
}

base::Result<Controller::ManlessVersionView> Controller::getManlessVersionHandler() {
  const auto v = maintenance::ReadVersionManless();
  if (!v) {
    log.Errorf("Failed to read manless version: %v", v.error());
    return std::unexpected(v.error());
  }
  const config::Gate g = gate.Snapshot();
  return ManlessVersionView{g.GateID,
                            g.LocationName,
                            v->ManlessCurrentVersion,
                            v->ManlessOtaVersion,
                            v->FeCurrentVersion,
                            v->FeOtaVersion};
}

base::Result<std::string> Controller::serverFirmwareUpdateHandler(const std::string& otaUrl) {
  // Anyone who reaches the local API may ask for an update, and the build it names runs once the
  // gate restarts: only the gate's own version document is taken, the one its backend names
  // (version_update_url). Another document on the same server names another program (the
  // companion's), which would become "manless".
  if (otaUrl != gate.Get(&config::Gate::VersioUpdateUrl)) {
    return base::Fail("ota url is not this gate's version document");
  }
  return maintenance.firmwareUpdate(otaUrl);
}

base::Result<std::string> Controller::intercomEventHandler(const std::string& sdp) {
  webrtc::Configuration peer;
  if (!platform.deployment.stunHost.empty())
    peer.iceServers.push_back(base::Sprintf("stun:%s:%d", platform.deployment.stunHost, kStunPort));
  peer.localAddresses = platform.deployment.iceLocalAddresses;
  peer.jitterLatency = platform.timings.rtpJitter;
  return intercom.AcceptCall(sdp, intercomCfg, peer);
}

}  // namespace control
