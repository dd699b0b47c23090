/*
 * Exercises gpio::GpioHandler against a simulated chip. A test task runs the sampler's Run loop on
 * real time, while every guard decision reads a hand-stepped ManualClock passed to NewGpioHandler.
 * Each Step advances that clock, sets detector flags on the handler or inverted line levels on the
 * SimChip, then waits two samples so that a whole pass has seen them. Handlers record their names
 * and indicator snapshots into Calls. Play then stops the sampler and the handler, so every
 * handler a step started, wanted or not, has recorded before names and log lines are compared.
 */
#include "gpio/gpio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "config/global.h"
#include "gpio/sim_chip.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using gpio::SimChip;

// Line offsets on the simulated chip. The fixture copies them into the pinout, so the test's pin
// numbers and the handler's lines are the same numbers.
constexpr int kTicket = 5, kLoop1 = 6, kLoop2 = 13, kHelp = 19, kTop = 20, kDown = 21;
constexpr int kRelay1 = 17, kRelay2 = 27, kRelay3 = 22, kRelay4 = 23, kRelay5 = 24;
// Not lines: steps that set the vision detector's flags.
constexpr int kLoop1Cv = -1, kLoop2Cv = -2;

// I, W and E build the sampler's expected log text at each level, matching what Lines keeps once
// the time is cut off.
std::string I(const std::string& m) {
  return "[INFO ] [GPIO   ]: " + m;
}
std::string W(const std::string& m) {
  return "[WARN ] [GPIO   ]: " + m;
}
std::string E(const std::string& m) {
  return "[ERROR] [GPIO   ]: " + m;
}

// The guards' clock, stepped by hand so that every guard decision is exact and independent of
// the machine's speed. Sampling itself runs on real time.
class ManualClock {
 public:
  // Advance only adds to an atomic count of microseconds, so the test thread can step it while the
  // sampler reads Now. Now is the fixed base plus that count, so guard time never moves unless a
  // test moves it.
  void Advance(std::chrono::microseconds d) { us_ += d.count(); }
  base::SteadyClock::time_point Now() const {
    return base_ + std::chrono::microseconds(us_.load());
  }

 private:
  const base::SteadyClock::time_point base_ = base::SteadyClock::now();
  std::atomic<long long> us_{0};
};

// What the sampler called, in the order the calls arrived.
class Calls {
 public:
  using Snapshot = std::array<bool, 6>;
  // Every record notifies all waiters while holding the same lock, so each Wait predicate
  // re-checks the sizes after every call.
  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.push_back(name);
    cv_.notify_all();
  }
  void AddIndicator(const Snapshot& s) {
    std::lock_guard lock(mu_);
    indicators_.push_back(s);
    cv_.notify_all();
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::vector<Snapshot> Indicators() const {
    std::lock_guard lock(mu_);
    return indicators_;
  }
  // The waits return false after ten seconds instead of blocking, so a handler that never comes
  // fails its expectation and the test still ends.
  bool WaitNames(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return names_.size() >= n; });
  }
  bool WaitIndicators(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return indicators_.size() >= n; });
  }
  // Counts matching snapshots instead of looking at the last one, because ticker calls and change
  // calls can interleave.
  bool WaitIndicator(const Snapshot& s, std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return static_cast<std::size_t>(std::count(indicators_.begin(), indicators_.end(), s)) >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<Snapshot> indicators_;
};

// One step of a scenario: move the guards' clock, then change inputs (true = active) and let
// the sampler see them; `call` names the handler the step must start, if any.
struct Step {
  // Added to the guards' clock before the inputs change, so the edges of the step are stamped at
  // the advanced time.
  std::chrono::microseconds advance;
  // Pairs of pin, or kLoop1Cv or kLoop2Cv, with whether it is active.
  std::vector<std::pair<int, bool>> inputs;
  // Null when the step must start no handler. Play then does not wait, and its final Stop still
  // catches any handler that starts anyway.
  const char* call = nullptr;
};

// A ticket handler that holds the sampler's events until the test lets it return (at the latest
// after ten seconds, so that a failed test still ends).
class HeldTicket {
 public:
  // The lambda copies the shared_ptr, so the state lives as long as the handler slot that holds
  // it, even after this object is gone. Each entry counts itself, wakes WaitEntered, then blocks
  // until Release or ten seconds.
  gpio::GpioHandler::Handler Handler() {
    return [self = shared_] {
      std::unique_lock lock(self->mu);
      ++self->entered;
      self->cv.notify_all();
      self->cv.wait_for(lock, 10s, [&] { return self->released; });
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, 10s, [&] { return shared_->entered >= n; });
  }
  // The flag stays set, so any later entry returns at once.
  void Release() {
    std::lock_guard lock(shared_->mu);
    shared_->released = true;
    shared_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool released = false;
  };
  std::shared_ptr<State> shared_ = std::make_shared<State>();
};

class GpioTest : public ::testing::Test {
 protected:
  GpioTest() {
    config::global::GlobalGateID = "G1";
    pinout.Ticket = kTicket;
    pinout.Loop1 = kLoop1;
    pinout.Loop2 = kLoop2;
    pinout.Emergency = kHelp;
    pinout.LimitUp = kTop;
    pinout.LimitDown = kDown;
    pinout.Relay1 = kRelay1;
    pinout.Relay2 = kRelay2;
    pinout.Relay3 = kRelay3;
    pinout.Relay4 = kRelay4;
    pinout.Relay5 = kRelay5;
    // Sampling every 2 ms keeps Pass, which waits for two samples, short.
    timings.gpioSample = 2ms;
    timings.indicatorPeriod = 1h;  // the ticker has its own test
  }

