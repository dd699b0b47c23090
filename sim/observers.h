// The simulator's observers of the gate's peers: each turns what one peer received into timeline
// events. They only watch; answering is the world's and the car park's business.
#pragma once

#include <memory>

#include "gpio/sim_chip.h"
#include "sim/log_tap.h"
#include "sim/timeline.h"
#include "sim/world.h"
#include "support/fake_backend.h"
#include "support/fake_companion.h"
#include "support/fake_usb.h"
#include "support/sim_reader.h"

namespace sim {

struct WatchOptions {
  // Also the device indicator (display and bridge) and every log line of the gate.
  bool verbose = false;
};

// Screens and alerts on the display, and the backend's requests with their interesting form
// fields and the code of the answer. The display, the bridge and the main engine are all served
// by `backend`.
void WatchBackend(testing_support::FakeBackend& backend, Timeline& timeline,
                  const WatchOptions& options);

// Barrier relay pulses and the status light.
void WatchRelays(gpio::SimChip& chip, const GatePins& pins, Timeline& timeline);

// Every printout, read back from the ESC/POS stream.
void WatchPrinter(testing_support::FakeUsbDevice& printer, Timeline& timeline);

// What the card reader answered: its start, every card it read, every deduction with the amount
// and the balance before and after, and what it refused. Its polls of an empty reader only in
// verbose mode.
void WatchReader(testing_support::SimReader& reader, Timeline& timeline,
                 const WatchOptions& options);

// The gate's turns on the failed-transaction file, taken and given back through the companion
// service, its questions about the turn, and its other requests (pings).
void WatchCompanion(testing_support::FakeCompanion& companion, Timeline& timeline);

// The voice prompts the player starts, ends and fails to play, and the codes the QR scanner
// read (both from their log lines), and in verbose mode every gate log line. The tap runs until
// the returned object is destroyed.
std::unique_ptr<LogTap> WatchLog(Timeline& timeline, const WatchOptions& options);

}  // namespace sim
