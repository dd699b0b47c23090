// Intercom audio settings, filled at start-up from the gate record.
#pragma once

#include <chrono>

namespace intercom {

struct IntercomConfig {
  int SampleRate = 48000;
  int FrameSize = 480;
  int Channels = 1;
  std::chrono::milliseconds OpusWriteDuration{10};
  float InputGain = 20.0f;
  float OutputGain = 1.0f;
};

}  // namespace intercom
