// The intercom's persistent audio engine: one microphone stream and one speaker stream, opened
// once and kept running, exchanging fixed-size frames with whichever call is active through two
// bounded queues. Between calls the microphone is read and dropped and the speaker plays
// silence. The speaker side also records when it last played something loud, which the call's
// send task uses to mute (duck) the microphone against echo.
//
// Tasks: the I/O task, the microphone task and the speaker task, all on the owner's task group;
// they end when the group stops, and the I/O task then closes both streams. Each stream is used
// by its own task only. Calls meet the engine through the queues and the atomics below; no lock
// is held on the audio path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stop_token>

#include "base/channel.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "intercom/frame_pool.h"
#include "intercom/intercom_config.h"
#include "logger/sync.h"
#include "microphone/microphone.h"

namespace intercom {

// Now on the monotonic clock, in nanoseconds: the engine's time stamps. Only durations are taken
// from them, and a wall clock set back (by NTP, or by hand) must not stretch one: a microphone
// ducked until the wall clock passed its old time again would stay mute for as long.
std::int64_t MonotonicNanos();

// The time stamp of what never happened: any duration since it is longer than any limit.
inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min() / 2;

// The microphone gain for the next outgoing frame: 0 within `duckDuration` of the last loud
// speaker frame, otherwise `currentGain` moved toward `targetGain` (up by `fadeStep` per frame,
// down at once).
float computeInputGain(float currentGain, float targetGain, std::int64_t lastSpeakerTime,
                       std::chrono::milliseconds duckDuration, float fadeStep,
                       std::int64_t now = MonotonicNanos());

// Multiplies every sample by `gain` in 32-bit floating point, clamps to the 16-bit range and
// truncates toward zero.
void applyGain(std::span<std::int16_t> samples, float gain);

// Counts a stream's overruns (or underruns) and says when to warn of them: at the first, then at
// most once per interval, with how many there were since the last warning. A sound card that
// overruns nine times a second must not fill the log. Any task may call it.
class XrunCounter {
 public:
  // Counts one at `now`; the number to report when a warning is due, else 0.
  int Count(std::int64_t now, std::chrono::nanoseconds interval);

 private:
  std::atomic<int> unreported_{0};
  std::atomic<std::int64_t> lastWarning_{kNever};
};

class AudioEngine : public std::enable_shared_from_this<AudioEngine> {
 public:
  // A speaker frame whose largest sample (absolute) is above this counts as loud.
  static constexpr int kLoudPeak = 1000;

  // An engine on two open streams; nothing runs until Run.
  AudioEngine(const IntercomConfig& cfg, std::unique_ptr<microphone::Stream> mic,
              std::unique_ptr<microphone::Stream> speaker, FramePool& pool, logger::LoggerSync& log,
              const base::Timings& timings);
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Starts the I/O task on `tasks`; the engine lives until that task has ended. False when the
  // group is already stopping (the streams are closed at once then).
  bool Run(base::TaskGroup& tasks);

  void SetCallActive(bool active) { isCallActive.store(active); }
  // Takes every frame out of both queues without waiting and returns it to the pool.
  void DrainQueues();

  // One microphone frame: read (blocking), then offered to the active call or dropped. An
  // overrun is warned of and its frame used like any other.
  base::Error handleMicInput(std::int64_t now = MonotonicNanos());
  // Plays one frame at `now` (MonotonicNanos) and keeps the loudness and warm-up state. An
  // underrun is warned of; the frame was played.
  base::Error writeSpeakerData(std::span<const std::int16_t> frame,
                               std::int64_t now = MonotonicNanos());

  // Captured frames for the active call, and frames to play.
  base::Channel<Frame> micBroadcast{5};
  base::Channel<Frame> speakerFeed{10};
  std::atomic<bool> isCallActive{false};
  // Time stamps of MonotonicNanos.
  std::atomic<std::int64_t> lastWarmupLog{kNever};  // the last warm-up warning
  std::atomic<std::int64_t> lastErrorTime{kNever};  // the last failed speaker write
  std::atomic<bool> inWarmup{false};
  std::atomic<std::int64_t> lastSpeakerActiveTime{kNever};  // the last loud speaker frame
  std::atomic<float> currentInputGain;

 private:
  void ioLoop(std::stop_token stop);
  void micLoop(std::stop_token stop);
  void speakerLoop(std::stop_token stop);
  void closeStreams();

  const IntercomConfig cfg_;
  std::unique_ptr<microphone::Stream> micStream_;
  std::unique_ptr<microphone::Stream> speakerStream_;
  FramePool& pool_;
  logger::LoggerSync& log_;
  const base::Timings timings_;
  XrunCounter overruns_, underruns_;
};

}  // namespace intercom
