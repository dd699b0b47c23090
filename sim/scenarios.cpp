#include "sim/scenarios.h"

#include <array>
#include <thread>

namespace sim {
namespace {

using namespace std::chrono_literals;

// A person's pause between two things they do.
void Pause(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

}  // namespace

std::span<const Scenario> Scenarios() {
  static constexpr std::array kAll = {
      Scenario{"entry", "in", "a car takes a ticket at an entry gate and drives in", &EntryPassage},
  };
  return kAll;
}

bool EntryPassage(SimGate& gate) {
  Timeline& timeline = gate.timeline();
  World& world = gate.world();
  Vehicle car(world, "B 1234 XYZ");

  std::size_t mark = timeline.Mark();
  car.ArriveAtLoop1();
  // The driver reads what the display asks and hears the prompt out before pressing.
  if (!gate.Expect(mark, Source::kDisplay, "/alert", "the display to ask for a card or a ticket"))
    return false;
  (void)timeline.WaitFor(mark, Source::kSpeaker, "prompt-end", 6s);
  Pause(400ms);

  mark = timeline.Mark();
  world.Press(World::Button::kTicket);
  if (!gate.Expect(mark, Source::kBackend, "/api/v2/gate/in", "the gate-in request") ||
      !gate.Expect(mark, Source::kPrinter, "ticket", "the ticket") ||
      !gate.Expect(mark, Source::kWorld, "barrier-up", "the barrier to open"))
    return false;

  // The driver takes the ticket and drives through.
  Pause(300ms);
  mark = timeline.Mark();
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

}  // namespace sim
