// Gate properties pushed by the operator to a running gate: which record fields they change and
// which running parts learn of the change at once. Nothing is written to disk; the next start
// takes what the backend then returns.
#include <charconv>
#include <string>

#include "backend/client.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "display/ui.h"
#include "gpio/gpio.h"
#include "localapi/server_request.h"

namespace control {
namespace {

// A decimal integer with an optional sign; anything else, and a value beyond int, reads as 0.
int ParseInt(const std::string& text) {
  // The sign is stepped over by hand because from_chars takes only '-'. It is not stepped over
  // when a '-' follows, so "+42" reads 42, while "+-3" and a lone "+" fail below and read 0.
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  long long v = 0;
  // The text is read into long long so that a value just past int still parses and can be caught
  // by the range check. A value past long long fails here instead. Both read as 0.
  const auto [p, ec] = std::from_chars(begin, end, v);
  // The whole text must be consumed, so "12ab" reads 0 rather than 12. Empty text fails here and
  // reads 0 too.
  if (ec != std::errc() || p != end) return 0;
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int>(v);
}

// Each sets `target` from a given `source` and logs the change; 1 when it changed, else 0.
int updateStringField(logger::LoggerSync& log, const std::string& name, std::string& target,
                      const std::optional<std::string>& source) {
  // A given empty string counts as a value, so it clears the field. Only an absent source or an
  // unchanged value leaves it alone, without a log line.
  if (!source || *source == target) return 0;
  log.Infof("%s updated from %s to %s", name, target, *source);
  target = *source;
  return 1;
}

int updateIntField(logger::LoggerSync& log, const std::string& name, int& target,
                   const std::optional<std::string>& source) {
  // Only absent or empty text leaves the field alone. Unreadable text such as "abc" parses as 0
  // and sets the field to 0 if it held anything else.
  if (!source || source->empty()) return 0;
  const int value = ParseInt(*source);
  if (value == target) return 0;
  log.Infof("%s updated from %d to %d", name, target, value);
  target = value;
  return 1;
}

int updateBoolField(logger::LoggerSync& log, const std::string& name, bool& target,
                    const std::optional<std::string>& source) {
  // Any given text other than "true" or "1", such as "yes" or "", sets the field to false.
  if (!source) return 0;
  const bool value = *source == "true" || *source == "1";
  if (value == target) return 0;
  log.Infof("%s updated from %t to %t", name, target, value);
  target = value;
  return 1;
}

}  // namespace

// Returns how many fields took a new value. Each field is read, compared and written on its own,
// so a push that changes nothing returns 0 and triggers no effects.
int Controller::applyProperties(const api::GatePropertyUpdate& u) {
  int changed = 0;
  // The records are changed under their holders' locks, a field at a time; the further effects
  // run after each change, outside the lock, since they call into other parts of the gate.
  auto gateText = [&](const char* name, std::string config::Gate::*field,
                      const std::optional<std::string>& source) {
    // The value is read back inside the update while the lock is held. The effect then uses
    // exactly what was stored, and it gets a value only when the field changed.
    std::string now;
    const int n = gate.Update([&](config::Gate& g) {
      const int c = updateStringField(log, name, g.*field, source);
      now = g.*field;
      return c;
    });
    changed += n;
    return n ? std::optional<std::string>(now) : std::nullopt;
  };
  auto gateInt = [&](const char* name, int config::Gate::*field,
                     const std::optional<std::string>& source) {
    int now = 0;
    const int n = gate.Update([&](config::Gate& g) {
      const int c = updateIntField(log, name, g.*field, source);
      now = g.*field;
      return c;
    });
    changed += n;
    return n ? std::optional<int>(now) : std::nullopt;
  };
  auto gateBool = [&](const char* name, bool config::Gate::*field,
                      const std::optional<std::string>& source) {
    // Returns nothing, since no running part is told of a bool change here; the ads flag is
    // handled separately below.
    changed +=
        gate.Update([&](config::Gate& g) { return updateBoolField(log, name, g.*field, source); });
  };
  auto pinInt = [&](const char* name, int config::Pinout::*field,
                    const std::optional<std::string>& source) {
    int now = 0;
    // Same as gateInt, but on the pinout record under its own holder.
    const int n = pinout.Update([&](config::Pinout& p) {
      const int c = updateIntField(log, name, p.*field, source);
      now = p.*field;
      return c;
    });
    changed += n;
    return n ? std::optional<int>(now) : std::nullopt;
  };

  if (auto v = gateText("Gate bridge base url", &config::Gate::BridgeBaseUrl, u.BridgeUrl)) {
    apiClient->SetBrideBaseUrl(*v);
  }
  gateInt("Gate max opened gate duration", &config::Gate::MaxOpenedGateDuration,
          u.MaxOpenedGateDuration);
  if (auto v = gateInt("Gate max life cycle duration", &config::Gate::MaxLifeCycleDuration,
                       u.MaxLifeCycleDuration)) {
    if (cycleMonitor) cycleMonitor->SetTimeout(*v);
  }
  // Effects follow a change only. Pushing "lock" to a gate already locked does not open the
  // barrier again, and any other state is only recorded.
  if (auto v = gateText("Gate lock state", &config::Gate::GateLockState, u.GateLockState)) {
    flag.SetGateLockState(*v);
    // A change to "lock" marks the barrier as opening and raises it; the position is set before
    // the GPIO call.
    if (*v == "lock") {
      flag.SetGatePosition("opening");
      if (gpioHandler) gpioHandler->OpenGate();
    }
  }
  if (auto v = gateText("Gate ui base url", &config::Gate::UiBaseUrl, u.UiBaseUrl)) {
    if (ui) ui->SetBaseUrl(*v);
  }
  gateText("Gate web server base url", &config::Gate::WebserverBaseUrl, u.WebserverBaseUrl);
  gateInt("Gate check lpr delay", &config::Gate::CheckLprDelay, u.CheckLprDelay);
  gateInt("Gate Manless delay check xendit", &config::Gate::ManlessDelayCheckXendit,
          u.ManlessDelayCheckXendit);
  gateBool("Gate HO", &config::Gate::HO, u.HoGate);
  // The record's BaseUrl is filled from the update's Ip field.
  if (auto v = gateText("Gate base url", &config::Gate::BaseUrl, u.Ip)) apiClient->SetBaseUrl(*v);
  gateText("Gate version update url", &config::Gate::VersioUpdateUrl, u.VersionUpdateUrl);
  gateText("Gate version 2 update url", &config::Gate::VersionService2UpdateUrl,
           u.VersionService2UpdateUrl);
  gateText("Gate version FE update url", &config::Gate::VersionFEUpdateURL, u.VersionFeUpdateUrl);
  gateText("Gate dark mode time", &config::Gate::DarkModeTime, u.DarkMode);
  gateBool("Gate show ads", &config::Gate::ShowAds, u.ShowAds);
  gateInt("Gate ads width", &config::Gate::AdsWidth, u.AdsWidth);
  gateInt("Gate ads height", &config::Gate::AdsHeight, u.AdsHeight);
  // This comes after all three ads fields, so a single snapshot carries every change at once. An
  // optional counts here when it is merely present, even if its text was unreadable or equal.
  if ((u.ShowAds || u.AdsWidth || u.AdsHeight) && ui) {
    // Given, changed or not: the display takes the record's settings and repaints.
    const config::Gate g = gate.Snapshot();
    ui->SetAdsConfig(g.ShowAds, g.AdsWidth, g.AdsHeight);
    ui->RefreshCurrentUI();
  }
  gateText("Gate ads start date", &config::Gate::AdsStartDate, u.AdsStartDate);
  gateText("Gate ads stop date", &config::Gate::AdsStopDate, u.AdsStopDate);
  gateText("Gate main engine base url", &config::Gate::MainEngineBaseUrl, u.MainEngineBaseUrl);
  gateInt("Gate main engine check delay", &config::Gate::MainEngineCheckDelay,
          u.MainEngineCheckDelay);
  gateText("Gate ota FE schedule", &config::Gate::OTAFESchedule, u.OtaFeSchedule);
  gateInt("Gate ota FE download", &config::Gate::OTAFEDownload, u.OtaFeDownload);

  // Pinout fields without a setter below change only the record; nothing in this method passes
  // them to the running GPIO or USB parts.
  pinInt("Pinout loop 1", &config::Pinout::Loop1, u.PinoutLoop1);
  pinInt("Pinout loop 2", &config::Pinout::Loop2, u.PinoutLoop2);
  pinInt("Pinout limit up", &config::Pinout::LimitUp, u.PinoutLimitUp);
  pinInt("Pinout limit down", &config::Pinout::LimitDown, u.PinoutLimitDown);
  pinInt("Pinout relay 1", &config::Pinout::Relay1, u.PinoutRelay1);
  pinInt("Pinout relay 2", &config::Pinout::Relay2, u.PinoutRelay2);
  pinInt("Pinout relay 3", &config::Pinout::Relay3, u.PinoutRelay3);
  pinInt("Pinout relay 4", &config::Pinout::Relay4, u.PinoutRelay4);
  pinInt("Pinout relay 5", &config::Pinout::Relay5, u.PinoutRelay5);
  pinInt("Pinout emergency button", &config::Pinout::Emergency, u.PinoutEmergency);
  pinInt("Pinout ticket button", &config::Pinout::Ticket, u.PinoutTicket);
  pinInt("Pinout QR endpoint", &config::Pinout::QREndpoint, u.QrEndpoint);
  pinInt("Pinout QR VID", &config::Pinout::QRVID, u.QrVid);
  pinInt("Pinout QR PID", &config::Pinout::QRPID, u.QrPid);
  pinInt("Pinout printer VID", &config::Pinout::PrinterVID, u.PrinterVid);
  pinInt("Pinout printer PID", &config::Pinout::PrinterPID, u.PrinterPid);
  // Only the debouncing time and the two relay durations reach the running GPIO handler, and only
  // when it exists.
  if (auto v = pinInt("Pinout loop 2 debouncing time", &config::Pinout::Loop2DebouncingTime,
                      u.Loop2DebouncingTime)) {
    if (gpioHandler) gpioHandler->SetLoop2DebouncingTime(*v);
  }
  if (auto v = pinInt("Pinout relay open duration", &config::Pinout::RelayOpenDuration,
                      u.RelayOpenDuration)) {
    if (gpioHandler) gpioHandler->SetRelayOpenDuration(*v);
  }
  if (auto v = pinInt("Pinout relay close duration", &config::Pinout::RelayCloseDuration,
                      u.RelayCloseDuration)) {
    if (gpioHandler) gpioHandler->SetRelayCloseDuration(*v);
  }
  return changed;
}

base::Result<int> Controller::updatePropertyHandler(std::int64_t locationId,
                                                    const api::GatePropertyUpdate& update) {
  const config::Gate g = gate.Snapshot();
  // A request for another location is skipped, with 0 changes returned as a success rather than an
  // error.
  if (locationId != g.LocationID) {
    log.Infof("Skip update: different location ID. gate=%d request=%d", g.LocationID, locationId);
    return 0;
  }
  // A request without GateId is compared as an empty ID.
  const std::string requested = update.GateId.value_or("");
  if (requested != g.GateID) {
    log.Infof("Skip update: different gate ID. gate=%s request=%s", g.GateID, requested);
    return 0;
  }
  return applyProperties(update);
}

}  // namespace control
