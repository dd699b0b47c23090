// Faults a person switches on and off while the long-running gate serves: the backend down
// behind its proxy, the printer unplugged, the card reader's cable pulled. Each stays until it is
// switched off, and the timeline says when it begins and ends.
//
// Thread-safety: every member may be called from any task. The backend's fault hook that this
// installs shares its state, so it stays valid whoever goes first.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "sim/sim_gate.h"

namespace sim {

class ManualFaults {
 public:
  enum class Fault { kBackendDown, kPrinterUnplugged, kReaderUnplugged };

  explicit ManualFaults(SimGate& gate);
  ManualFaults(const ManualFaults&) = delete;
  ManualFaults& operator=(const ManualFaults&) = delete;
  // Takes every fault away.
  ~ManualFaults();

  // The fault named `name` ("backend-down", "printer-unplugged", "reader-unplugged").
  static std::optional<Fault> Named(std::string_view name);
  static std::string_view Name(Fault fault);

  // Switches `fault` on or off; false when this gate has no such device (an entry gate's
  // reader).
  bool Set(Fault fault, bool on);
  // {"backend-down":false,"printer-unplugged":true,...}; a fault this gate cannot have is left
  // out.
  nlohmann::json State() const;

 private:
  struct Shared {
    std::mutex mu;
    bool backendDown = false;
    bool printerUnplugged = false;
    bool readerUnplugged = false;
  };

  SimGate& gate_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace sim
