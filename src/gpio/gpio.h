// The GPIO sampler: the only code that touches the board's GPIO lines.
//
// It polls six active-low inputs (loop 1, loop 2, help button, ticket button, top and bottom
// limit switches), turns level changes into events, filters bounce and bursts with fixed time
// guards and starts the handlers the controller registered. It also drives the relays: the
// barrier's open and close pulses and the status light (relay 4: high = green, low = red).
//
// Threads: Run is one long-lived task. Every handler runs on a new task of the sampler's own
// group. While the ticket handler runs, the levels are still sampled (the loop and limit reads
// stay current) but no event is handled: each pass's edges are kept, in order and with the time
// they were seen, and handled once the ticket has been issued, one pass's worth per pass. The
// time guards measure the times the edges were seen, not the time they are handled, so a vehicle
// that crossed loop 2 during the hold is a passage, not a glitch. Every other member may be
// called from any task at any time: the loop flags, the detector flags and the settings are
// atomics, the handler slots are behind a lock.
//
// A pass whose read fails sees no level: it makes no edges and the last levels read stay the
// base of the next edges. Meanwhile loop 2 counts as occupied (the barrier must not come down on
// a vehicle the gate cannot see), and once the reads have failed for Timings::gpioUnreadableHelp
// the unreadable-inputs handler is told, once per failing stretch, so that an attendant comes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "config/config.h"
#include "gpio/chip.h"
#include "logger/sync.h"

namespace gpio {

// The package logger, "GPIO".
logger::LoggerSync& Log();

// GPIO numbers of the lines the sampler uses, copied from the pinout.
struct GpioPin {
  int ticketPin = 0;
  int loop1Pin = 0;
  int loop2Pin = 0;
  int relay1Pin = 0;  // barrier open pulse
  int relay2Pin = 0;  // barrier close pulse
  int relay3Pin = 0;  // spare, held low
  int relay4Pin = 0;  // status light
  int relay5Pin = 0;  // spare, held low
  int emergencyPin = 0;
  int limitUp = 0;
  int limitDown = 0;
};

class GpioHandler {
 public:
  using Handler = std::function<void()>;
  // Input snapshot, true = active: loop 1, loop 2, help button, ticket button, top limit,
  // bottom limit.
  using IndicatorHandler = std::function<void(bool loop1, bool loop2, bool help, bool ticket,
                                              bool limitTop, bool limitDown)>;
  // The inputs have not been readable for a while; the read's error.
  using UnreadableHandler = std::function<void(const base::Error& err)>;
  // The clock of the time guards. Tests hand in their own to step time by hand.
  using Clock = std::function<base::SteadyClock::time_point()>;

  GpioHandler(const GpioHandler&) = delete;
  GpioHandler& operator=(const GpioHandler&) = delete;
  // Stops Run (and waits until it has returned, also when another group runs it), then stops and
  // joins every handler and pulse task.
  ~GpioHandler();

  // What the destructor does, while the object stays usable for the tasks that are ending: stops
  // Run and waits for it, then waits for every handler and pulse task. No new ones start after.
  void Shutdown();

  // The sampling loop, until `stop` is requested or the handler is destroyed.
  void Run(std::stop_token stop);

  // One pulse each on a new task; they return at once. A pulse cut short by shutdown still
  // drives its relay low.
  void OpenGate();
  void CloseGate();

  // Occupied: the loop's input or the vision detector's flag. Loop 1 keeps its last level read
  // while the inputs cannot be read; loop 2 then counts as occupied, since what it decides is
  // whether the barrier may come down.
  bool GetLoop1State() const { return loop1_.load() || loop1CV_.load(); }
  bool GetLoop2State() const { return !inputsReadable_.load() || loop2_.load() || loop2CV_.load(); }
  // False while the last pass could not read the inputs: the levels are those of an earlier pass.
  bool InputsReadable() const { return inputsReadable_.load(); }
  // The raw level of the limit switch input read now: true while the switch is not pressed.
  // A line that cannot be read counts as not pressed.
  bool GetLimitUpState();
  bool GetLimitDownState();

  void SetLoop1CvState(bool state) { loop1CV_.store(state); }
  void SetLoop2CvState(bool state) { loop2CV_.store(state); }

  // Take effect at the next pulse or the next loop 2 release.
  void SetLoop2DebouncingTime(int ms) { loop2DebouncingTime_.store(ms); }
  void SetRelayOpenDuration(int ms) { relayOpenDuration_.store(ms); }
  void SetRelayCloseDuration(int ms) { relayCloseDuration_.store(ms); }
  int GetLoop2DebouncingTime() const { return loop2DebouncingTime_.load(); }
  int GetRelayOpenDuration() const { return relayOpenDuration_.load(); }
  int GetRelayCloseDuration() const { return relayCloseDuration_.load(); }

  // Handler slots. An empty slot is logged as not implemented each time its event comes.
  void OnEmergencyButtonState(Handler fn);
  void OnTicketButtonState(Handler fn);
  void OnLoop1FallState(Handler fn);
  void OnLoop1RiseState(Handler fn);
  void OnLoop2FallState(Handler fn);
  void OnLoop2RiseState(Handler fn);
  void OnLimitDownFallState(Handler fn);
  void OnLimitDownRiseState(Handler fn);
  void OnLimitTopFallState(Handler fn);
  void OnLimitTopRiseState(Handler fn);
  void OnIndiactorState(IndicatorHandler fn);
  void OnInputsUnreadableState(UnreadableHandler fn);

  const GpioPin& pin() const { return pin_; }

