// The scripted passages the simulator can play, one per command-line name.
//
// A scenario gets a started gate, moves vehicles and the driver through its world and waits on
// the timeline for the gate's answers, the way a driver would: it looks at the display, listens
// to the prompt, waits for the barrier. It returns whether the passage went through; the
// timeline shows what the gate did on the way.
//
// To add one: write a function like EntryPassage, and add a row to Scenarios() with the gate type
// it needs. The backend's answers for it belong in CarPark (car_park.h).
#pragma once

#include <span>
#include <string_view>

#include "sim/sim_gate.h"

namespace sim {

struct Scenario {
  std::string_view name;      // the command-line word
  std::string_view gateType;  // "in" or "out"
  std::string_view summary;   // one line for the usage text
  bool (*run)(SimGate& gate);
};

std::span<const Scenario> Scenarios();

// A car drives up to an entry gate, the driver takes a ticket with the button, the barrier
// rises, the car drives through and the barrier closes behind it.
bool EntryPassage(SimGate& gate);

// A car parked for a while drives up to an exit gate; the driver taps a prepaid card, which the
// gate reads to ask for the parking rate, taps it again to pay, asks for a receipt with the
// ticket button, and drives out.
bool ExitCardPassage(SimGate& gate);

// A car parked for a while drives up to an exit gate; the driver scans the ticket's QR code,
// pays the QRIS code on the display with a payment app, and drives out once the gate has
// learnt of the payment.
bool ExitQrisPassage(SimGate& gate);

}  // namespace sim
