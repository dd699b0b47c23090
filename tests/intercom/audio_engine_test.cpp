// The intercom's audio engine and the stages of a call's audio, without a network: gains,
// ducking, the loudness mark, the warm-up log rules, the queues between calls and during a
// call, opening failures, and remote audio cut into frames and buffered.
#include "intercom/audio_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "config/flag.h"
#include "intercom/intercom.h"
#include "microphone/paced_stream.h"
#include "support/counting.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace {
using testing_support::CountIn;
using testing_support::Eventually;

using namespace std::chrono_literals;
using intercom::Frame;
using testing_support::ConsoleCapture;
using testing_support::Eventually;

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(AudioEngineGain, ComputeInputGain) {
  const std::int64_t now = 1000 * kSecond;
  struct Row {
    const char* name;
    float current, target;
    std::int64_t sinceLoud;  // ns between the last loud speaker frame and now
    float want;
  } rows[] = {
      {"fades up to the target", 19.9f, 20, kSecond, 20},
      {"fades by one step", 10, 20, kSecond, 10.2f},
      {"drops to a lower target at once", 25, 20, kSecond, 20},
      {"stays at the target", 20, 20, kSecond, 20},
      {"ducked 100 ms after a loud frame", 20, 20, 100'000'000, 0},
      {"ducked just inside 250 ms", 25, 20, 249'999'999, 0},
      {"back 250 ms after a loud frame", 0, 20, 250'000'000, 0.2f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FLOAT_EQ(
        intercom::computeInputGain(r.current, r.target, now - r.sinceLoud, 250ms, 0.2f, now),
        r.want);
  }

  // From muted back to full gain in 100 frames of 0.2.
  float gain = 0;
  for (int frame = 1; frame <= 100; ++frame) {
    gain = intercom::computeInputGain(gain, 20, 0, 250ms, 0.2f, now);
    if (frame == 99) {
      EXPECT_LT(gain, 20);
    }
  }
  EXPECT_EQ(gain, 20);
}

TEST(AudioEngineGain, ApplyGainClampsAndTruncates) {
  struct Row {
    std::int16_t in;
    float gain;
    std::int16_t want;
  } rows[] = {{2000, 20, 32767}, {-2000, 20, -32768}, {3, 0.5f, 1}, {-3, 0.5f, -1},
              {1000, 1, 1000},   {-32768, 1, -32768}, {1234, 0, 0}, {7, 2.9f, 20}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.in) + " x " + std::to_string(r.gain));
    std::vector<std::int16_t> s{r.in};
    intercom::applyGain(s, r.gain);
    EXPECT_EQ(s[0], r.want);
  }
}

// An engine on in-memory streams whose speaker fails while `failing` is set.
struct EngineRig {
  EngineRig() {
    timings.warmupLogInterval = 10s;
    timings.warmupRecovery = 1s;
    auto speaker = std::make_unique<microphone::MemoryStream>(
        480, nullptr, [this](std::span<const std::int16_t> s) -> base::Error {
          std::lock_guard lock(mu);
          played.emplace_back(s.begin(), s.end());
          return failing.load() ? base::Error("Output underflowed") : base::Error();
        });
    engine = std::make_shared<intercom::AudioEngine>(
        cfg, std::make_unique<microphone::MemoryStream>(480, nullptr, nullptr), std::move(speaker),
        pool, log, timings);
  }

  ConsoleCapture console;
  logger::LoggerSync log{"CONTROL", true};
  intercom::IntercomConfig cfg;
  base::Timings timings;
  intercom::FramePool pool;
  std::atomic<bool> failing{false};
  std::mutex mu;
  std::vector<std::vector<std::int16_t>> played;
  std::shared_ptr<intercom::AudioEngine> engine;
};

