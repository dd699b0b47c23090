// The board's GPIO lines as the sampler needs them.
//
// Line offsets are the processor's GPIO numbers, the numbers the pinout carries. Inputs are
// active low with the internal pull-up; relays are outputs, active high.
//
// Two implementations: the kernel's GPIO character device through libgpiod (the board), and
// SimChip (sim_chip.h) for tests and the simulator.
//
// Thread-safety: every member may be called from any task; the sampler reads while pulse tasks
// write.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace gpio {

class Chip {
 public:
  virtual ~Chip() = default;

  // Makes `offset` an input with the internal pull-up, so an open contact reads high.
  virtual base::Error ConfigureInput(int offset) = 0;
  // Makes `offset` an output driven to `level` (true = high) from the first moment.
  virtual base::Error ConfigureOutput(int offset, bool level) = 0;
  // The level of a configured line: true = high.
  virtual base::Result<bool> Read(int offset) = 0;
  // Drives a configured output.
  virtual base::Error Write(int offset, bool level) = 0;

  // The levels of several lines, read together: one sampling pass sees one moment of the inputs.
  // Fails when any line fails. The default reads the lines one after the other.
  virtual base::Result<std::vector<bool>> ReadLevels(std::span<const int> offsets);
};

// Opens the chip with the given name ("gpiochip0", a path or a label). The platform carries one
// of these so that tests and the simulator hand the sampler a simulated chip.
using ChipOpener = std::function<base::Result<std::shared_ptr<Chip>>(const std::string& name)>;

// The kernel GPIO character device through libgpiod. Lines are requested with the consumer name
// "manless" and held until the chip is destroyed.
base::Result<std::shared_ptr<Chip>> OpenGpiodChip(const std::string& name);

}  // namespace gpio
