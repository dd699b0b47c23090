// The intercom's sound card: blocking 16-bit PCM streams over PortAudio.
//
// A stream is opened once and used by one task: the microphone task reads it, the speaker task
// writes it. Reads and writes block for one buffer, which is what paces the intercom's audio
// loops on the board.
//
// Thread-safety: Initialize and Open may be called from any task (PortAudio's global set-up is
// serialised here). A Stream is used by one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "logger/sync.h"

namespace microphone {

// One buffer captured. The samples belong to the stream and stay valid only until its next Read:
// the caller copies them.
struct Captured {
  std::span<const std::int16_t> samples;
  // The sound card lost input before this buffer because it was read late (an overrun). The
  // samples themselves are good: a reader uses them and goes on.
  bool overflowed = false;
};

// One buffer handed to the sound card.
struct Played {
  // The sound card ran dry before this buffer came and played silence meanwhile (an underrun).
  // The buffer itself is queued to play: a writer goes on.
  bool underflowed = false;
};

// A PCM stream of signed 16-bit samples. An overrun or underrun is no failure: the sound card
// goes on, and so must its reader or writer (a reader that paused after one would overrun again).
class Stream {
 public:
  virtual ~Stream() = default;
  // Blocks until one buffer has been captured.
  virtual base::Result<Captured> Read() = 0;
  // Blocks until one buffer holding the front of `frame` has been handed to the sound card.
  virtual base::Result<Played> Write(std::span<const std::int16_t> frame) = 0;
  virtual base::Error Close() = 0;
  virtual base::Error Stop() = 0;
  virtual base::Error Abort() = 0;
};

// Opens a stream: input and output channel counts, samples per buffer, sample rate (Open).
using StreamOpener = std::function<base::Result<std::unique_ptr<Stream>>(
    int inputChannels, int outputChannels, int frames, int sampleRate)>;

// The package's logger, "MICROPHONE".
logger::LoggerSync& Log();

// Turns on the logger's file output, initialises PortAudio with standard error silenced (its
// device probing is noisy) and logs "Microphone Initialized". Errors: "portaudio init error: %v".
base::Error Initialize();

// Opens and starts the default PortAudio stream with blocking I/O and a buffer of `frames`
// samples; logs "Audio stream opened: %d in, %d out, %.0f Hz, %d frames".
base::Result<std::unique_ptr<Stream>> Open(int inputChannels, int outputChannels, int frames,
                                           int sampleRate);

// Points standard error at the null device and returns the operation that puts it back. An
// empty operation when the null device could not be opened (standard error stays as it was).
std::function<void()> SilenceStderr();

}  // namespace microphone