TEST(AudioEngineSpeaker, OnlyAPeakAbove1000MarksTheSpeakerActive) {
  EngineRig rig;
  struct Row {
    std::int16_t peak;
    bool marks;
  } rows[] = {{1000, false}, {-1000, false}, {1001, true}, {-1001, true}, {0, false}};
  std::int64_t now = 10 * kSecond;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.peak);
    rig.engine->lastSpeakerActiveTime = 0;
    std::vector<std::int16_t> frame(480, 3);
    frame[200] = r.peak;
    ASSERT_FALSE(rig.engine->writeSpeakerData(frame, ++now));
    EXPECT_EQ(rig.engine->lastSpeakerActiveTime.load(), r.marks ? now : 0);
  }
}

TEST(AudioEngineSpeaker, WarmupWarnsOncePerIntervalAndCompletesOnce) {
  EngineRig rig;
  const std::vector<std::int16_t> silence(480, 0);
  const std::int64_t t0 = 100 * kSecond;
  const auto write = [&](std::int64_t at, bool fail) {
    rig.failing = fail;
    return static_cast<bool>(rig.engine->writeSpeakerData(silence, t0 + at));
  };
  EXPECT_TRUE(write(0, true));
  EXPECT_TRUE(write(kSecond, true));
  EXPECT_TRUE(write(9 * kSecond, true));
  EXPECT_TRUE(write(10 * kSecond, true)) << "exactly 10 s after the warning: not more than 10 s";
  EXPECT_EQ(CountIn(rig.console.Text(), "Audio Engine Warmup: Output underflowed"), 1);
  EXPECT_TRUE(write(10 * kSecond + 1, true));
  EXPECT_EQ(CountIn(rig.console.Text(), "Audio Engine Warmup: Output underflowed"), 2);
  EXPECT_TRUE(rig.engine->inWarmup.load());

  EXPECT_FALSE(write(11 * kSecond + 1, false)) << "working again, 1 s after the last error";
  EXPECT_EQ(CountIn(rig.console.Text(), "Audio Engine Warmup Complete"), 0);
  EXPECT_FALSE(write(11 * kSecond + 2, false));
  EXPECT_EQ(CountIn(rig.console.Text(), "Audio Engine Warmup Complete"), 1);
  EXPECT_FALSE(rig.engine->inWarmup.load());
  EXPECT_EQ(rig.engine->lastWarmupLog.load(), intercom::kNever);
  EXPECT_FALSE(write(15 * kSecond, false));
  EXPECT_EQ(CountIn(rig.console.Text(), "Audio Engine Warmup Complete"), 1);

  // Writers failing at the same moment log one warning between them.
  rig.failing = true;
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&] { (void)rig.engine->writeSpeakerData(silence, t0 + 30 * kSecond); });
  for (auto& w : writers)
    w.join();
  EXPECT_EQ(CountIn(rig.console.Text(), "Audio Engine Warmup: Output underflowed"), 3);
  EXPECT_EQ(CountIn(rig.console.Text(), "WARN"), 3) << rig.console.Text();
}

TEST(AudioEngineClock, TimeStampsAndDuckingFollowTheMonotonicClock) {
  // The wall clock may be set back at any time (NTP at boot, an operator): a mark taken on it
  // would mute the microphone until the wall clock passed the old time again.
  EngineRig rig;
  const auto steadyNanos = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = steadyNanos();
  ASSERT_FALSE(rig.engine->writeSpeakerData(std::vector<std::int16_t>(480, 5000)));
  const std::int64_t after = steadyNanos();
  EXPECT_GE(rig.engine->lastSpeakerActiveTime.load(), before);
  EXPECT_LE(rig.engine->lastSpeakerActiveTime.load(), after);

  EXPECT_EQ(intercom::computeInputGain(20, 20, steadyNanos() - 100'000'000, 250ms, 0.2f), 0)
      << "ducked 100 ms after a loud frame";
  EXPECT_EQ(intercom::computeInputGain(20, 20, steadyNanos() - 400'000'000, 250ms, 0.2f), 20)
      << "back 400 ms after it";
  EXPECT_EQ(intercom::computeInputGain(20, 20, intercom::kNever, 250ms, 0.2f), 20)
      << "a speaker that never played loud, however soon after boot";
}

