/*
 * Simulates the physical side of a gate on a simulated GPIO chip, whose inputs are active low: a
 * switch, loop or button reads false when closed, occupied or pressed. Barrier watches chip writes
 * for rising edges on the open and close relays and records a target; its motor task then moves
 * the position in steps between 0 (down) and 1 (up), flipping the limit switches as the arm leaves
 * or reaches an end, and posting each change to the timeline. World counts the vehicles on each
 * loop, forwards taps, scans and payments to the payment devices and callbacks, and holds buttons
 * until the gate has sampled them. Vehicle is a thin script of World calls, each with a timeline
 * line.
 */
#include "sim/world.h"

#include <algorithm>
#include <thread>

#include "base/gofmt.h"

namespace sim {

// --- Barrier ---

Barrier::Barrier(std::shared_ptr<gpio::SimChip> chip, GatePins pins, Timeline& timeline,
                 Motion motion)
    : chip_(std::move(chip)), pins_(pins), timeline_(timeline), motion_(motion) {
  // Down, both switches as they are at rest.
  chip_->SetInputs({{pins_.limitDown, false}, {pins_.limitUp, true}});
  // Every write on the chip reaches onRelay, which keeps only the two relay pins.
  chip_->AddWriteObserver([this](const gpio::SimChip::Edge& edge) { onRelay(edge); });
  // The motor runs on its own task until it is stopped; the destructor waits for it.
  motor_.spawn([this](std::stop_token stop) { run(stop); });
}

Barrier::~Barrier() {
  motor_.join();
}

double Barrier::position() const {
  std::lock_guard lock(mu_);
  return position_;
}

std::string Barrier::State() const {
  std::lock_guard lock(mu_);
  // At rest only exactly 0 reads "down" and exactly 1 "up"; any other resting place, such as 0.5
  // after MoveByHand(kBetween), reads "between". While moving, the target's side gives the
  // direction.
  if (position_ == target_) return position_ == 0 ? "down" : position_ == 1 ? "up" : "between";
  return target_ > position_ ? "rising" : "lowering";
}

void Barrier::MoveByHand(Place place) {
  // Setting position and target together and clearing pending_ leaves the motor nothing to finish;
  // a later pulse moves the arm from this new place.
  const double to = place == Place::kUp ? 1.0 : place == Place::kDown ? 0.0 : 0.5;
  {
    std::lock_guard lock(mu_);
    position_ = target_ = to;
    pending_ = false;
  }
  // A switch is closed (low) only at its own end.
  chip_->SetInputs(
      {{pins_.limitUp, place != Place::kUp}, {pins_.limitDown, place != Place::kDown}});
  switch (place) {
    case Place::kUp:
      timeline_.Post(Source::kWorld, "barrier-up",
                     "barrier is pushed open by hand (top limit switch)");
      break;
    case Place::kDown:
      timeline_.Post(Source::kWorld, "barrier-down",
                     "barrier is pushed down by hand (bottom limit switch)");
      break;
    case Place::kBetween:
      timeline_.Post(Source::kWorld, "barrier-between",
                     "barrier is moved half-way by hand (neither limit switch)");
      break;
  }
}

void Barrier::onRelay(const gpio::SimChip::Edge& edge) {
  // The motor controller latches on the rising edge of a pulse.
  if (!edge.level || (edge.offset != pins_.relayOpen && edge.offset != pins_.relayClose)) return;
  {
    std::lock_guard lock(mu_);
    // The later command wins: an open followed by a close before the motor reacts leaves target 0.
    target_ = edge.offset == pins_.relayOpen ? 1.0 : 0.0;
    pending_ = true;
  }
  commanded_.notify_all();
}

void Barrier::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // The wait returns false only when a stop is requested. pending_ is cleared so one command
    // causes one reaction pause.
    if (!commanded_.wait(lock, stop, [&] { return pending_; })) return;
    pending_ = false;
    // The motor controller takes a moment before the arm moves.
    if (!pause(lock, stop, motion_.reaction)) return;
    // One step as a fraction of a full travel, e.g. a 50 ms step over a 2000 ms travel gives
    // 0.025, so a full move takes 40 steps after the reaction time.
    const double step =
        std::chrono::duration<double>(motion_.step) / std::chrono::duration<double>(motion_.travel);
    while (position_ != target_) {
      // A command arriving mid-move has already changed target_, which the next step heads for;
      // clearing pending_ keeps it from causing a second reaction pause once the arm stops.
      pending_ = false;  // a command during the move only turns the arm round
      const double from = position_;
      // Clamped to land exactly on the target, which keeps the equality tests here, in State and
      // in crossed exact: from 0.99 with a step of 0.025 the arm stops at 1.0, not 1.015.
      position_ = target_ > from ? std::min(target_, from + step) : std::max(target_, from - step);
      const double to = position_;
      // mu_ is not held while crossed calls the chip and the timeline, so onRelay and State can
      // run meanwhile.
      lock.unlock();
      crossed(from, to);
      lock.lock();
      if (!pause(lock, stop, motion_.step)) return;
    }
  }
}

