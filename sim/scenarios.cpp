#include "sim/scenarios.h"

#include <array>
#include <string>
#include <string_view>
#include <thread>

#include "paymentreader/paymentreader.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

// A person's pause between two things they do.
void Pause(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// The car of the passages; at an exit it has been in for a little over two hours, on its
// printed ticket.
constexpr std::string_view kPlate = "B 1234 XYZ";
constexpr std::string_view kTicket = "TIK00000042";
constexpr std::chrono::minutes kParked{137};

// The car pulls up; the driver reads what the display asks and hears the prompt out.
bool PullUp(SimGate& gate, Vehicle& car) {
  const std::size_t mark = gate.timeline().Mark();
  car.ArriveAtLoop1();
  if (!gate.Expect(mark, Source::kDisplay, "/alert", "the display to ask for a card or a ticket"))
    return false;
  (void)gate.timeline().WaitFor(mark, Source::kSpeaker, "prompt-end", 6s);
  Pause(400ms);
  return true;
}

// Once the barrier is up (after the mark `from`) the car drives through, and the barrier closes
// behind it.
bool DriveThrough(SimGate& gate, Vehicle& car, std::size_t from) {
  if (!gate.Expect(from, Source::kWorld, "barrier-up", "the barrier to open")) return false;
  Pause(300ms);
  const std::size_t mark = gate.timeline().Mark();
  car.ReachLoop2();
  Pause(600ms);
  car.LeaveLoop1();
  Pause(700ms);
  car.LeaveLoop2();
  const auto closed = gate.Expect(mark, Source::kWorld, "barrier-down", "the barrier to close");
  if (!closed) return false;
  if (!gate.Expect(*closed, Source::kDisplay, "/standby", "the standby screen")) return false;
  // What the gate sends after its reset (a tracking step, a prompt ending) still shows.
  Pause(300ms);
  return true;
}

}  // namespace

std::span<const Scenario> Scenarios() {
  static constexpr std::array kAll = {
      Scenario{"entry", "in", "a car takes a ticket at an entry gate and drives in", &EntryPassage},
      Scenario{"exit-card", "out", "a car pays by prepaid card at an exit gate and drives out",
               &ExitCardPassage},
      Scenario{"exit-qris", "out", "a car pays its ticket by QRIS at an exit gate and drives out",
               &ExitQrisPassage},
  };
  return kAll;
}

bool EntryPassage(SimGate& gate) {
  World& world = gate.world();
  Vehicle car(world, std::string(kPlate));
  if (!PullUp(gate, car)) return false;

  const std::size_t mark = gate.timeline().Mark();
  world.Press(World::Button::kTicket);
  if (!gate.Expect(mark, Source::kBackend, "/api/v2/gate/in", "the gate-in request") ||
      !gate.Expect(mark, Source::kPrinter, "ticket", "the ticket"))
    return false;
  // The driver takes the ticket and drives through.
  return DriveThrough(gate, car, mark);
}

bool ExitCardPassage(SimGate& gate) {
  Timeline& timeline = gate.timeline();
  World& world = gate.world();
  gate.ParkedBefore(std::string(kPlate), std::string(kTicket), kParked);
  Vehicle car(world, std::string(kPlate));
  const testing_support::SimReader::Card card{paymentreader::CardType::Flazz, "6013500012345678",
                                              50000};
  if (!PullUp(gate, car)) return false;

  // The first tap: the gate reads the card and asks what the stay costs. The driver lifts the
  // card once the reader has read it.
  std::size_t mark = timeline.Mark();
  world.TapCard(card);
  if (!gate.Expect(mark, Source::kReader, "card-read", "the reader to read the card")) return false;
  Pause(200ms);
  world.LiftCard();
  if (!gate.Expect(mark, Source::kBackend, "/api/v2/check-parking-rates", "the parking rate") ||
      !gate.Expect(mark, Source::kDisplay, "/payment", "the payment screen with the amount"))
    return false;

  // The driver reads the amount and taps again: this tap pays.
  Pause(800ms);
  mark = timeline.Mark();
  world.TapCard(card);
  const auto paid = gate.Expect(mark, Source::kReader, "deduct", "the reader to deduct the fee");
  if (!paid) return false;
  Pause(200ms);
  world.LiftCard();
  if (!gate.Expect(*paid, Source::kBackend, "/api/v2/gate/out", "the gate-out request") ||
      !gate.Expect(*paid, Source::kDisplay, "/gate_out", "the goodbye screen"))
    return false;

  // A receipt, please: the ticket button prints one once the exit is paid.
  Pause(300ms);
  mark = timeline.Mark();
  world.Press(World::Button::kTicket);
  if (!gate.Expect(mark, Source::kPrinter, "receipt", "the payment receipt")) return false;
  // The files of a card exit are written by now; their last change may still be on its way.
  (void)timeline.WaitFor(*paid, Source::kFiles, "failed-record-removed", 2s);
  return DriveThrough(gate, car, *paid);
}

bool ExitQrisPassage(SimGate& gate) {
  Timeline& timeline = gate.timeline();
  World& world = gate.world();
  gate.ParkedBefore(std::string(kPlate), std::string(kTicket), kParked);
  Vehicle car(world, std::string(kPlate));
  if (!PullUp(gate, car)) return false;

  // The driver holds the ticket under the scanner; the gate asks what the stay costs and shows
  // the QRIS code to pay it with.
  std::size_t mark = timeline.Mark();
  world.ScanCode(std::string(kTicket));
  if (!gate.Expect(mark, Source::kScanner, "code", "the scanner to read the ticket") ||
      !gate.Expect(mark, Source::kBackend, "/api/v2/check-parking-rates", "the parking rate") ||
      !gate.Expect(mark, Source::kDisplay, "/payment", "QRIS shown",
                   "the QRIS code on the display"))
    return false;

  // The driver opens a payment app, scans the code on the display and pays. The payment
  // gateway reports the payment to the backend, which tells the gate to let the car out.
  Pause(800ms);
  mark = timeline.Mark();
  world.PayQris();
  const auto paid = gate.Expect(mark, Source::kBackend, "qris-paid", "the QRIS payment to settle");
  if (!paid) return false;
  if (!gate.Expect(*paid, Source::kDisplay, "/gate_out", "the goodbye screen")) return false;
  return DriveThrough(gate, car, *paid);
}

}  // namespace sim