  // A new chip and sampler, with every handler slot recording into `calls` unless `register_`
  // is false.
  void Make(bool register_ = true) {
    // Stop comes before anything is replaced, because the old sampler and handler use the old chip
    // and read the old clock through a raw pointer.
    Stop();
    calls = std::make_unique<Calls>();
    clock = std::make_unique<ManualClock>();
    sim = std::make_shared<SimChip>();
    // The opener ignores the chip name and hands out the fixture's SimChip. The clock lambda holds
    // a raw ManualClock pointer, which stays valid because the handler is always destroyed before
    // the clock, by Stop here or by member order at teardown.
    auto made = gpio::NewGpioHandler(
        pinout,
        [this](const std::string&) { return base::Result<std::shared_ptr<gpio::Chip>>(sim); },
        "gpiochip0", timings, [c = clock.get()] { return c->Now(); });
    ASSERT_TRUE(made.has_value()) << made.error().text();
    gpio = std::move(*made);
    if (!register_) return;
    Calls* c = calls.get();
    // rec makes one recorder per slot name, so every event slot and Play's result name the handler
    // that ran.
    auto rec = [c](const char* name) { return [c, name] { c->Add(name); }; };
    gpio->OnLoop1FallState(rec("loop1Fall"));
    gpio->OnLoop1RiseState(rec("loop1Rise"));
    gpio->OnLoop2FallState(rec("loop2Fall"));
    gpio->OnLoop2RiseState(rec("loop2Rise"));
    gpio->OnTicketButtonState(rec("ticket"));
    gpio->OnEmergencyButtonState(rec("emergency"));
    gpio->OnLimitDownFallState(rec("limitDownFall"));
    gpio->OnLimitDownRiseState(rec("limitDownRise"));
    gpio->OnLimitTopFallState(rec("limitTopFall"));
    gpio->OnLimitTopRiseState(rec("limitTopRise"));
    // Stored in argument order, loop 1, loop 2, help, ticket, top, bottom, which is the Snapshot
    // order the indicator tests index.
    gpio->OnIndiactorState([c](bool l1, bool l2, bool help, bool ticket, bool top, bool down) {
      c->AddIndicator({l1, l2, help, ticket, top, down});
    });
  }

  // Runs the sampler on a task of the test and returns once its first pass is done, so that
  // the guards' start stamps are set.
  void Start() {
    runner = std::make_unique<base::TaskGroup>();
    // Run receives the TaskGroup's stop token, so resetting runner ends it.
    runner->spawn([g = gpio.get()](std::stop_token stop) { g->Run(stop); });
    // The first full pass sets the guards' start stamps at the clock's current time, so every
    // later advance is measured from that point.
    Pass();
  }

  // Sampler first, then its tasks: nothing it started is still running afterwards.
  void Stop() {
    // Resetting runner ends Run before the handler it points to is destroyed. Destroying the
    // handler then waits for the handler tasks it started.
    runner.reset();
    gpio.reset();
  }

  // Returns once a whole pass has seen the current inputs and handled their events.
  void Pass() {
    // Two more samples are awaited because a sample already under way when the count was taken may
    // have read the inputs before they changed. The second sample began afterwards.
    const auto seen = sim->Samples();
    ASSERT_TRUE(sim->Await([&] { return sim->Samples() >= seen + 2; }));
  }

  void Apply(const Step& s) {
    // The clock moves before the inputs change, so the sampler stamps the step's edges with the
    // advanced time.
    clock->Advance(s.advance);
    std::vector<std::pair<int, bool>> levels;
    for (const auto& [pin, active] : s.inputs) {
      // Detector flags go straight to the handler; they are not chip lines.
      if (pin == kLoop1Cv) {
        gpio->SetLoop1CvState(active);
      } else if (pin == kLoop2Cv) {
        gpio->SetLoop2CvState(active);
      } else {
        levels.emplace_back(pin, !active);  // active low
      }
    }
    // All line levels of a step are set in one call, so one pass sees them together, which
    // ARuleThatEndsThePass relies on.
    sim->SetInputs(levels);
    Pass();
  }

  // Runs `steps`, waiting for each step's handler, and returns the handlers called, in order.
  std::vector<std::string> Play(const std::vector<Step>& steps) {
    // Counting from the names already recorded lets Play continue after earlier Apply calls in the
    // same test.
    std::size_t expected = calls->Names().size();
    for (const auto& s : steps) {
      Apply(s);
      if (s.call) {
        EXPECT_TRUE(calls->WaitNames(++expected)) << "no call of " << s.call;
      }
    }
    Stop();  // joins the handler tasks: a handler started by mistake has recorded by now
    // Returns every name since Make, not only those of these steps.
    return calls->Names();
  }

  // The sampler's log lines without their time, from line `from` on.
  std::vector<std::string> Lines(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (const auto& line : logFile.Lines()) {
      // Keeps only the sampler's tagged lines and cuts the first 26 characters, the time, leaving
      // text in the form I, W and E build.
      if (line.find("] [GPIO   ]: ") != std::string::npos) out.push_back(line.substr(26));
    }
    // from is clamped to the count, so a start past the end yields an empty list.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(from, out.size())));
    return out;
  }

  // Levels the sim recorded for one line, in order. A skip of 1 drops the low write made at
  // construction.
  std::vector<bool> LevelsWritten(int pin, std::size_t skip = 0) const {
    std::vector<bool> out;
    for (const auto& e : sim->EdgesOf(pin))
      out.push_back(e.level);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(skip, out.size())));
    return out;
  }

  // Members are destroyed in reverse order: runner, then gpio, then sim and clock. So the
  // sampler's task ends before the handler, and the handler before the chip and clock it uses;
  // runner and gpio must stay declared last.
  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  testing_support::LogFile logFile{"G1"};
  config::Pinout pinout;
  base::Timings timings;
  std::unique_ptr<Calls> calls;
  std::unique_ptr<ManualClock> clock;
  std::shared_ptr<SimChip> sim;
  std::unique_ptr<gpio::GpioHandler> gpio;
  std::unique_ptr<base::TaskGroup> runner;
};

// Every input gets a pull-up. The only edges recorded at construction are relay writes, one low
// write per relay, in order relay 1 to relay 5.
TEST_F(GpioTest, ConfiguresInputsWithPullUpAndDrivesEveryRelayLow) {
  Make();
  for (const int in : {kTicket, kLoop1, kLoop2, kHelp, kTop, kDown}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sim->mode(in), SimChip::Mode::kInputPullUp);
  }
  std::vector<int> written;
  for (const auto& e : sim->Edges()) {
    EXPECT_FALSE(e.level);
    written.push_back(e.offset);
  }
  EXPECT_EQ(written, (std::vector<int>{kRelay1, kRelay2, kRelay3, kRelay4, kRelay5}));
  for (const int out : written) {
    EXPECT_EQ(sim->mode(out), SimChip::Mode::kOutput);
    EXPECT_FALSE(sim->Level(out)) << out;  // the light starts red
  }
  // Construction logs exactly one line.
  EXPECT_EQ(Lines(), (std::vector<std::string>{I("RPI pin begun")}));
}

