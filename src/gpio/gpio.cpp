#include "gpio/gpio.h"

#include <chrono>
#include <utility>

#include "config/global.h"

namespace gpio {

logger::LoggerSync& Log() {
  // Created once and never destroyed: tasks may log until the process ends.
  static logger::LoggerSync& log = *new logger::LoggerSync("GPIO", false);
  return log;
}

namespace {

void InitLog() {
  Log().SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  // Styles append; a process that makes more than one sampler (tests, the simulator) must not
  // repeat them.
  static std::once_flag styled;
  std::call_once(styled, [] { Log().SetDefaultStyle(); });
}

GpioPin PinsOf(const config::Pinout& p) {
  GpioPin pin;
  pin.loop1Pin = p.Loop1;
  pin.loop2Pin = p.Loop2;
  pin.relay1Pin = p.Relay1;
  pin.relay2Pin = p.Relay2;
  pin.relay3Pin = p.Relay3;
  pin.relay4Pin = p.Relay4;
  pin.relay5Pin = p.Relay5;
  pin.emergencyPin = p.Emergency;
  pin.ticketPin = p.Ticket;
  pin.limitUp = p.LimitUp;
  pin.limitDown = p.LimitDown;
  return pin;
}

}  // namespace

base::Result<std::unique_ptr<GpioHandler>> NewGpioHandler(const config::Pinout& pinout,
                                                          const ChipOpener& open,
                                                          const std::string& chipName,
                                                          const base::Timings& timings,
                                                          GpioHandler::Clock now) {
  InitLog();
  auto chip = open ? open(chipName) : base::Fail("no GPIO access for " + chipName);
  if (!chip) {
    Log().Errorf("%v", chip.error());
    return std::unexpected(chip.error());
  }
  const GpioPin pin = PinsOf(pinout);
  for (const int in :
       {pin.emergencyPin, pin.ticketPin, pin.loop1Pin, pin.loop2Pin, pin.limitDown, pin.limitUp}) {
    if (base::Error err = (*chip)->ConfigureInput(in)) {
      Log().Errorf("%v", err);
      return std::unexpected(err);
    }
  }
  for (const int out :
       {pin.relay1Pin, pin.relay2Pin, pin.relay3Pin, pin.relay4Pin, pin.relay5Pin}) {
    if (base::Error err = (*chip)->ConfigureOutput(out, false)) {
      Log().Errorf("%v", err);
      return std::unexpected(err);
    }
  }
  return std::unique_ptr<GpioHandler>(
      new GpioHandler(pinout, std::move(*chip), timings, std::move(now)));
}

GpioHandler::GpioHandler(const config::Pinout& pinout, std::shared_ptr<Chip> chip,
                         const base::Timings& timings, Clock now)
    : log_(Log()),
      chip_(std::move(chip)),
      pin_(PinsOf(pinout)),
      samplePeriod_(timings.gpioSample),
      indicatorPeriod_(timings.indicatorPeriod),
      sameEdgeGuard_(timings.sameEdgeGuard),
      limitBounceGuard_(timings.limitBounceGuard),
      unreadableHelp_(timings.gpioUnreadableHelp),
      now_(now ? std::move(now) : Clock([] { return base::SteadyClock::now(); })),
      loop2DebouncingTime_(pinout.Loop2DebouncingTime),
      relayOpenDuration_(pinout.RelayOpenDuration),
      relayCloseDuration_(pinout.RelayCloseDuration) {
  // The lines were configured by NewGpioHandler.
  for (const int out :
       {pin_.relay1Pin, pin_.relay2Pin, pin_.relay3Pin, pin_.relay4Pin, pin_.relay5Pin})
    write(out, false);
  log_.Info("RPI pin begun");
}

GpioHandler::~GpioHandler() {
  Shutdown();
}

void GpioHandler::Shutdown() {
  // Run watches the group's token too, so this ends a Run that another group's task is in.
  tasks_.request_stop();
  {
    std::unique_lock lock(runMu_);
    runCv_.wait(lock, [&] { return !running_; });
  }
  tasks_.join();
}

void GpioHandler::Run(std::stop_token stop) {
  {
    std::lock_guard lock(runMu_);
    if (running_ || tasks_.stop_requested()) return;
    running_ = true;
  }
  sampleLoop(stop);
  // Last touch of this object: the destructor may go on as soon as the lock is released.
  std::lock_guard lock(runMu_);
  running_ = false;
  runCv_.notify_all();
}

void GpioHandler::sampleLoop(std::stop_token stop) {
  base::LinkedStop runStop{stop, tasks_.get_token()};
  const std::stop_token token = runStop.get_token();

  // The ticker lives as long as this Run.
  auto tickerStop = std::make_shared<std::stop_source>();
  if (slots().indicator) {
    tasks_.spawn([this, tickerStop](std::stop_token groupStop) {
      base::LinkedStop s{groupStop, tickerStop->get_token()};
      base::Ticker ticker(indicatorPeriod_);
      while (ticker.Wait(s.get_token()))
        startIndicator(snapshot());
    });
  } else {
    log_.Warn("onIndicatorHandler not implemented yet");
  }

  const TimePoint start = now_();
  stamps_ = Stamps{start, start, start, start, start, start, start, start, start};
  ticketReturned_.store(start.time_since_epoch().count());
  last_ = Inputs{};
  held_.clear();
  unreadableReported_ = false;
  inputsReadable_.store(true);

  while (base::SleepFor(token, samplePeriod_)) {
    samplePass();
    passes_.fetch_add(1);
  }

  tickerStop->request_stop();
}

void GpioHandler::samplePass() {
  const int offsets[] = {pin_.loop1Pin,  pin_.loop2Pin, pin_.emergencyPin,
                         pin_.ticketPin, pin_.limitUp,  pin_.limitDown};
  const auto levels = chip_->ReadLevels(offsets);
  if (!levels) {
    readFailed(levels.error());
    return;
  }
  if (!inputsReadable_.load()) {
    inputsReadable_.store(true);
    log_.Info("GPIO inputs readable again");
  }
  unreadableReported_ = false;

  // Active low: a low level is an occupied loop, a pressed button, a reached limit.
  Sample s;
  s.at = now_();
  Inputs& in = s.in;
  in.loop1 = !(*levels)[0];
  in.loop2 = !(*levels)[1];
  in.help = !(*levels)[2];
  in.ticket = !(*levels)[3];
  in.limitTop = !(*levels)[4];
  in.limitDown = !(*levels)[5];
  loop1_.store(in.loop1);
  loop2_.store(in.loop2);
  help_.store(in.help);
  ticket_.store(in.ticket);
  limitTop_.store(in.limitTop);
  limitDown_.store(in.limitDown);

  Edges& e = s.edges;
  e.loop1Fall = !last_.loop1 && in.loop1;
  e.loop1Rise = last_.loop1 && !in.loop1;
  e.loop2Fall = !last_.loop2 && in.loop2;
  e.loop2Rise = last_.loop2 && !in.loop2;
  e.limitDownFall = !last_.limitDown && in.limitDown;
  e.limitDownRise = last_.limitDown && !in.limitDown;
  e.limitTopFall = !last_.limitTop && in.limitTop;
  e.limitTopRise = last_.limitTop && !in.limitTop;
  e.ticket = !last_.ticket && in.ticket;
  e.emergency = !last_.help && in.help;

  // The indicator only reports the levels: it follows them also while the events are held.
  if (in != last_) startIndicator(in);
  last_ = in;

  // Every pass's edges join the queue behind those still held: a vehicle that occupies and
  // leaves a loop while a ticket is issued is handled as an arrival and a departure afterwards,
  // where comparing the levels before and after the hold would see nothing at all.
  if (e.any()) {
    if (held_.size() < kHeldSamples) {
      held_.push_back(s);
      heldOverflow_ = false;
    } else if (!heldOverflow_) {
      heldOverflow_ = true;
      log_.Error("too many GPIO events held, later ones dropped");
    }
  }
  // While a ticket is issued the events wait, and come once it has been: the entry completes
  // before its vehicle's next step (backing off, driving through) is handled. The levels above
  // stay current meanwhile, so an operator's close or the barrier's watch sees a vehicle that
  // moved under the barrier. One pass's events per pass, as they came: the handlers of a
  // vehicle's steps start apart and in order, as they would have live.
  if (ticketRunning_.load() || held_.empty()) return;
  const Sample next = held_.front();
  held_.pop_front();
  handleEvents(next, slots());
}

void GpioHandler::readFailed(const base::Error& err) {
  // A failed read is not a level: no edges, and the levels of the last good pass stay the base
  // of the next edges. The one reading that must not be trusted meanwhile is loop 2's, which
  // GetLoop2State reports as occupied while this lasts.
  const TimePoint now = now_();
  if (inputsReadable_.exchange(false)) {
    log_.Errorf("%v", err);
    readFailingSince_ = now;
  }
  if (unreadableReported_ || now - readFailingSince_ < unreadableHelp_) return;
  unreadableReported_ = true;
  // Without its inputs the gate sees no vehicle, no button and no barrier: a person has to.
  if (UnreadableHandler fn = slots().unreadable) {
    tasks_.spawn([fn = std::move(fn), err] { fn(err); });
  } else {
    log_.Warn("onInputsUnreadableHandler not implemented yet");
  }
}

void GpioHandler::handleEvents(const Sample& sample, const Slots& s) {
  using logger::Level;
  Stamps& st = stamps_;
  const Edges& e = sample.edges;
  const TimePoint at = sample.at;
  // The buttons count while loop 1 was occupied when they were pressed.
  const bool loop1 = sample.in.loop1 || loop1CV_.load();

  if (e.loop1Fall) {
    log_.Info("loop 1 detected");
    if (!startGuarded(at, s.loop1Fall, Level::kWarn, "onLoop1Fallhandler not implemented yet",
                      nullptr, nullptr, st.loop1Fall, Level::kError,
                      "too many loop 1 fall detection"))
      return;
  } else if (e.loop1Rise) {
    log_.Info("loop 1 released");
    if (!startGuarded(at, s.loop1Rise, Level::kWarn, "onLoop1Risehandler not implemented yet",
                      nullptr, nullptr, st.loop1Rise, Level::kError,
                      "too many loop 1 rise detection"))
      return;
  }

  if (e.loop2Fall) {
    log_.Info("loop 2 detected");
    if (!startGuarded(at, s.loop2Fall, Level::kWarn, "onLoop2Fallhandler not implemented yet",
                      nullptr, nullptr, st.loop2Fall, Level::kInfo,
                      "too many loop 2 fall detection"))
      return;
  } else if (e.loop2Rise) {
    // A vehicle that leaves loop 2 sooner than any real passage is a glitch. Moving the arrival
    // stamp also holds off a repeated arrival for the full guard.
    if (std::chrono::duration_cast<base::Millis>(at - st.loop2Fall).count() <
        loop2DebouncingTime_.load()) {
      log_.Error("loop 2 anomaly. too fast to release");
      st.loop2Fall = at;
      return;
    }
    log_.Info("loop 2 released");
    if (!startGuarded(at, s.loop2Rise, Level::kWarn, "onLoop2Risehandler not implemented yet",
                      nullptr, nullptr, st.loop2Rise, Level::kError,
                      "too many loop 2 rise detection"))
      return;
  }

  if (e.ticket) {
    log_.Info("ticket button detected");
    if (!s.ticket) {
      log_.Warn("onTicketButtonHandler not implemented yet");
      return;
    }
    if (!loop1) {
      log_.Error("ticket button detected, but loop 1 not detected");
      return;
    }
    // The next ticket not within the guard after the last one was issued. The ticket is issued
    // on a task of its own: the gate-in request, the printing and the completion take seconds
    // with a slow backend, and meanwhile the loop and limit levels must stay current, or a
    // barrier closed by an operator would come down on a vehicle it cannot see.
    // A press seen while the last ticket was still being issued counts as too soon.
    if (at - TimePoint(TimePoint::duration(ticketReturned_.load())) < sameEdgeGuard_) {
      log_.Error("too many ticket button detection");
      return;
    }
    ticketRunning_.store(true);
    const bool started = tasks_.spawn([this, handler = s.ticket] {
      handler();
      ticketReturned_.store(now_().time_since_epoch().count());
      ticketRunning_.store(false);
    });
    if (!started) ticketRunning_.store(false);
  }

  if (e.emergency) {
    log_.Info("emergency button detected");
    if (!s.emergency) {
      log_.Warn("onEmergencyButtonHandler not implemented yet");
      return;
    }
    if (!loop1) {
      log_.Error("emergency button detected, but loop 1 not detected");
      return;
    }
    if (at - st.emergency < sameEdgeGuard_) {
      log_.Error("too many emergency button detection");
      return;
    }
    startHandler(s.emergency);
    st.emergency = at;
  }

  if (e.limitDownFall) {
    setLight(false);
    log_.Info("limit down fall");
    log_.Info("barier closed");
    if (!startGuarded(at, s.limitDownFall, Level::kError,
                      "onLimitDownFallHandler not implemented yet", &st.limitDownRise,
                      "limit down bouncing", st.limitDownFall, Level::kError,
                      "too many limit down fall detection"))
      return;
  } else if (e.limitDownRise) {
    setLight(false);
    log_.Info("limit down rise");
    log_.Info("barier opening");
    if (!startGuarded(at, s.limitDownRise, Level::kWarn,
                      "onLimitDownRiseHandler not implemented yet", &st.limitDownFall,
                      "limit down bouncing", st.limitDownRise, Level::kError,
                      "too many limit down rise detection"))
      return;
  }

  if (e.limitTopFall) {
    setLight(true);
    log_.Info("limit top fall");
    log_.Info("barier opened");
    startGuarded(at, s.limitTopFall, Level::kWarn, "onLimitTopFallHanlder not implemented yet",
                 &st.limitTopRise, "limit top bouncing", st.limitTopFall, Level::kError,
                 "too many limit top fall detection");
  } else if (e.limitTopRise) {
    setLight(true);
    log_.Info("limit top rise");
    log_.Info("barier closing");
    startGuarded(at, s.limitTopRise, Level::kWarn, "onLimitTopRiseHanlder not implemented yet",
                 &st.limitTopFall, "limit top bouncing", st.limitTopRise, Level::kError,
                 "too many limit top rise detection");
  }
}

bool GpioHandler::startGuarded(TimePoint at, const Handler& handler, logger::Level missingLevel,
                               const char* missing, const TimePoint* opposite, const char* bouncing,
                               TimePoint& stamp, logger::Level tooManyLevel, const char* tooMany) {
  if (!handler) {
    log_.Write(missingLevel, missing);
    return false;
  }
  // The bounce guard counts whole milliseconds, the same-edge guard the exact time.
  if (opposite && std::chrono::duration_cast<base::Millis>(at - *opposite) < limitBounceGuard_) {
    log_.Error(bouncing);
    return false;
  }
  if (at - stamp < sameEdgeGuard_) {
    log_.Write(tooManyLevel, tooMany);
    return false;
  }
  startHandler(handler);
  stamp = at;
  return true;
}

void GpioHandler::startHandler(const Handler& handler) {
  tasks_.spawn([handler] { handler(); });
}

void GpioHandler::startIndicator(const Inputs& in) {
  IndicatorHandler fn = slots().indicator;
  if (!fn) {
    log_.Warn("onIndicatorHandler not implemented yet");
    return;
  }
  tasks_.spawn([fn = std::move(fn), in] {
    fn(in.loop1, in.loop2, in.help, in.ticket, in.limitTop, in.limitDown);
  });
}

GpioHandler::Inputs GpioHandler::snapshot() const {
  Inputs in;
  in.loop1 = loop1_.load();
  in.loop2 = loop2_.load();
  in.help = help_.load();
  in.ticket = ticket_.load();
  in.limitTop = limitTop_.load();
  in.limitDown = limitDown_.load();
  return in;
}

GpioHandler::Slots GpioHandler::slots() const {
  std::lock_guard lock(slotsMu_);
  return slots_;
}

}  // namespace gpio