// A sound card the test drives one buffer at a time: each Read or Write waits for the test to
// allow it. Every tenth reports an overrun (capture) or an underrun (playback), with its data
// read or played all the same. A capture buffer holds the number of its read.
class LockstepStream : public microphone::Stream {
 public:
  base::Result<microphone::Captured> Read() override {
    const int n = next();
    if (n == 0) return base::Fail("test over");
    std::fill(buffer_.begin(), buffer_.end(), static_cast<std::int16_t>(n));
    return microphone::Captured{buffer_, n % 10 == 0};
  }
  base::Result<microphone::Played> Write(std::span<const std::int16_t> frame) override {
    const int n = next();
    if (n == 0) return base::Fail("test over");
    {
      std::lock_guard lock(mu_);
      played_.push_back(frame.empty() ? 0 : frame[0]);
    }
    cv_.notify_all();
    return microphone::Played{n % 10 == 0};
  }
  base::Error Close() override { return {}; }
  base::Error Stop() override { return {}; }
  base::Error Abort() override { return {}; }

  // Lets one more read or write through.
  void Allow() {
    {
      std::lock_guard lock(mu_);
      ++allowed_;
    }
    cv_.notify_all();
  }
  // Waits until `count` buffers were played; the first sample of each.
  std::vector<std::int16_t> WaitPlayed(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return played_.size() >= count; });
    return played_;
  }
  // Every read and write from now on fails at once.
  void End() {
    {
      std::lock_guard lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
  }

 private:
  // The number of the next read or write once allowed; 0 when the test is over.
  int next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return over_ || allowed_ > done_; });
    return over_ ? 0 : ++done_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int allowed_ = 0, done_ = 0;        // guarded by mu_
  bool over_ = false;                 // guarded by mu_
  std::vector<std::int16_t> played_;  // guarded by mu_
  std::vector<std::int16_t> buffer_ = std::vector<std::int16_t>(480);
};