// Both rows build without a clock. The opener's error comes back unchanged and is logged as one
// ERROR line. The second row uses the real gpiod opener on a device name that does not exist.
TEST_F(GpioTest, AChipThatCannotBeOpenedIsLoggedAndReturned) {
  std::string asked;
  const struct {
    const char* name;
    gpio::ChipOpener open;
    std::string error;
  } rows[] = {
      {"opener fails",
       [&](const std::string& name) -> base::Result<std::shared_ptr<gpio::Chip>> {
         asked = name;
         return base::Fail("open gpiochip7: permission denied");
       },
       "open gpiochip7: permission denied"},
      {"no such character device", gpio::OpenGpiodChip,
       "open manless-no-such-chip: no such file or directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::size_t from = Lines().size();
    auto made = gpio::NewGpioHandler(pinout, r.open, "manless-no-such-chip", timings);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), r.error);
    EXPECT_EQ(Lines(from), (std::vector<std::string>{E(r.error)}));
  }
  // Only the first row sets asked, which shows that the chip name reaches the opener as given.
  EXPECT_EQ(asked, "manless-no-such-chip");
}

// A sampler without one of its lines would never see that loop, limit or button again: a line
// that cannot be requested ends start-up like a chip that cannot be opened.
TEST_F(GpioTest, ALineThatCannotBeRequestedIsLoggedAndReturned) {
  // An input, a limit and a relay line each fail start-up the same way, with the line number in
  // the error text.
  for (const int line : {pinout.Loop1, pinout.LimitUp, pinout.Relay1}) {
    SCOPED_TRACE(line);
    auto chip = std::make_shared<gpio::SimChip>();
    chip->SetUnavailable(line);
    const std::size_t from = Lines().size();
    auto made = gpio::NewGpioHandler(
        pinout,
        [&](const std::string&) -> base::Result<std::shared_ptr<gpio::Chip>> { return chip; },
        "gpiochip0", timings);
    ASSERT_FALSE(made.has_value());
    const std::string error = "request line " + std::to_string(line) + ": Device or resource busy";
    EXPECT_EQ(made.error().text(), error);
    EXPECT_EQ(Lines(from), (std::vector<std::string>{E(error)}));
  }
}

// Every step advances 2 s, more than the 1 s guards and 500 ms bounce windows, so each edge is
// taken. The last row shows that ticket and help presses are accepted when only the detector flag
// reports loop 1.
TEST_F(GpioTest, EachEdgeStartsItsHandler) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
    std::vector<bool> light;  // writes to relay 4 after start
  } rows[] = {
      {"vehicle arrives on loop 1 and leaves",
       {{2s, {{kLoop1, true}}, "loop1Fall"}, {2s, {{kLoop1, false}}, "loop1Rise"}},
       {I("loop 1 detected"), I("loop 1 released")},
       {}},
      {"vehicle crosses loop 2",
       {{2s, {{kLoop2, true}}, "loop2Fall"}, {2s, {{kLoop2, false}}, "loop2Rise"}},
       {I("loop 2 detected"), I("loop 2 released")},
       {}},
      {"barrier comes down and leaves the bottom",
       {{2s, {{kDown, true}}, "limitDownFall"}, {2s, {{kDown, false}}, "limitDownRise"}},
       {I("LED RED"), I("limit down fall"), I("barier closed"), I("LED RED"), I("limit down rise"),
        I("barier opening")},
       {false, false}},
      {"barrier reaches the top and leaves it",
       {{2s, {{kTop, true}}, "limitTopFall"}, {2s, {{kTop, false}}, "limitTopRise"}},
       {I("LED GREEN"), I("limit top fall"), I("barier opened"), I("LED GREEN"),
        I("limit top rise"), I("barier closing")},
       {true, true}},
      {"ticket press with a vehicle on loop 1, then the release",
       {{2s, {{kLoop1, true}}, "loop1Fall"},
        {2s, {{kTicket, true}}, "ticket"},
        {2s, {{kTicket, false}}}},
       {I("loop 1 detected"), I("ticket button detected")},
       {}},
      {"help press with a vehicle on loop 1",
       {{2s, {{kLoop1, true}}, "loop1Fall"}, {2s, {{kHelp, true}}, "emergency"}},
       {I("loop 1 detected"), I("emergency button detected")},
       {}},
      {"buttons while only the detector reports loop 1",
       {{2s, {{kLoop1Cv, true}}},
        {2s, {{kTicket, true}}, "ticket"},
        {2s, {{kHelp, true}}, "emergency"}},
       {I("ticket button detected"), I("emergency button detected")},
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Make();
    Start();
    const std::size_t from = Lines().size();
    std::vector<std::string> want;
    for (const auto& s : r.steps) {
      // The expected names are the steps' calls in step order.
      if (s.call) want.push_back(s.call);
    }
    EXPECT_EQ(Play(r.steps), want);
    EXPECT_EQ(Lines(from), r.lines);
    // After the construction write, the bottom limit writes low on both of its edges and the top
    // limit writes high on both, while loops and buttons write nothing.
    EXPECT_EQ(LevelsWritten(kRelay4, 1), r.light);
  }
}

