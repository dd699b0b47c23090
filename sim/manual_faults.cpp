/*
 * Keeps three switchable faults as flags in one mutex-guarded block that the object and the fake
 * backend's fault hook share through a shared_ptr. The backend fault is applied per request: the
 * hook reads the flag each time a request arrives. The printer and reader faults are pushed onto
 * the devices at the moment they are switched. Destruction switches each fault off through Set,
 * then removes the hook.
 */
#include "sim/manual_faults.h"

#include <array>
#include <utility>

namespace sim {
namespace {

using testing_support::FakeBackend;

// The one table that both Named and Name search, so parsing a name and printing a fault go through
// the same spellings; State writes its keys separately.
constexpr std::array<std::pair<std::string_view, ManualFaults::Fault>, 3> kNames = {{
    {"backend-down", ManualFaults::Fault::kBackendDown},
    {"printer-unplugged", ManualFaults::Fault::kPrinterUnplugged},
    {"reader-unplugged", ManualFaults::Fault::kReaderUnplugged},
}};

constexpr const char* kNoDevice = "LIBUSB_ERROR_NO_DEVICE";

}  // namespace

// The hook captures its own copy of shared_, so it keeps the flags alive even if the backend calls
// it after this object is gone.
ManualFaults::ManualFaults(SimGate& gate) : gate_(gate) {
  // The display service, the bridge's reports and the main engine are served by the same fake:
  // only the backend's own routes go down.
  gate_.rig().backend.InjectFaults([shared = shared_](const testing_support::RecordedRequest& r) {
    FakeBackend::Fault out;
    std::lock_guard lock(shared->mu);
    // For example "/api/v1/tickets" gets the HTML 502 page while the flag is set, but
    // "/api/v1/main-engine/..." and any path not starting "/api/v" are answered as usual.
    if (shared->backendDown && r.path.starts_with("/api/v") &&
        !r.path.starts_with("/api/v1/main-engine/")) {
      out.instead =
          testing_support::Reply::Text("<html><body><h1>502 Bad Gateway</h1></body></html>", 502);
    }
    return out;
  });
}

ManualFaults::~ManualFaults() {
  // Set(kReaderUnplugged) on a gate without a reader returns false and changes nothing, so this
  // loop is harmless for entry gates.
  for (const auto& [name, fault] : kNames)
    Set(fault, false);
  gate_.rig().backend.InjectFaults(nullptr);
}

std::optional<ManualFaults::Fault> ManualFaults::Named(std::string_view name) {
  for (const auto& [n, fault] : kNames) {
    if (n == name) return fault;
  }
  return std::nullopt;
}

std::string_view ManualFaults::Name(Fault fault) {
  for (const auto& [n, f] : kNames) {
    if (f == fault) return n;
  }
  return "?";
}

bool ManualFaults::Set(Fault fault, bool on) {
  testing_support::GateRig& rig = gate_.rig();
  // Checked before the lock, so the flag of a reader the gate does not have never changes.
  if (fault == Fault::kReaderUnplugged && !rig.reader) return false;
  bool was = false;
  {
    std::lock_guard lock(shared_->mu);
    bool& flag = fault == Fault::kBackendDown        ? shared_->backendDown
                 : fault == Fault::kPrinterUnplugged ? shared_->printerUnplugged
                                                     : shared_->readerUnplugged;
    // Keeps the old value so the timeline line is posted only on a real change: switching on a
    // fault that is already on posts nothing.
    was = std::exchange(flag, on);
    // Applied under the lock: two people switching the same fault leave the device as the
    // flag says.
    if (fault == Fault::kPrinterUnplugged) {
      rig.devices.printer->FailOpen(on ? kNoDevice : "");
      rig.devices.printer->FailWrite(on ? kNoDevice : "");
    } else if (fault == Fault::kReaderUnplugged) {
      rig.reader->Mute(on);
    }
  }
  // Posted after the lock is released, so the timeline is never reached while the flags are
  // locked.
  if (was != on) {
    gate_.timeline().Post(
        Source::kSim, "fault",
        std::string(on ? "fault on: " : "fault off: ") + std::string(Name(fault)));
  }
  return true;
}

// The reader key is present only when the rig has a reader, so an entry gate's state has two keys.
nlohmann::json ManualFaults::State() const {
  std::lock_guard lock(shared_->mu);
  nlohmann::json out = {{"backend-down", shared_->backendDown},
                        {"printer-unplugged", shared_->printerUnplugged}};
  if (gate_.rig().reader) out["reader-unplugged"] = shared_->readerUnplugged;
  return out;
}

}  // namespace sim