bool Barrier::pause(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                    std::chrono::milliseconds d) {
  // Nothing but the stop ends the pause early: commands are looked at between steps.
  commanded_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void Barrier::crossed(double from, double to) {
  // Leaving an end opens that end's switch (input true); reaching an end closes its switch (input
  // false).
  if (from == 0 && to > 0) {
    chip_->SetInput(pins_.limitDown, true);
    timeline_.Post(Source::kWorld, "barrier-rising", "barrier leaves the bottom, rising");
  } else if (from == 1 && to < 1) {
    chip_->SetInput(pins_.limitUp, true);
    timeline_.Post(Source::kWorld, "barrier-lowering", "barrier leaves the top, lowering");
  }
  if (to == 1) {
    chip_->SetInput(pins_.limitUp, false);
    timeline_.Post(Source::kWorld, "barrier-up", "barrier is open (top limit switch)");
  } else if (to == 0) {
    chip_->SetInput(pins_.limitDown, false);
    timeline_.Post(Source::kWorld, "barrier-down", "barrier is closed (bottom limit switch)");
  }
}

// --- World ---

World::World(std::shared_ptr<gpio::SimChip> chip, GatePins pins, Timeline& timeline,
             PaymentDevices devices, Barrier::Motion motion)
    : chip_(chip),
      pins_(pins),
      timeline_(timeline),
      devices_(devices),
      barrier_(chip, pins, timeline, motion) {
  // An empty lane and buttons at rest.
  chip_->SetInputs(
      {{pins_.loop1, true}, {pins_.loop2, true}, {pins_.ticket, true}, {pins_.help, true}});
}

void World::Occupy(Loop loop) {
  std::lock_guard lock(mu_);
  int& count = loop == Loop::k1 ? onLoop1_ : onLoop2_;
  // Only the first vehicle on a loop pulls its input low and sets the since-time; with two
  // vehicles on loop 2, the first leaving keeps the loop occupied.
  if (count++ == 0) {
    (loop == Loop::k1 ? loop1Since_ : loop2Since_) = base::SteadyClock::now();
    chip_->SetInput(loop == Loop::k1 ? pins_.loop1 : pins_.loop2, false);
  }
}

void World::Free(Loop loop) {
  std::lock_guard lock(mu_);
  int& count = loop == Loop::k1 ? onLoop1_ : onLoop2_;
  // Freeing an empty loop does nothing, so the count never drops below zero.
  if (count == 0) return;
  if (--count == 0) chip_->SetInput(loop == Loop::k1 ? pins_.loop1 : pins_.loop2, true);
}

bool World::Occupied(Loop loop) {
  std::lock_guard lock(mu_);
  return (loop == Loop::k1 ? onLoop1_ : onLoop2_) > 0;
}

std::optional<base::SteadyClock::time_point> World::OccupiedSince(Loop loop) {
  std::lock_guard lock(mu_);
  if ((loop == Loop::k1 ? onLoop1_ : onLoop2_) == 0) return std::nullopt;
  return loop == Loop::k1 ? loop1Since_ : loop2Since_;
}

void World::Press(Button button, std::chrono::milliseconds hold) {
  const int pin = button == Button::kTicket ? pins_.ticket : pins_.help;
  timeline_.Post(Source::kWorld, button == Button::kTicket ? "press-ticket" : "press-help",
                 button == Button::kTicket ? "driver presses the ticket button"
                                           : "driver presses the help button");
  chip_->SetInput(pin, false);
  // Any sampling pass that starts from here on sees the button down.
  const std::uint64_t seen = chip_->Samples();
  std::this_thread::sleep_for(hold);
  // A gate busy with an earlier press samples again only when it is done with it.
  chip_->Await([&] { return chip_->Samples() > seen; }, std::chrono::seconds(10));
  chip_->SetInput(pin, true);
}

void World::OnPlateInView(std::function<void(const std::string& plate)> camera) {
  std::lock_guard lock(mu_);
  camera_ = std::move(camera);
}

void World::PlateInView(const std::string& plate) {
  std::function<void(const std::string&)> camera;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it, so the camera callback may call back into
    // World.
    camera = camera_;
  }
  if (camera) camera(plate);
}