// A rejected edge still logs its detection line before the rule, and a limit edge still sets the
// light first. ms turns 999.9 into 999 900 µs, just under a bound, while rows at exactly 1 s or
// 500 ms are accepted, so an edge is rejected only when it comes strictly inside the window.
TEST_F(GpioTest, RejectionRulesLogTheRuleAndStartNothing) {
  const auto ms = [](double v) {
    return std::chrono::microseconds(static_cast<long long>(v * 1000));
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;  // from the first step on
    std::vector<std::string> calls = {};
  } rows[] = {
      {"loop 1 arrival and release within 1 s of the start",
       {{0s, {{kLoop1, true}}}, {ms(999.9), {{kLoop1, false}}}},
       {I("loop 1 detected"), E("too many loop 1 fall detection"), I("loop 1 released"),
        E("too many loop 1 rise detection")}},
      {"loop 1 arrival again within 1 s of the last handled one",
       {{2s, {{kLoop1, true}}, "loop1Fall"},
        {0s, {{kLoop1, false}}, "loop1Rise"},
        {ms(999.9), {{kLoop1, true}}}},
       {I("loop 1 detected"), I("loop 1 released"), I("loop 1 detected"),
        E("too many loop 1 fall detection")},
       {"loop1Fall", "loop1Rise"}},
      {"loop 1 arrival exactly 1 s after the last handled one",
       {{2s, {{kLoop1, true}}, "loop1Fall"},
        {0s, {{kLoop1, false}}, "loop1Rise"},
        {1s, {{kLoop1, true}}, "loop1Fall"}},
       {I("loop 1 detected"), I("loop 1 released"), I("loop 1 detected")},
       {"loop1Fall", "loop1Rise", "loop1Fall"}},
      {"loop 2 arrival and release within 1 s of the start",
       {{0s, {{kLoop2, true}}}, {0s, {{kLoop2, false}}}},
       {I("loop 2 detected"), I("too many loop 2 fall detection"), I("loop 2 released"),
        E("too many loop 2 rise detection")}},
      {"ticket press within 1 s of the start",
       {{0s, {{kLoop1Cv, true}, {kTicket, true}}}},
       {I("ticket button detected"), E("too many ticket button detection")}},
      {"help press within 1 s of the start",
       {{0s, {{kLoop1Cv, true}, {kHelp, true}}}},
       {I("emergency button detected"), E("too many emergency button detection")}},
      {"ticket press with loop 1 free",
       {{2s, {{kTicket, true}}}},
       {I("ticket button detected"), E("ticket button detected, but loop 1 not detected")}},
      {"help press with loop 1 free and a vehicle on loop 2",
       {{2s, {{kLoop2, true}}, "loop2Fall"}, {2s, {{kHelp, true}}}},
       {I("loop 2 detected"), I("emergency button detected"),
        E("emergency button detected, but loop 1 not detected")},
       {"loop2Fall"}},
      {"help press with loop 1 free and the detector reporting loop 2",
       {{2s, {{kLoop2Cv, true}, {kHelp, true}}}},
       {I("emergency button detected"), E("emergency button detected, but loop 1 not detected")}},
      {"bottom limit reached within 500 ms of the start",
       {{ms(499.9), {{kDown, true}}}},
       {I("LED RED"), I("limit down fall"), I("barier closed"), E("limit down bouncing")}},
      {"bottom limit left within 500 ms of being reached",
       {{2s, {{kDown, true}}, "limitDownFall"}, {ms(499.9), {{kDown, false}}}},
       {I("LED RED"), I("limit down fall"), I("barier closed"), I("LED RED"), I("limit down rise"),
        I("barier opening"), E("limit down bouncing")},
       {"limitDownFall"}},
      {"bottom limit left 500 ms after being reached",
       {{2s, {{kDown, true}}, "limitDownFall"}, {500ms, {{kDown, false}}, "limitDownRise"}},
       {I("LED RED"), I("limit down fall"), I("barier closed"), I("LED RED"), I("limit down rise"),
        I("barier opening")},
       {"limitDownFall", "limitDownRise"}},
      {"bottom limit reached twice within 1 s around a bounce",
       {{2s, {{kDown, true}}, "limitDownFall"},
        {100ms, {{kDown, false}}},
        {800ms, {{kDown, true}}}},
       {I("LED RED"), I("limit down fall"), I("barier closed"), I("LED RED"), I("limit down rise"),
        I("barier opening"), E("limit down bouncing"), I("LED RED"), I("limit down fall"),
        I("barier closed"), E("too many limit down fall detection")},
       {"limitDownFall"}},
      {"bottom limit left twice within 1 s around a bounce",
       {{2s, {{kDown, true}}, "limitDownFall"},
        {500ms, {{kDown, false}}, "limitDownRise"},
        {100ms, {{kDown, true}}},
        {800ms, {{kDown, false}}}},
       {I("LED RED"), I("limit down fall"), I("barier closed"), I("LED RED"), I("limit down rise"),
        I("barier opening"), I("LED RED"), I("limit down fall"), I("barier closed"),
        E("limit down bouncing"), I("LED RED"), I("limit down rise"), I("barier opening"),
        E("too many limit down rise detection")},
       {"limitDownFall", "limitDownRise"}},
      {"top limit reached within 500 ms of the start",
       {{0s, {{kTop, true}}}},
       {I("LED GREEN"), I("limit top fall"), I("barier opened"), E("limit top bouncing")}},
      {"top limit reached twice within 1 s around a bounce",
       {{2s, {{kTop, true}}, "limitTopFall"}, {100ms, {{kTop, false}}}, {800ms, {{kTop, true}}}},
       {I("LED GREEN"), I("limit top fall"), I("barier opened"), I("LED GREEN"),
        I("limit top rise"), I("barier closing"), E("limit top bouncing"), I("LED GREEN"),
        I("limit top fall"), I("barier opened"), E("too many limit top fall detection")},
       {"limitTopFall"}},
      {"top limit left twice within 1 s around a bounce",
       {{2s, {{kTop, true}}, "limitTopFall"},
        {500ms, {{kTop, false}}, "limitTopRise"},
        {100ms, {{kTop, true}}},
        {800ms, {{kTop, false}}}},
       {I("LED GREEN"), I("limit top fall"), I("barier opened"), I("LED GREEN"),
        I("limit top rise"), I("barier closing"), I("LED GREEN"), I("limit top fall"),
        I("barier opened"), E("limit top bouncing"), I("LED GREEN"), I("limit top rise"),
        I("barier closing"), E("too many limit top rise detection")},
       {"limitTopFall", "limitTopRise"}},
  };
  // Each row gets a new sampler whose start stamps fall at the clock's time after the first pass,
  // so a 0 s step lands inside every start window.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Make();
    Start();
    const std::size_t from = Lines().size();
    // Bounce rows as a worked case: a fall is handled at 2 s, the rise 100 ms later bounces, and
    // the fall 800 ms after that is past the rise's 500 ms but only 900 ms after the handled fall,
    // so it is "too many".
    EXPECT_EQ(Play(r.steps), r.calls);
    EXPECT_EQ(Lines(from), r.lines);
  }
}