  // Sampling passes made so far: a count that stops growing is a sampler that is stuck.
  std::uint64_t passes() const { return passes_.load(); }

 private:
  friend base::Result<std::unique_ptr<GpioHandler>> NewGpioHandler(const config::Pinout&,
                                                                   const ChipOpener&,
                                                                   const std::string&,
                                                                   const base::Timings&, Clock);
  GpioHandler(const config::Pinout& pinout, std::shared_ptr<Chip> chip,
              const base::Timings& timings, Clock now);

  using TimePoint = base::SteadyClock::time_point;

  // Levels of one pass, true = active.
  struct Inputs {
    bool loop1 = false, loop2 = false, help = false, ticket = false, limitTop = false,
         limitDown = false;
    bool operator==(const Inputs&) const = default;
  };
  // One-pass edge and press flags.
  struct Edges {
    bool loop1Fall = false, loop1Rise = false, loop2Fall = false, loop2Rise = false;
    bool limitDownFall = false, limitDownRise = false, limitTopFall = false, limitTopRise = false;
    bool ticket = false, emergency = false;
    bool any() const {
      return loop1Fall || loop1Rise || loop2Fall || loop2Rise || limitDownFall || limitDownRise ||
             limitTopFall || limitTopRise || ticket || emergency;
    }
  };
  // The edges of one pass, the levels they led to and when the pass saw them.
  struct Sample {
    TimePoint at;
    Inputs in;
    Edges edges;
  };
  // Passes with edges kept while the events are held. A hold ends within the ticket's bounded
  // steps, which at one pass per sampling period stays far below this.
  static constexpr std::size_t kHeldSamples = 1024;
  // Start time of the last accepted handler of each event kind.
  struct Stamps {
    TimePoint loop1Fall, loop1Rise, loop2Fall, loop2Rise, emergency, limitDownFall, limitDownRise,
        limitTopFall, limitTopRise;
  };
  struct Slots {
    Handler emergency, ticket, loop1Fall, loop1Rise, loop2Fall, loop2Rise, limitDownFall,
        limitDownRise, limitTopFall, limitTopRise;
    IndicatorHandler indicator;
    UnreadableHandler unreadable;
  };

  void sampleLoop(std::stop_token stop);
  void samplePass();
  // A pass whose read failed: the levels stay, the stretch is timed and reported once.
  void readFailed(const base::Error& err);
  void handleEvents(const Sample& s, const Slots& slots);
  // The shared guard of the edge events, measured at `at`, the time the edge was seen: empty
  // slot, then (for limit switches) the opposite edge's bounce guard, then the same edge's guard.
  // Starts the handler and stamps when all pass. Returns false when the rest of the pass is
  // dropped.
  bool startGuarded(TimePoint at, const Handler& handler, logger::Level missingLevel,
                    const char* missing, const TimePoint* opposite, const char* bouncing,
                    TimePoint& stamp, logger::Level tooManyLevel, const char* tooMany);
  void startHandler(const Handler& handler);
  void startIndicator(const Inputs& in);
  Inputs snapshot() const;
  void setLight(bool green);
  void pulse(const char* line, int pin, const std::atomic<int>& durationMs);
  void write(int pin, bool level);
  bool readLimit(int pin);
  Slots slots() const;

  logger::LoggerSync& log_;
  std::shared_ptr<Chip> chip_;
  const GpioPin pin_;
  const base::Millis samplePeriod_;
  const base::Millis indicatorPeriod_;
  const base::Millis sameEdgeGuard_;
  const base::Millis limitBounceGuard_;
  const base::Millis unreadableHelp_;
  const Clock now_;

  // Read by other tasks while the sampler writes them.
  std::atomic<bool> loop1_{false}, loop1CV_{false}, loop2_{false}, loop2CV_{false};
  std::atomic<bool> help_{false}, ticket_{false}, limitTop_{false}, limitDown_{false};
  std::atomic<bool> inputsReadable_{true};
  // The ticket handler: whether one runs, and when the last one returned (the clock's ticks).
  std::atomic<bool> ticketRunning_{false};
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<TimePoint::rep> ticketReturned_{0};
  std::atomic<int> loop2DebouncingTime_;
  std::atomic<int> relayOpenDuration_;
  std::atomic<int> relayCloseDuration_;

  mutable std::mutex slotsMu_;
  Slots slots_;

  // Touched only by the task in Run.
  Inputs last_;
  Stamps stamps_;
  std::deque<Sample> held_;  // oldest first
  bool heldOverflow_ = false;
  TimePoint readFailingSince_;
  bool unreadableReported_ = false;

  // Whether a Run is active; the destructor waits for it to end.
  std::mutex runMu_;
  std::condition_variable runCv_;
  bool running_ = false;

  base::TaskGroup tasks_;
};

// Opens the chip through `open(chipName)` and configures every line: the six inputs with
// pull-up, the five relays as outputs, all driven low (so the light starts red). Turns on the
// "GPIO" logger's file output first. A chip that cannot be opened, or a line of it that cannot
// be configured (a pin number the chip lacks, a line another program holds), is logged and
// returned as the error; the caller ends the process. A sampler without one of its lines would
// run blind: the loop, limit or button behind it would never report again.
base::Result<std::unique_ptr<GpioHandler>> NewGpioHandler(const config::Pinout& pinout,
                                                          const ChipOpener& open,
                                                          const std::string& chipName,
                                                          const base::Timings& timings,
                                                          GpioHandler::Clock now = {});

}  // namespace gpio
