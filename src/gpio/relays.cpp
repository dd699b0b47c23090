// Relay outputs, raw limit reads and the handler slots.
#include <chrono>
#include <utility>

#include "gpio/gpio.h"

namespace gpio {

// Drives relay 1 for the open-pulse length read when the pulse task starts, so a setting stored
// just before this call already counts.
void GpioHandler::OpenGate() {
  pulse("Open gate.", pin_.relay1Pin, relayOpenDuration_);
}

void GpioHandler::CloseGate() {
  pulse("Close gate.", pin_.relay2Pin, relayCloseDuration_);
}

// Each pulse runs on its own task of the sampler's group, so OpenGate and CloseGate return at
// once. `line` is kept as a pointer, which both callers satisfy with string literals. `durationMs`
// refers to a member atomic, and the destructor joins every pulse task before the members go away.
void GpioHandler::pulse(const char* line, int pin, const std::atomic<int>& durationMs) {
  tasks_.spawn([this, line, pin, &durationMs](std::stop_token stop) {
    log_.Info(line);
    write(pin, true);
    base::SleepFor(stop, std::chrono::milliseconds(durationMs.load()));
    // Also when shutdown cuts the pulse short: a barrier relay must not stay energised.
    write(pin, false);
  });
}

// The light log line names the requested colour even when the write fails.
void GpioHandler::setLight(bool green) {
  write(pin_.relay4Pin, green);
  log_.Info(green ? "LED GREEN" : "LED RED");
}

// Failures are only logged, so a pulse goes on to sleep and write low even when its high write
// failed.
void GpioHandler::write(int pin, bool level) {
  if (base::Error err = chip_->Write(pin, level)) log_.Errorf("%v", err);
}

bool GpioHandler::readLimit(int pin) {
  const auto level = chip_->Read(pin);
  return level ? *level : true;
}

bool GpioHandler::GetLimitUpState() {
  return readLimit(pin_.limitUp);
}

bool GpioHandler::GetLimitDownState() {
  return readLimit(pin_.limitDown);
}

// Each setter swaps one slot under slotsMu_. Passing an empty function clears the slot again.
#define GPIO_SLOT_SETTER(Name, field, Type) \
  void GpioHandler::Name(Type fn) {         \
    std::lock_guard lock(slotsMu_);         \
    slots_.field = std::move(fn);           \
  }

GPIO_SLOT_SETTER(OnEmergencyButtonState, emergency, Handler)
GPIO_SLOT_SETTER(OnTicketButtonState, ticket, Handler)
GPIO_SLOT_SETTER(OnLoop1FallState, loop1Fall, Handler)
GPIO_SLOT_SETTER(OnLoop1RiseState, loop1Rise, Handler)
GPIO_SLOT_SETTER(OnLoop2FallState, loop2Fall, Handler)
GPIO_SLOT_SETTER(OnLoop2RiseState, loop2Rise, Handler)
GPIO_SLOT_SETTER(OnLimitDownFallState, limitDownFall, Handler)
GPIO_SLOT_SETTER(OnLimitDownRiseState, limitDownRise, Handler)
GPIO_SLOT_SETTER(OnLimitTopFallState, limitTopFall, Handler)
GPIO_SLOT_SETTER(OnLimitTopRiseState, limitTopRise, Handler)
GPIO_SLOT_SETTER(OnIndiactorState, indicator, IndicatorHandler)
GPIO_SLOT_SETTER(OnInputsUnreadableState, unreadable, UnreadableHandler)

#undef GPIO_SLOT_SETTER

}  // namespace gpio