// With no handler registered, each edge logs its empty slot instead of starting anything. The
// bottom limit fall logs this at ERROR, the others at WARN, and the indicator slot's warning comes
// twice before the first step and again after every change.
TEST_F(GpioTest, EmptySlotsAreLoggedInsteadOfCalled) {
  Make(/*register_=*/false);
  const std::size_t from = Lines().size();
  Start();
  for (const auto& s : std::vector<Step>{{2s, {{kLoop1, true}}},
                                         {2s, {{kTicket, true}}},
                                         {2s, {{kHelp, true}}},
                                         {2s, {{kLoop1, false}, {kTicket, false}, {kHelp, false}}},
                                         {2s, {{kLoop2, true}}},
                                         {2s, {{kLoop2, false}}},
                                         {2s, {{kDown, true}}},
                                         {2s, {{kDown, false}}},
                                         {2s, {{kTop, true}}},
                                         {2s, {{kTop, false}}}}) {
    // Apply, not Play: there are no calls to wait for, and Play's Stop would end the sampler.
    Apply(s);
  }
  const std::string noIndicator = W("onIndicatorHandler not implemented yet");
  EXPECT_EQ(Lines(from), (std::vector<std::string>{
                             noIndicator,  // at the start of Run
                             noIndicator,
                             I("loop 1 detected"),
                             W("onLoop1Fallhandler not implemented yet"),
                             noIndicator,
                             I("ticket button detected"),
                             W("onTicketButtonHandler not implemented yet"),
                             noIndicator,
                             I("emergency button detected"),
                             W("onEmergencyButtonHandler not implemented yet"),
                             noIndicator,
                             I("loop 1 released"),
                             W("onLoop1Risehandler not implemented yet"),
                             noIndicator,
                             I("loop 2 detected"),
                             W("onLoop2Fallhandler not implemented yet"),
                             noIndicator,
                             I("loop 2 released"),
                             W("onLoop2Risehandler not implemented yet"),
                             noIndicator,
                             I("LED RED"),
                             I("limit down fall"),
                             I("barier closed"),
                             E("onLimitDownFallHandler not implemented yet"),
                             noIndicator,
                             I("LED RED"),
                             I("limit down rise"),
                             I("barier opening"),
                             W("onLimitDownRiseHandler not implemented yet"),
                             noIndicator,
                             I("LED GREEN"),
                             I("limit top fall"),
                             I("barier opened"),
                             W("onLimitTopFallHanlder not implemented yet"),
                             noIndicator,
                             I("LED GREEN"),
                             I("limit top rise"),
                             I("barier closing"),
                             W("onLimitTopRiseHanlder not implemented yet"),
                         }));
}

// The vehicle is already on loop 1 at the first pass, within 1 s of the start, so that arrival is
// rejected. The departure 2 s later is handled, and so is the return right after it, because no
// loop 1 arrival had been handled and the start is 2 s back.
TEST_F(GpioTest, VehicleOnLoop1AtStartIsServedOnlyAfterLeavingAndReturning) {
  Make();
  sim->SetInput(kLoop1, false);
  const std::size_t from = Lines().size();
  Start();
  EXPECT_EQ(Play({{2s, {{kLoop1, false}}, "loop1Rise"}, {0s, {{kLoop1, true}}, "loop1Fall"}}),
            (std::vector<std::string>{"loop1Rise", "loop1Fall"}));
  EXPECT_EQ(Lines(from),
            (std::vector<std::string>{I("loop 1 detected"), E("too many loop 1 fall detection"),
                                      I("loop 1 released"), I("loop 1 detected")}));
}

// Top high keeps the top limit released; bottom low is the barrier down. Seen within 500 ms of the
// start, it writes the light red and counts as a bounce, so no handler runs.
TEST_F(GpioTest, BarrierDownAtStartTurnsTheLightRedAndCountsAsBounce) {
  Make();
  sim->SetInput(kTop, true);
  sim->SetInput(kDown, false);
  const std::size_t from = Lines().size();
  Start();
  Stop();
  EXPECT_EQ(Lines(from), (std::vector<std::string>{I("LED RED"), I("limit down fall"),
                                                   I("barier closed"), E("limit down bouncing")}));
  EXPECT_EQ(LevelsWritten(kRelay4, 1), (std::vector<bool>{false}));
  EXPECT_TRUE(calls->Names().empty());
}

TEST_F(GpioTest, Loop2ReleaseSoonerThanTheDebouncingTimeIsAnAnomaly) {
  const auto us = [](long long v) { return std::chrono::microseconds(v); };
  const struct {
    int debouncingMs;
    std::chrono::microseconds stay;
    bool released;
  } rows[] = {{300, us(299'900), false}, {300, us(300'000), true}, {0, us(0), true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.debouncingMs);
    SCOPED_TRACE(r.stay.count());
    Make();
    gpio->SetLoop2DebouncingTime(r.debouncingMs);
    Start();
    const std::size_t from = Lines().size();
    const auto called = Play({{2s, {{kLoop2, true}}, "loop2Fall"},
                              {r.stay, {{kLoop2, false}}, r.released ? "loop2Rise" : nullptr}});
    if (r.released) {
      EXPECT_EQ(called, (std::vector<std::string>{"loop2Fall", "loop2Rise"}));
      EXPECT_EQ(Lines(from),
                (std::vector<std::string>{I("loop 2 detected"), I("loop 2 released")}));
    } else {
      EXPECT_EQ(called, (std::vector<std::string>{"loop2Fall"}));
      EXPECT_EQ(Lines(from), (std::vector<std::string>{I("loop 2 detected"),
                                                       E("loop 2 anomaly. too fast to release")}));
    }
  }
}