TEST(AudioEngineXruns, OverrunsAndUnderrunsAreWarnedOfAndTheAudioGoesOn) {
  // A sound card with a short buffer overruns (underruns) whenever its reader (writer) comes a
  // little late. Pausing after one, as after a failure, makes the next one certain: the audio
  // would stop for good. So a pause here lasts as long as the test.
  struct Row {
    const char* name;
    bool capture;
    const char* warning;
  } rows[] = {
      {"microphone overruns", true, "Mic input overflowed (1 since the last warning), going on"},
      {"speaker underruns", false,
       "Speaker output underflowed (1 since the last warning), going on"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ConsoleCapture console;
    logger::LoggerSync log{"CONTROL", true};
    intercom::IntercomConfig cfg;
    base::Timings timings;
    timings.micErrorPause = timings.speakerErrorPause = 1h;
    intercom::FramePool pool;
    std::unique_ptr<microphone::Stream> lockstep = std::make_unique<LockstepStream>();
    auto& card = static_cast<LockstepStream&>(*lockstep);
    // The other stream is paced as a sound card would be.
    std::unique_ptr<microphone::Stream> other = std::make_unique<microphone::PacedStream>(
        std::make_unique<microphone::MemoryStream>(480, nullptr, nullptr), 480, 48000);
    auto engine = std::make_shared<intercom::AudioEngine>(
        cfg, r.capture ? std::move(lockstep) : std::move(other),
        r.capture ? std::move(other) : std::move(lockstep), pool, log, timings);
    engine->SetCallActive(true);
    base::TaskGroup tasks;
    ASSERT_TRUE(engine->Run(tasks));

    constexpr int kFrames = 35;
    int fed = 0;
    for (int n = 1; n <= kFrames; ++n) {
      SCOPED_TRACE(n);
      if (r.capture) {
        card.Allow();
        auto frame = engine->micBroadcast.pop(std::stop_token{}, base::SteadyClock::now() + 10s);
        ASSERT_TRUE(frame) << "the microphone stopped";
        EXPECT_EQ((*frame)[0], n) << "every frame reaches the call, overrun or not";
      } else {
        // The queue kept full: the speaker always finds the next frame.
        while (fed < kFrames &&
               engine->speakerFeed.try_push(Frame(480, static_cast<std::int16_t>(fed + 1))))
          ++fed;
        card.Allow();
        ASSERT_EQ(card.WaitPlayed(static_cast<std::size_t>(n)).size(), static_cast<std::size_t>(n))
            << "the speaker stopped";
      }
    }
    if (!r.capture) {
      std::vector<std::int16_t> want(kFrames);
      std::iota(want.begin(), want.end(), 1);
      EXPECT_EQ(card.WaitPlayed(kFrames), want) << "every frame played, underrun or not";
    }
    const std::string text = console.Text();
    const bool warmup = engine->inWarmup.load();
    card.End();
    tasks.join();
    EXPECT_EQ(CountIn(text, "WARN"), 1) << "one warning per interval: " << text;
    EXPECT_EQ(CountIn(text, r.warning), 1) << text;
    EXPECT_EQ(CountIn(text, "Warmup"), 0) << "an underrun is no warm-up";
    EXPECT_FALSE(warmup);
  }
}

// A running engine on paced in-memory streams: the microphone captures a counter, the speaker
// records what it plays.
struct RunningEngine {
  explicit RunningEngine(intercom::IntercomConfig c = {}) : cfg(c) {
    flag.SetIntercomState(true);
    open = microphone::PacedMemory(
        [this](std::span<std::int16_t> s) {
          const int n = ++captured;
          std::fill(s.begin(), s.end(), static_cast<std::int16_t>(n));
        },
        [this](std::span<const std::int16_t> s) {
          std::lock_guard lock(mu);
          played.emplace_back(s.begin(), s.end());
          return base::Error();
        });
  }
  ~RunningEngine() { tasks.join(); }
  intercom::IntercomDeps Deps() {
    return intercom::IntercomDeps{flag,
                                  cfg,
                                  tasks,
                                  log,
                                  timings,
                                  [this](int in, int out, int frames, int rate) {
                                    opened.push_back({in, out, frames, rate});
                                    return open(in, out, frames, rate);
                                  },
                                  nullptr};
  }
  std::size_t PlayedCount() {
    std::lock_guard lock(mu);
    return played.size();
  }
  bool PlayedOnlySilence() {
    std::lock_guard lock(mu);
    for (const auto& f : played)
      for (auto s : f)
        if (s != 0) return false;
    return true;
  }

  ConsoleCapture console;
  logger::LoggerSync log{"CONTROL", true};
  config::Flag flag;
  intercom::IntercomConfig cfg;
  base::Timings timings;
  std::atomic<int> captured{0};
  std::mutex mu;
  std::vector<std::vector<std::int16_t>> played;
  microphone::StreamOpener open;
  std::vector<std::vector<int>> opened;
  base::TaskGroup tasks;  // last: its tasks end before anything they use goes
};

TEST(AudioEngineLoops, BetweenCallsTheMicIsDroppedAndTheSpeakerPlaysSilence) {
  RunningEngine rig;
  intercom::Intercom intercom(rig.Deps());
  ASSERT_FALSE(intercom.StartAudioEngine());
  ASSERT_FALSE(intercom.StartAudioEngine()) << "a second start finds the engine";
  EXPECT_EQ(rig.opened, (std::vector<std::vector<int>>{{1, 0, 480, 48000}, {0, 1, 480, 48000}}));
  auto engine = intercom.engine();
  ASSERT_NE(engine, nullptr);

  ASSERT_TRUE(Eventually([&] { return rig.captured > 10 && rig.PlayedCount() > 10; }));
  EXPECT_EQ(engine->micBroadcast.size(), 0u);
  EXPECT_TRUE(rig.PlayedOnlySilence());

  // A call: captured frames reach the call's queue (at most 5 wait there), fed frames are played.
  engine->SetCallActive(true);
  ASSERT_TRUE(Eventually([&] { return engine->micBroadcast.size() == 5; }));
  auto got = engine->micBroadcast.pop(std::stop_token{});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 480u);
  EXPECT_GT((*got)[0], 10) << "a copy of a captured frame";
  Frame loud(480, 1500);
  ASSERT_TRUE(engine->speakerFeed.try_push(std::move(loud)));
  ASSERT_TRUE(Eventually([&] { return !rig.PlayedOnlySilence(); }));
  EXPECT_GT(engine->lastSpeakerActiveTime.load(), 0);

  engine->SetCallActive(false);
  engine->DrainQueues();
  EXPECT_EQ(engine->micBroadcast.size(), 0u);

  rig.tasks.join();
  const std::string log = rig.console.Text();
  for (const char* line : {"Starting Persistent Audio Engine (Separate Streams)...",
                           "Audio Engine IO Loop Started", "Audio Engine Mic Loop Started",
                           "Audio Engine Speaker Loop Started", "Audio Engine Mic Loop Stopped",
                           "Audio Engine Speaker Loop Stopped", "Audio Engine IO Loop Stopped"})
    EXPECT_EQ(CountIn(log, line), 1) << line;
  EXPECT_EQ(rig.tasks.running(), 0u);
}

