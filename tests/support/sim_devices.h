// The simulated devices of one gate, and a platform that hands them to a controller: recorded
// commands, a GPIO chip whose inputs the test sets, a USB bus with the gate list's printer
// plugged in, prompts played into ALSA's null output, and an exit that returns so that the test
// can read the status.
#pragma once

#include <memory>

#include "base/timings.h"
#include "control/platform.h"
#include "gpio/sim_chip.h"
#include "support/fake_runner.h"
#include "support/fake_usb.h"

namespace testing_support {

// Waits shortened so that a whole passage plays out in well under a second. The sampler's time
// guards shrink with the sampling period so that their proportions stay those of the board.
base::Timings FastTimings();

struct SimDevices {
  SimDevices();

  // A platform on these devices with `timings`.
  control::Platform Platform(const base::Timings& timings = FastTimings()) const;

  std::shared_ptr<FakeRunner> runner;
  std::shared_ptr<gpio::SimChip> chip;
  std::shared_ptr<FakeUsb> usb;
  std::shared_ptr<FakeUsbDevice> printer;  // the gate list's printer_vid:printer_pid
  std::shared_ptr<FakeUsbDevice> scanner;  // the gate list's qr_vid:qr_pid
};

}  // namespace testing_support