void World::TapCard(const testing_support::SimReader::Card& card) {
  timeline_.Post(Source::kWorld, "card-on",
                 base::Sprintf("driver taps the card %s (%s) on the reader", card.number,
                               std::string(paymentreader::String(card.type))));
  if (devices_.reader) devices_.reader->PresentCard(card);
}

void World::LiftCard() {
  timeline_.Post(Source::kWorld, "card-off", "driver takes the card off the reader");
  if (devices_.reader) devices_.reader->RemoveCard();
}

void World::ScanCode(const std::string& code) {
  timeline_.Post(Source::kWorld, "scan", "driver holds the code " + code + " under the QR scanner");
  if (devices_.scan) devices_.scan(code);
}

void World::OnQrisPayment(std::function<std::string()> gateway) {
  std::lock_guard lock(mu_);
  qrisGateway_ = std::move(gateway);
}

void World::PayQris() {
  std::function<std::string()> gateway;
  {
    std::lock_guard lock(mu_);
    gateway = qrisGateway_;
  }
  // No gateway, or an empty answer from it, is posted as nothing to pay.
  const std::string paid = gateway ? gateway() : std::string();
  timeline_.Post(Source::kWorld, "pay-qris",
                 paid.empty() ? std::string("driver scans the display with a payment app: "
                                            "there is nothing to pay")
                              : "driver scans the QRIS code with a payment app and pays " + paid);
}

// --- Vehicle ---

Vehicle::Vehicle(World& world, std::string plate, std::string kind)
    : world_(world), plate_(std::move(plate)), kind_(std::move(kind)) {}

void Vehicle::ArriveAtLoop1() {
  // The plate is shown to the camera before loop 1 is occupied, so the camera callback has run by
  // the time the loop input changes.
  world_.PlateInView(plate_);
  world_.timeline().Post(Source::kWorld, "loop1-on",
                         base::Sprintf("%s %s pulls up to the barrier (loop 1)", kind_, plate_));
  world_.Occupy(World::Loop::k1);
}

void Vehicle::ReachLoop2() {
  world_.timeline().Post(Source::kWorld, "loop2-on",
                         base::Sprintf("%s %s moves under the barrier (loop 2)", kind_, plate_));
  world_.Occupy(World::Loop::k2);
}

void Vehicle::LeaveLoop1() {
  world_.timeline().Post(Source::kWorld, "loop1-off",
                         base::Sprintf("%s %s is off loop 1", kind_, plate_));
  world_.Free(World::Loop::k1);
}

void Vehicle::LeaveLoop2() {
  world_.timeline().Post(Source::kWorld, "loop2-off",
                         base::Sprintf("%s %s is off loop 2 and drives on", kind_, plate_));
  world_.Free(World::Loop::k2);
}

// Frees loop 1 and posts the same key "loop1-off" as LeaveLoop1, so a scenario waiting on that key
// sees either one.
void Vehicle::BackAway() {
  world_.timeline().Post(Source::kWorld, "loop1-off",
                         base::Sprintf("%s %s backs away from the barrier", kind_, plate_));
  world_.Free(World::Loop::k1);
}

}  // namespace sim
