/*
 * Runs the engine's three tasks and the helpers the call path uses. The I/O task spawns the
 * microphone and speaker loops, waits for the group's stop and then for both loops, and only then
 * closes the streams. The mic loop copies reads into pooled frames and queues them only during a
 * call. The speaker loop plays queued frames or silence and stamps loud frames, which
 * computeInputGain uses to duck the mic. Overrun, underrun and write-failure warnings are
 * rate-limited by compare-and-swap on time stamps, so no lock is needed.
 */
#include "intercom/audio_engine.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>

#include "base/clock.h"

namespace intercom {

// Only differences of these values are used, so the epoch does not matter.
std::int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Example with a 1 s interval: the first call sees kNever, wins the swap and returns 1. Eight more
// within the second return 0. The next one, 1.2 s later, returns 9.
int XrunCounter::Count(std::int64_t now, std::chrono::nanoseconds interval) {
  unreported_.fetch_add(1);
  std::int64_t last = lastWarning_.load();
  // A lost swap means another task has just warned; this one's count stays in unreported_ for the
  // next warning.
  if (now - last < interval.count() || !lastWarning_.compare_exchange_strong(last, now)) return 0;
  return unreported_.exchange(0);
}

float computeInputGain(float currentGain, float targetGain, std::int64_t lastSpeakerTime,
                       std::chrono::milliseconds duckDuration, float fadeStep, std::int64_t now) {
  // Example: target 1.0, fadeStep 0.25. After the duck window the gain climbs 0 → 0.25 → 0.5 →
  // 0.75 → 1.0, with min capping it at the target.
  if (now - lastSpeakerTime < std::chrono::nanoseconds(duckDuration).count()) return 0;
  if (currentGain < targetGain) return std::min(currentGain + fadeStep, targetGain);
  if (currentGain > targetGain) return targetGain;
  return currentGain;
}

void applyGain(std::span<std::int16_t> samples, float gain) {
  for (auto& s : samples) {
    // Clamping first keeps the value within int16's range, so the conversion is defined. Sample
    // 30000 at gain 2 becomes 32767, and -3 at gain 0.5 becomes -1.
    const float v = std::clamp(static_cast<float>(s) * gain, -32768.0f, 32767.0f);
    s = static_cast<std::int16_t>(v);  // the conversion truncates toward zero
  }
}

AudioEngine::AudioEngine(const IntercomConfig& cfg, std::unique_ptr<microphone::Stream> mic,
                         std::unique_ptr<microphone::Stream> speaker, FramePool& pool,
                         logger::LoggerSync& log, const base::Timings& timings)
    : currentInputGain(cfg.InputGain),
      cfg_(cfg),
      micStream_(std::move(mic)),
      speakerStream_(std::move(speaker)),
      pool_(pool),
      log_(log),
      timings_(timings) {}

bool AudioEngine::Run(base::TaskGroup& tasks) {
  // Each task holds `self`, so the engine outlives every loop.
  auto self = shared_from_this();
  // The I/O task starts the other two on the same group, so it needs the group; the group
  // outlives all three.
  if (tasks.spawn([self, &tasks](std::stop_token stop) {
        self->log_.Info("Audio Engine IO Loop Started");
        // Both loops use their streams until they end; the streams close after that.
        std::latch loopsDone(2);
        for (auto loop : {&AudioEngine::micLoop, &AudioEngine::speakerLoop}) {
          // The latch is counted down even when the group refuses a loop, so the wait below cannot
          // hang.
          if (!tasks.spawn([self, loop, &loopsDone](std::stop_token s) {
                (self.get()->*loop)(s);
                loopsDone.count_down();
              }))
            loopsDone.count_down();
        }
        // Sleeps in hour-long steps until the group's stop ends the wait.
        while (base::SleepFor(stop, std::chrono::hours(1))) {
        }
        // Both loops block in their streams' Read and Write, so the streams close only after both
        // loops return.
        loopsDone.wait();
        self->closeStreams();
        self->log_.Info("Audio Engine IO Loop Stopped");
      }))
    return true;
  // No task will run to close the streams, so they close here.
  closeStreams();
  return false;
}

void AudioEngine::closeStreams() {
  if (micStream_) (void)micStream_->Close();
  if (speakerStream_) (void)speakerStream_->Close();
}

void AudioEngine::DrainQueues() {
  while (auto f = micBroadcast.try_pop())
    pool_.Put(std::move(*f));
  while (auto f = speakerFeed.try_pop())
    pool_.Put(std::move(*f));
}

void AudioEngine::micLoop(std::stop_token stop) {
  log_.Info("Audio Engine Mic Loop Started");
  while (!stop.stop_requested()) {
    if (const base::Error err = handleMicInput()) {
      log_.Errorf("Mic input error: %v", err);
      base::SleepFor(stop, timings_.micErrorPause);
    }
  }
  log_.Info("Audio Engine Mic Loop Stopped");
}

base::Error AudioEngine::handleMicInput(std::int64_t now) {
  auto read = micStream_->Read();
  if (!read) return read.error();
  if (read->overflowed) {
    if (const int n = overruns_.Count(now, timings_.xrunLogInterval))
      log_.Warnf("Mic input overflowed (%d since the last warning), going on", n);
  }
  if (!isCallActive.load()) return {};
  const std::span<const std::int16_t> samples = read->samples;
  Frame f = pool_.Get();
  // A read shorter than the frame leaves the tail with the reused buffer's old samples.
  std::copy_n(samples.begin(), std::min(samples.size(), f.size()), f.begin());
  // When the queue is full, the new frame goes back to the pool and is lost to the call.
  if (!micBroadcast.try_push(std::move(f))) pool_.Put(std::move(f));
  return {};
}

void AudioEngine::speakerLoop(std::stop_token stop) {
  log_.Info("Audio Engine Speaker Loop Started");
  // Sized once, so a later SetFrameSize does not change the silence length.
  const Frame silence(static_cast<std::size_t>(pool_.frameSize()), 0);
  while (!stop.stop_requested()) {
    std::optional<Frame> fed;
    // Without a call the feed is not popped; what is left in it waits for DrainQueues.
    if (isCallActive.load()) fed = speakerFeed.try_pop();
    const base::Error err = writeSpeakerData(fed ? std::span<const std::int16_t>(*fed)
                                                 : std::span<const std::int16_t>(silence));
    if (fed) pool_.Put(std::move(*fed));
    if (err) base::SleepFor(stop, timings_.speakerErrorPause);
  }
  log_.Info("Audio Engine Speaker Loop Stopped");
}

base::Error AudioEngine::writeSpeakerData(std::span<const std::int16_t> frame, std::int64_t now) {
  int peak = 0;
  for (const std::int16_t s : frame)
    peak = std::max(peak, std::abs(static_cast<int>(s)));
  // std::abs on int avoids overflow at -32768. A peak of 1200 counts as loud; exactly 1000 does
  // not.
  if (peak > kLoudPeak) lastSpeakerActiveTime.store(now);

  auto played = speakerStream_->Write(frame);
  if (!played) {
    const base::Error& err = played.error();
    // Every failure re-enters warm-up and restarts the recovery clock.
    inWarmup.store(true);
    lastErrorTime.store(now);
    // One warning per interval, however many writers fail at once.
    std::int64_t last = lastWarmupLog.load();
    if (now - last > std::chrono::nanoseconds(timings_.warmupLogInterval).count() &&
        lastWarmupLog.compare_exchange_strong(last, now)) {
      log_.Warnf("Audio Engine Warmup: %v", err);
    }
    return err;
  }
  if (played->underflowed) {
    if (const int n = underruns_.Count(now, timings_.xrunLogInterval))
      log_.Warnf("Speaker output underflowed (%d since the last warning), going on", n);
  }
  // Leaving warm-up needs a successful write more than warmupRecovery after the last failure. The
  // swap lets only one writer log this, and resetting lastWarmupLog makes the next failure warn at
  // once.
  if (inWarmup.load() &&
      now - lastErrorTime.load() > std::chrono::nanoseconds(timings_.warmupRecovery).count()) {
    bool expected = true;
    if (inWarmup.compare_exchange_strong(expected, false)) {
      log_.Info("Audio Engine Warmup Complete");
      lastWarmupLog.store(kNever);
    }
  }
  return {};
}

}  // namespace intercom
