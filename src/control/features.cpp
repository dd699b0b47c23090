// The location's feature list: which devices this gate uses, as the main engine knows them.
#include <chrono>
#include <string>
#include <string_view>

#include "backend/main_engine.h"
#include "control/controller.h"

namespace control {
namespace {

// Same fallback as the backend client: a gate without a configured limit must still not wait
// for ever on a dead peer during start-up.
constexpr std::chrono::seconds kFallbackTimeout{30};

}  // namespace

void Controller::checkMainEnginePackage() {
  const std::string baseUrl = gate.Get(&config::Gate::MainEngineBaseUrl);
  const auto timeout = cfg.Timeout > 0 ? std::chrono::seconds(cfg.Timeout) : kFallbackTimeout;
  apiMainEngine = std::make_unique<api::ApiMainEngine>(baseUrl, timeout);

  const api::PackageCheckResult check = apiMainEngine->MainEnginePackageCheck(cfg.Gate);
  if (check.err) log.Error("do not get main engine package check");
  if (check.gateIDResp != cfg.Gate) log.Error("gate id does not match");

  flag.InitHardwareState();
  if (!check.features) {
    log.Info("do not get features, using default value");
    return;
  }

  for (const auto& f : *check.features) {
    const bool on = f.IsEnabled();
    const std::string_view code = f.Code;
    if (code == "NFC") {
      flag.SetNFCScannerState(on);
      // The reader runs as its own system service; it follows the switch.
      if (auto err = ManageSystemService("nfc.service", on)) {
        log.Errorf("Managing system service %s failed: %v", "nfc.service", err);
      }
    } else if (code == "STI") {
      flag.SetEmoneyScannerState(on);
    } else if (code == "MONITOR") {
      flag.SetMonitorState(on);
    } else if (code == "PRINTER") {
      flag.SetPrinterState(on);
    } else if (code == "SPEAKER") {
      flag.SetSpeakerState(on);
    } else if (code == "HELP_BTN") {
      flag.SetEmergencyButtonState(on);
    } else if (code == "INTERCOM") {
      flag.SetIntercomState(on);
    } else if (code == "QR_SCANNER") {
      flag.SetQRScannerState(on);
    } else if (code == "TICKET_BTN") {
      flag.SetTicketButtonState(on);
    }
  }
}

}  // namespace control
