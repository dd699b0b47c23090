// A GPIO chip for the packaged gate in a container, where no GPIO device exists: preloaded into
// the gate (LD_PRELOAD, from the container test's drop-in), it stands in for the few libgpiod
// calls the gate makes. Every line can be requested; inputs read high (a free loop, a button not
// pressed) except the offsets listed in FAKE_GPIO_LOW ("23,24"), outputs read what was written.
// Vehicles then come through the local API's vision-detector routes.
#include <gpiod.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned kLines = 512;

struct FakeLine {
  bool requested = false;
  bool output = false;
  int value = 1;
};

FakeLine lines[kLines];
char chipTag;

bool ReadsLow(unsigned offset) {
  const char* low = std::getenv("FAKE_GPIO_LOW");
  if (low == nullptr) return false;
  const std::string wanted = "," + std::string(low) + ",";
  return wanted.find("," + std::to_string(offset) + ",") != std::string::npos;
}

FakeLine* Line(gpiod_line* line) {
  return reinterpret_cast<FakeLine*>(line);
}

}  // namespace

extern "C" {

gpiod_chip* gpiod_chip_open_lookup(const char*) {
  return reinterpret_cast<gpiod_chip*>(&chipTag);
}

void gpiod_chip_close(gpiod_chip*) {}

gpiod_line* gpiod_chip_get_line(gpiod_chip*, unsigned int offset) {
  if (offset >= kLines) {
    errno = EINVAL;
    return nullptr;
  }
  return reinterpret_cast<gpiod_line*>(&lines[offset]);
}

bool gpiod_line_is_requested(gpiod_line* line) {
  return Line(line)->requested;
}

int gpiod_line_request_input_flags(gpiod_line* line, const char*, int) {
  FakeLine* l = Line(line);
  l->requested = true;
  l->output = false;
  l->value = ReadsLow(static_cast<unsigned>(l - lines)) ? 0 : 1;
  return 0;
}

int gpiod_line_request_output(gpiod_line* line, const char*, int value) {
  Line(line)->requested = true;
  Line(line)->output = true;
  Line(line)->value = value;
  return 0;
}

int gpiod_line_set_config(gpiod_line* line, int direction, int, int value) {
  FakeLine* l = Line(line);
  l->output = direction == GPIOD_LINE_REQUEST_DIRECTION_OUTPUT;
  l->value = l->output ? value : (ReadsLow(static_cast<unsigned>(l - lines)) ? 0 : 1);
  return 0;
}

int gpiod_line_get_value(gpiod_line* line) {
  return Line(line)->value;
}

int gpiod_line_set_value(gpiod_line* line, int value) {
  Line(line)->value = value;
  return 0;
}

}  // extern "C"