// Releasing 1 µs inside the 300 ms debouncing time makes an anomaly. The following arrival is
// still logged, is rejected at info level, and starts no handler.
TEST_F(GpioTest, Loop2AnomalyRestartsTheArrivalGuard) {
  Make();
  gpio->SetLoop2DebouncingTime(300);
  Start();
  const std::size_t from = Lines().size();
  // 1.05 s after the handled arrival, but only 0.75 s after the anomaly moved its stamp.
  EXPECT_EQ(Play({{2s, {{kLoop2, true}}, "loop2Fall"},
                  {300ms - 1us, {{kLoop2, false}}},
                  {750ms, {{kLoop2, true}}}}),
            (std::vector<std::string>{"loop2Fall"}));
  EXPECT_EQ(Lines(from), (std::vector<std::string>{
                             I("loop 2 detected"), E("loop 2 anomaly. too fast to release"),
                             I("loop 2 detected"), I("too many loop 2 fall detection")}));
}

// The rows show the order within one pass: loop 1, then loop 2, then ticket, then help. A
// rejection drops everything after it in that pass, unlogged. In the first row the re-arrival
// comes 500 ms after the handled loop 2 arrival, within 1 s, so the ticket press of the same pass
// is never seen.
TEST_F(GpioTest, ARuleThatEndsThePassDropsTheLaterEventsOfIt) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // of the last step
  } rows[] = {
      {"rejected loop 2 arrival drops a ticket press",
       {{2s, {{kLoop1, true}}, "loop1Fall"},
        {0s, {{kLoop2, true}}, "loop2Fall"},
        {0s, {{kLoop2, false}}, "loop2Rise"},
        {500ms, {{kLoop2, true}, {kTicket, true}}}},
       {"loop1Fall", "loop2Fall", "loop2Rise"},
       {I("loop 2 detected"), I("too many loop 2 fall detection")}},
      {"rejected ticket press drops a help press",
       {{2s, {{kTicket, true}, {kHelp, true}}}},
       {},
       {I("ticket button detected"), E("ticket button detected, but loop 1 not detected")}},
      {"handled loop 1 arrival keeps the ticket and help presses",
       {{2s, {{kLoop1, true}, {kTicket, true}, {kHelp, true}}, "loop1Fall"}},
       {"loop1Fall", "ticket", "emergency"},
       {I("loop 1 detected"), I("ticket button detected"), I("emergency button detected")}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Make();
    Start();
    std::size_t before = 0;
    // All but the last step set up state, each waiting for its handler, so none of it falls into
    // the measured pass.
    for (std::size_t i = 0; i + 1 < r.steps.size(); ++i) {
      Apply(r.steps[i]);
      if (r.steps[i].call) {
        ASSERT_TRUE(calls->WaitNames(++before));
      }
    }
    // Counted after the setup, so only the last step's lines are compared.
    const std::size_t from = Lines().size();
    auto called = Play({r.steps.back()});
    std::sort(called.begin(), called.end());  // handlers of one pass start together
    auto want = r.calls;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(called, want);
    EXPECT_EQ(Lines(from), r.lines);
  }
}

// Issuing a ticket takes seconds with a slow backend. Its passage's events wait until it has
// been issued, as the entry expects; but the loop levels stay current all the while, so an
// operator's close sees a vehicle that moved under the barrier.
TEST_F(GpioTest, TicketHandlerRunsOnItsOwnTaskAndHoldsTheEventsNotTheLevels) {
  Make();
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  std::thread::id ticketThread;
  std::thread::id runThread;
  // The handler captures this test's locals by reference and, once released, moves the clock 5 s,
  // so its end is stamped later than its start.
  gpio->OnTicketButtonState([&] {
    std::unique_lock lock(mu);
    ticketThread = std::this_thread::get_id();
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    clock->Advance(5s);  // issuing the ticket took a while
  });
  runner = std::make_unique<base::TaskGroup>();
  // The sampler task notes its thread id so the ticket handler can be shown to run on another
  // thread.
  runner->spawn([&, g = gpio.get()](std::stop_token stop) {
    {
      std::lock_guard lock(mu);
      runThread = std::this_thread::get_id();
    }
    g->Run(stop);
  });
  Pass();
  Apply({2s, {{kLoop1, true}}});
  clock->Advance(2s);
  // Pressed directly instead of through Apply; the test then waits for the handler's entry rather
  // than for a pass.
  sim->SetInput(kTicket, false);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered == 1; }));
    EXPECT_NE(ticketThread, runThread);
  }
  // While the ticket is issued: the level is current, the event waits, a second press is not
  // taken.
  std::size_t from = Lines().size();
  // Loop 2's level is readable at once, although its edge is held until the handler returns.
  Apply({0s, {{kLoop2, true}}});
  EXPECT_TRUE(gpio->GetLoop2State());
  Apply({0s, {{kTicket, false}}});
  // The second press is stamped 2 s after the first, while the handler still blocks.
  Apply({2s, {{kTicket, true}}});
  EXPECT_EQ(Lines(from), std::vector<std::string>{});
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // The held events come in order: the arrival on loop 2, then the second press, which came
  // while the first ticket was being issued and so is too soon.
  ASSERT_TRUE(logFile.WaitFor("too many ticket button detection"));
  EXPECT_EQ(Lines(from),
            (std::vector<std::string>{I("loop 2 detected"), I("ticket button detected"),
                                      E("too many ticket button detection")}));
  // The ticket guard counts from the end of the handler (5 s after its start), not from its
  // start.
  Apply({0s, {{kTicket, false}}});
  from = Lines().size();
  Apply({500ms, {{kTicket, true}}});
  EXPECT_EQ(Lines(from), (std::vector<std::string>{I("ticket button detected"),
                                                   E("too many ticket button detection")}));
  Apply({0s, {{kTicket, false}}});
  Apply({1s, {{kTicket, true}}});
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return entered == 2; })) << "the next ticket";
  }
  Stop();  // before the handler's locals go
}