// A stream that records that it was closed.
class ClosingStream : public microphone::Stream {
 public:
  explicit ClosingStream(std::atomic<int>& closes) : closes_(closes) {}
  base::Result<microphone::Captured> Read() override { return base::Fail("none"); }
  base::Result<microphone::Played> Write(std::span<const std::int16_t>) override {
    return microphone::Played{};
  }
  base::Error Close() override {
    ++closes_;
    return {};
  }
  base::Error Stop() override { return {}; }
  base::Error Abort() override { return {}; }

 private:
  std::atomic<int>& closes_;
};

TEST(AudioEngineStart, FailuresLeaveNoEngineAndNoOpenStream) {
  struct Row {
    const char* name;
    bool micOpens, speakerOpens, enabled;
    std::string want;
    int micCloses;
    int channels = 1;
  } rows[] = {
      {"speaker cannot be opened", true, false, true, "failed to open speaker stream: boom", 1},
      {"microphone cannot be opened", false, true, true, "failed to open mic stream: boom", 0},
      {"intercom disabled", true, true, false, "intercom disabled", 0},
      // Frames hold one channel: a stereo stream would be read past their end.
      {"stereo", true, true, true, "unsupported intercom channel count 2: the intercom is mono", 0,
       2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    intercom::IntercomConfig cfg;
    cfg.Channels = r.channels;
    RunningEngine rig(cfg);
    rig.flag.SetIntercomState(r.enabled);
    std::atomic<int> closes{0};
    int opens = 0;
    rig.open = [&](int in, int, int, int) -> base::Result<std::unique_ptr<microphone::Stream>> {
      ++opens;
      if ((in > 0 && !r.micOpens) || (in == 0 && !r.speakerOpens)) return base::Fail("boom");
      return std::make_unique<ClosingStream>(closes);
    };
    intercom::Intercom intercom(rig.Deps());
    EXPECT_EQ(intercom.StartAudioEngine().text(), r.want);
    EXPECT_EQ(intercom.engine(), nullptr);
    EXPECT_EQ(closes.load(), r.micCloses);
    if (!r.enabled) {
      EXPECT_EQ(opens, 0);
      auto call = intercom.AcceptCall("", rig.cfg, {});
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error().text(), "intercom disabled");
      continue;
    }
    if (r.channels != 1) {
      EXPECT_EQ(opens, 0);
      continue;
    }
    // The next try opens the streams again.
    rig.open = microphone::PacedMemory(nullptr, nullptr);
    EXPECT_FALSE(intercom.StartAudioEngine());
    EXPECT_NE(intercom.engine(), nullptr);
  }
}

// The stages of remote playback on an intercom whose engine does not run.
struct Stages {
  Stages() : intercom(rig.Deps()) {}
  RunningEngine rig;
  intercom::Intercom intercom;
};