// The edges that come while a ticket is issued are kept in order and handled once it has been,
// each measured at the time it was seen: a vehicle that drove over loop 2 meanwhile is a passage
// to close the barrier behind, a glitch is still a glitch, and nothing that happened on a loop
// cancels out.
TEST_F(GpioTest, EdgesDuringAHoldAreKeptInOrderAndHandledAfterwards) {
  // During each hold the loop 1 vehicle is already handled, so the rows' edges are compared with
  // that arrival and with each other at the times they were seen.
  const struct {
    const char* name;
    std::vector<Step> during;  // while the ticket is issued
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // once it has been
  } rows[] = {
      {"a vehicle drives through",
       {{0s, {{kLoop1, false}}}, {100ms, {{kLoop2, true}}}, {400ms, {{kLoop2, false}}}},
       {"loop1Rise", "loop2Fall", "loop2Rise"},
       {I("loop 1 released"), I("loop 2 detected"), I("loop 2 released")}},
      {"a glitch on loop 2",
       {{100ms, {{kLoop2, true}}}, {100ms, {{kLoop2, false}}}},
       {"loop2Fall"},
       {I("loop 2 detected"), E("loop 2 anomaly. too fast to release")}},
      {"the vehicle backs off and returns",
       {{0s, {{kLoop1, false}}}, {2s, {{kLoop1, true}}}},
       {"loop1Fall", "loop1Rise"},
       {I("loop 1 released"), I("loop 1 detected")}},
      {"help pressed and let go",
       {{0s, {{kHelp, true}}}, {100ms, {{kHelp, false}}}},
       {"emergency"},
       {I("emergency button detected")}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Make();
    // 300 ms makes the 100 ms loop 2 stay a glitch and the 400 ms stay a passage.
    gpio->SetLoop2DebouncingTime(300);
    HeldTicket ticket;
    gpio->OnTicketButtonState(ticket.Handler());
    Start();
    // Apply ignores the step's call field, so the wait for the arrival's handler is done
    // explicitly.
    Apply({2s, {{kLoop1, true}}, "loop1Fall"});
    ASSERT_TRUE(calls->WaitNames(1));
    // The press comes 2 s after the arrival with loop 1 occupied, so it enters the held handler.
    Apply({2s, {{kTicket, true}}});
    ASSERT_TRUE(ticket.WaitEntered(1));
    const std::size_t from = Lines().size();
    for (const Step& step : r.during)
      Apply(step);
    EXPECT_EQ(Lines(from), std::vector<std::string>{}) << "handled while the ticket was issued";
    ticket.Release();
    // The ticket slot now holds HeldTicket, which records nothing; expected are the arrival plus
    // the row's calls.
    EXPECT_TRUE(calls->WaitNames(1 + r.calls.size()));
    // Two more passes, so that everything the sampler held has been handled before Play stops it.
    Pass();
    Pass();
    // With no steps, Play only stops the sampler and returns the names.
    auto called = Play({});
    called.erase(called.begin());             // the arrival before the ticket
    std::sort(called.begin(), called.end());  // handlers start in order, but run on their own
    EXPECT_EQ(called, r.calls);
    EXPECT_EQ(Lines(from), r.lines);  // the sampler's own lines are in the order of the edges
  }
}

// Each 2 s step changes one input, and each change must give exactly one indicator call with only
// that position set. The hour-long indicator period from the constructor keeps the ticker out.
TEST_F(GpioTest, IndicatorGetsTheSixInputsInOrderOnEveryChange) {
  Make();
  Start();
  const struct {
    int pin;
    std::size_t index;  // loop 1, loop 2, help, ticket, top, bottom
  } rows[] = {{kLoop1, 0}, {kLoop2, 1}, {kHelp, 2}, {kTicket, 3}, {kTop, 4}, {kDown, 5}};
  std::size_t n = calls->Indicators().size();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pin);
    Apply({2s, {{r.pin, true}}});
    Calls::Snapshot want{};
    want[r.index] = true;
    ASSERT_TRUE(calls->WaitIndicators(++n));
    EXPECT_EQ(calls->Indicators().back(), want);
    Apply({2s, {{r.pin, false}}});
    ASSERT_TRUE(calls->WaitIndicators(++n));
    EXPECT_EQ(calls->Indicators().back(), Calls::Snapshot{});
  }
  Apply({2s, {}});  // no change, no call
  Stop();
  // The count is unchanged after Stop, so the empty step made no call.
  EXPECT_EQ(calls->Indicators().size(), n);
}

TEST_F(GpioTest, IndicatorTickerRepeatsTheSnapshot) {
  timings.indicatorPeriod = 5ms;
  Make();
  // Set before Start, with false meaning active: loop 2 and the top limit, positions 1 and 4 of
  // the snapshot.
  sim->SetInputs({{kLoop2, false}, {kTop, false}});
  Start();
  const Calls::Snapshot want{false, true, false, false, true, false};
  // One call for the change of the first pass; the rest come from the ticker.
  ASSERT_TRUE(calls->WaitIndicator(want, 4));
  Stop();
  for (const auto& s : calls->Indicators()) {
    // A tick before the first pass sees nothing active yet.
    EXPECT_TRUE(s == want || s == Calls::Snapshot{});
  }
}