TEST(IntercomPlayback, A960SamplePacketBecomesTwo480Frames) {
  Stages s;
  std::vector<std::int16_t> pcm(960);
  std::iota(pcm.begin(), pcm.end(), 0);
  intercom::Intercom::RemoteQueue queue(20);
  std::stop_source ctx;
  EXPECT_TRUE(s.intercom.chunkAndPush(ctx.get_token(), pcm, 480, queue));
  ASSERT_EQ(queue.size(), 2u);
  const Frame first = *queue.try_pop(), second = *queue.try_pop();
  EXPECT_EQ(first, std::vector<std::int16_t>(pcm.begin(), pcm.begin() + 480));
  EXPECT_EQ(second, std::vector<std::int16_t>(pcm.begin() + 480, pcm.end()));

  // A full queue drops the chunk and its buffer goes back to the pool.
  intercom::Intercom::RemoteQueue small(1);
  const std::size_t spare = s.intercom.pcmPool.spare();
  EXPECT_TRUE(s.intercom.chunkAndPush(ctx.get_token(), pcm, 480, small));
  EXPECT_EQ(small.size(), 1u);
  EXPECT_EQ(s.intercom.pcmPool.spare(), spare + 1);

  ctx.request_stop();
  intercom::Intercom::RemoteQueue after(20);
  EXPECT_FALSE(s.intercom.chunkAndPush(ctx.get_token(), pcm, 480, after));
}

TEST(IntercomPlayback, EightFramesWaitThenEveryFrameGoesStraightToTheSpeaker) {
  Stages s;
  intercom::Intercom& intercom = s.intercom;
  intercom::AudioEngine engine(s.rig.cfg, nullptr, nullptr, intercom.pcmPool, s.rig.log,
                               s.rig.timings);
  intercom::Intercom::Playout playout(8);
  std::stop_source ctx;
  const auto packet = [&](std::int16_t value) {
    const std::vector<std::int16_t> pcm(480, value);
    return intercom.playoutPush(ctx.get_token(), pcm, 480, playout, engine);
  };
  for (std::int16_t i = 0; i < 7; ++i)
    ASSERT_TRUE(packet(i));
  EXPECT_EQ(engine.speakerFeed.size(), 0u) << "7 frames are not enough";
  EXPECT_FALSE(s.rig.console.Text().find("Buffer filled") != std::string::npos);
  ASSERT_TRUE(packet(7));
  EXPECT_TRUE(s.rig.console.Text().find("Buffer filled, starting push to engine") !=
              std::string::npos);
  EXPECT_EQ(engine.speakerFeed.size(), 8u) << "playback starts with what waited";
  EXPECT_EQ(playout.waiting.size(), 0u);

  // From then on each frame goes to the speaker as it comes; the speaker's queue takes 10, the
  // rest is dropped back into the pool.
  for (std::int16_t i = 8; i < 12; ++i)
    ASSERT_TRUE(packet(i));
  EXPECT_EQ(engine.speakerFeed.size(), 10u);
  EXPECT_EQ(intercom.pcmPool.spare(), 1u) << "the dropped frame's buffer is back (and reused)";
  for (std::int16_t want = 0; want < 10; ++want)
    EXPECT_EQ((*engine.speakerFeed.try_pop())[0], want) << "in order";

  // A speaker that fell behind (it played silence while the network held its frames back)
  // is brought back to the start's eight frames once a whole window of frames found more
  // waiting; the oldest go.
  for (std::int16_t i = 12; i < 22; ++i)
    ASSERT_TRUE(packet(i));
  ASSERT_EQ(engine.speakerFeed.size(), 10u);
  std::int16_t next = 22;
  // (The window under way when the queue was emptied above saw it low.)
  while (engine.speakerFeed.size() == 10u && next < 22 + 2 * intercom::Intercom::kPlayoutWindow)
    ASSERT_TRUE(packet(next++));
  EXPECT_EQ(engine.speakerFeed.size(), 8u) << "behind for a whole window";
  EXPECT_EQ((*engine.speakerFeed.try_pop())[0], 14) << "the two oldest went";

  // A call that ended takes no more.
  ctx.request_stop();
  EXPECT_FALSE(packet(next));
}

}  // namespace