// Make without Start: pulses need no running sampler. Each relay ends with three recorded edges,
// the construction low, then high, then low. The high lasts at least the duration set at run time,
// and a 0 ms pulse still writes the high and low pair.
TEST_F(GpioTest, PulsesDriveTheirRelayForTheSetDuration) {
  const struct {
    const char* name;
    bool open;
    int ms;
    int relay;
    const char* line;
  } rows[] = {
      {"open", true, 30, kRelay1, "Open gate."},
      {"close", false, 30, kRelay2, "Close gate."},
      {"open at once", true, 0, kRelay1, "Open gate."},
      {"close at once", false, 0, kRelay2, "Close gate."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Reset per row because Make reads the pinout; the runtime setters below replace these values.
    pinout.RelayOpenDuration = 1;
    pinout.RelayCloseDuration = 1;
    Make();
    const std::size_t from = Lines().size();
    // Settings replaced at run time apply to the next pulse.
    gpio->SetRelayOpenDuration(r.ms);
    gpio->SetRelayCloseDuration(r.ms);
    r.open ? gpio->OpenGate() : gpio->CloseGate();
    ASSERT_TRUE(sim->Await([&] { return sim->EdgesOf(r.relay).size() == 3; }));
    const auto edges = sim->EdgesOf(r.relay);
    EXPECT_TRUE(edges[1].level);
    EXPECT_FALSE(edges[2].level);
    EXPECT_GE(edges[2].at - edges[1].at, std::chrono::milliseconds(r.ms));
    EXPECT_EQ(sim->EdgesOf(r.open ? kRelay2 : kRelay1).size(), 1u) << "the other relay stays";
    EXPECT_EQ(Lines(from), (std::vector<std::string>{I(r.line)}));
  }
}

TEST_F(GpioTest, ShutdownDuringAPulseStillReleasesTheRelay) {
  // 3 600 000 ms is one hour, so the relay can only go low through the handler's destruction.
  pinout.RelayOpenDuration = 3'600'000;
  Make();
  Start();
  gpio->OpenGate();
  ASSERT_TRUE(sim->Await([&] { return sim->Level(kRelay1); }));
  // The handler goes first, while its Run is still on the test's task.
  gpio.reset();
  // Destroying the handler writes the relay low before it returns.
  EXPECT_FALSE(sim->Level(kRelay1));
  EXPECT_EQ(LevelsWritten(kRelay1, 1), (std::vector<bool>{true, false}));
}

// A loop reads occupied when its line is active, its detector flag is set, or both.
TEST_F(GpioTest, StateReadsCombineInputsAndDetectorFlags) {
  Make();
  Start();
  const struct {
    bool input, cv, occupied;
  } rows[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "input " << r.input << " detector " << r.cv);
    Apply({2s, {{kLoop1, r.input}, {kLoop1Cv, r.cv}, {kLoop2, r.input}, {kLoop2Cv, r.cv}}});
    EXPECT_EQ(gpio->GetLoop1State(), r.occupied);
    EXPECT_EQ(gpio->GetLoop2State(), r.occupied);
  }
  // Limit switches read the line itself, high while not pressed, between passes too.
  for (const bool level : {false, true}) {
    // Levels are set directly with no pass; the limit getters read the line at once.
    sim->SetInputs({{kTop, level}, {kDown, !level}});
    EXPECT_EQ(gpio->GetLimitUpState(), level);
    EXPECT_EQ(gpio->GetLimitDownState(), !level);
  }
}

// A read that fails is not a level. It makes no edges, and the last levels read stay the base of
// the next ones; but loop 2 is not trusted meanwhile (the barrier must not come down on what the
// gate cannot see), and once the reads have failed for a while the gate asks for a person, once
// per failing stretch.
TEST_F(GpioTest, UnreadableInputsAreNoLevelsAndCallForHelpOnce) {
  // Worked case with a 1 s limit: reads fail from the first step, 999 ms in there is no call, 1 ms
  // later there is one, and 10 s more adds no second call.
  timings.gpioUnreadableHelp = 1s;
  Make();
  Calls* c = calls.get();
  gpio->OnInputsUnreadableState(
      [c](const base::Error& err) { c->Add("unreadable: " + err.text()); });
  Start();
  const std::size_t from = Lines().size();
  sim->SetReadError("gpio 6: read: input/output error");
  // The loop 1 arrival falls into the failing stretch, so it makes no edge yet, and the loop 1
  // getter keeps its last level.
  Apply({0s, {{kLoop1, true}}});
  Pass();
  EXPECT_FALSE(gpio->InputsReadable());
  EXPECT_FALSE(gpio->GetLoop1State()) << "loop 1 keeps its last level";
  EXPECT_TRUE(gpio->GetLoop2State()) << "loop 2 free is not known";
  Apply({999ms, {}});
  EXPECT_TRUE(calls->Names().empty()) << "too soon for help";
  Apply({1ms, {}});
  ASSERT_TRUE(calls->WaitNames(1));
  Apply({10s, {}});
  // Clearing the error lets the next pass read loop 1 active against the last good levels. That is
  // a loop 1 arrival about 11 s after the start, so the 1 s guard lets it through.
  sim->SetReadError(std::nullopt);
  Apply({0s, {}});
  EXPECT_TRUE(gpio->InputsReadable());
  EXPECT_FALSE(gpio->GetLoop2State());
  EXPECT_TRUE(gpio->GetLoop1State());
  EXPECT_EQ(Play({}), (std::vector<std::string>{"unreadable: gpio 6: read: input/output error",
                                                "loop1Fall"}));
  // The read error is logged once for the whole stretch, then once more when the inputs become
  // readable.
  EXPECT_EQ(Lines(from),
            (std::vector<std::string>{E("gpio 6: read: input/output error"),
                                      I("GPIO inputs readable again"), I("loop 1 detected")}));
}

// Three threads call setters and getters, pulse the gate and replace the loop 1 fall slot while
// the test drives 20 passes. The test checks nothing but that all of this ends.
TEST_F(GpioTest, SettingsAndFlagsMayChangeWhileSampling) {
  Make();
  Start();
  base::TaskGroup others;
  std::atomic<bool> done{false};
  for (int t = 0; t < 3; ++t) {
    others.spawn([&, t] {
      for (int i = 0; !done.load(); ++i) {
        gpio->SetLoop1CvState(i % 2 == 0);
        gpio->SetLoop2CvState(i % 3 == 0);
        gpio->SetLoop2DebouncingTime(i % 5);
        // An open duration of 0 keeps every OpenGate pulse short.
        gpio->SetRelayOpenDuration(0);
        (void)gpio->GetLoop1State();
        (void)gpio->GetLoop2State();
        // Thread 0 pulses the gate on every 50th round, and thread 1 keeps replacing a slot the
        // sampler may be calling.
        if (t == 0 && i % 50 == 0) gpio->OpenGate();
        if (t == 1) gpio->OnLoop1FallState([] {});
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 20; ++i)
    Apply({2s, {{kLoop1, i % 2 == 0}, {kLoop2, i % 3 == 0}, {kTicket, i % 4 == 0}}});
  done = true;
  // Joined before Stop, so no thread still calls gpio after it is reset.
  others.join();
  Stop();
}

}  // namespace
