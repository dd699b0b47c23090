// A call's audio: the send task (microphone frames from the engine, gained, ducked and encoded
// to the outgoing track) and the playback of each incoming Opus track (decoded, gained, cut into
// frames, buffered and fed to the engine's speaker).
#include <opus/opus.h>

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "intercom/intercom.h"

namespace intercom {
namespace {

// The largest Opus frame the decoder is given room for, in samples per channel.
constexpr int kDecodeFrameSize = 960;
// How many frames of remote audio make playback start.
constexpr std::size_t kStartFrames = 8;
// How often playback looks whether the far end ended its track (the call's end wakes it at once).
constexpr std::chrono::seconds kTrackEndCheck{1};
// The encoder's effort, 0 to 10 (the library's default is 9 or 10 by version); below 7 it skips
// its per-frame signal analysis.
constexpr int kEncoderComplexity = 5;
// How fast the microphone comes back after ducking: gain added per frame.
constexpr float kFadeStep = 0.2f;

}  // namespace

void OpusEncoderDeleter::operator()(::OpusEncoder* e) const {
  opus_encoder_destroy(e);
}
void OpusDecoderDeleter::operator()(::OpusDecoder* d) const {
  opus_decoder_destroy(d);
}

base::Result<OpusEncoderPtr> createOpusEncoder(const IntercomConfig& cfg) {
  int err = OPUS_OK;
  OpusEncoderPtr enc(
      opus_encoder_create(cfg.SampleRate, cfg.Channels, OPUS_APPLICATION_AUDIO, &err));
  if (err != OPUS_OK || enc == nullptr) return base::Fail(opus_strerror(err));
  err = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(8 * cfg.SampleRate));
  if (err != OPUS_OK) return base::Fail(opus_strerror(err));
  // The encoder's default effort runs a signal analysis on every frame (to choose between speech
  // and music modes), about a sixth of its time here (67 against 57 us a 10 ms frame); at the
  // bitrate above the operator hears no difference. The stream is the same Opus either way.
  err = opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(kEncoderComplexity));
  if (err != OPUS_OK) return base::Fail(opus_strerror(err));
  return enc;
}

void Intercom::startSendAudio(std::stop_token ctx, std::shared_ptr<CallTasks> callTasks,
                              OpusEncoderPtr encoder,
                              std::shared_ptr<webrtc::LocalAudioTrack> track,
                              const IntercomConfig& cfg) {
  callTasks->Add();
  auto task = [this, ctx, callTasks, enc = std::shared_ptr<::OpusEncoder>(std::move(encoder)),
               track, cfg] {
    d_.log.Info("Intercom send audio stream started");
    std::shared_ptr<AudioEngine> engine = audioEngine.load();
    std::vector<unsigned char> packet(static_cast<std::size_t>(std::max(cfg.FrameSize, 1)));
    while (engine != nullptr) {
      std::optional<Frame> frame = engine->micBroadcast.pop(ctx);
      if (!frame) break;
      const float gain =
          computeInputGain(engine->currentInputGain.load(), cfg.InputGain,
                           engine->lastSpeakerActiveTime.load(), d_.timings.duck, kFadeStep);
      engine->currentInputGain.store(gain);
      if (gain > 0)
        applyGain(*frame, gain);
      else
        std::fill(frame->begin(), frame->end(), 0);
      const opus_int32 n = opus_encode(enc.get(), frame->data(), cfg.FrameSize, packet.data(),
                                       static_cast<opus_int32>(packet.size()));
      pcmPool.Put(std::move(*frame));
      if (n < 0) continue;  // an encoder error drops the frame
      (void)track->WriteSample(
          std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(n)),
          cfg.OpusWriteDuration);
    }
    d_.log.Info("Intercom send audio stream closed");
    callTasks->Done();
  };
  if (!d_.tasks.spawn(std::move(task))) callTasks->Done();
}

void Intercom::playRemoteTrack(std::stop_token ctx, std::shared_ptr<webrtc::RemoteTrack> track,
                               const IntercomConfig& cfg) {
  int err = OPUS_OK;
  OpusDecoderPtr decoder(opus_decoder_create(cfg.SampleRate, cfg.Channels, &err));
  if (err != OPUS_OK || decoder == nullptr) {
    d_.log.Errorf("failed to create opus decoder: %v", std::string(opus_strerror(err)));
    return;
  }
  std::shared_ptr<AudioEngine> engine = audioEngine.load();
  if (engine == nullptr) return;
  d_.log.Info("Start playing remote audio (Engine Pushed)");
  d_.log.Info("Buffering audio...");

  // Each packet is decoded and queued as the stack hands it on, on the stack's own thread: no
  // task of ours wakes for it.
  Playout playout(kStartFrames);
  std::vector<opus_int16> pcm(static_cast<std::size_t>(kDecodeFrameSize) *
                              static_cast<std::size_t>(std::max(cfg.Channels, 1)));
  bool going = true;
  track->OnPacket([&](const webrtc::RtpPacket& packet) {
    if (!going) return;
    const int n = opus_decode(decoder.get(), packet.payload.data(),
                              static_cast<opus_int32>(packet.payload.size()), pcm.data(),
                              kDecodeFrameSize, 0);
    if (n < 0) {
      d_.log.Infof("error decoding opus: %v", std::string(opus_strerror(n)));
      return;
    }
    const auto samples = std::span<std::int16_t>(
        pcm.data(),
        static_cast<std::size_t>(n) * static_cast<std::size_t>(std::max(cfg.Channels, 1)));
    applyGain(samples, cfg.OutputGain);
    going = playoutPush(ctx, samples, cfg.FrameSize, playout, *engine);
  });

  // The call's end, or the far end's ending of its track, ends the playback.
  while (base::SleepFor(ctx, kTrackEndCheck) && !track->ended()) {
  }
  track->OnPacket(nullptr);
  while (auto f = playout.waiting.try_pop())
    pcmPool.Put(std::move(*f));
  d_.log.Info("Stop playing remote audio");
}

bool Intercom::chunkAndPush(std::stop_token ctx, std::span<const std::int16_t> pcm, int frameSize,
                            RemoteQueue& queue) {
  const auto step = static_cast<std::size_t>(std::max(frameSize, 1));
  for (std::size_t start = 0; start < pcm.size(); start += step) {
    Frame f = pcmPool.Get();
    const std::size_t n = std::min({step, pcm.size() - start, f.size()});
    // The rest of a short last chunk keeps what the pooled buffer held: decoded packets at the
    // gate's settings always divide into whole frames.
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(start), n, f.begin());
    if (!queue.try_push(std::move(f))) pcmPool.Put(std::move(f));
    if (ctx.stop_requested()) return false;
  }
  return !ctx.stop_requested();
}

bool Intercom::playoutPush(std::stop_token ctx, std::span<const std::int16_t> pcm, int frameSize,
                           Playout& playout, AudioEngine& engine) {
  if (playout.playing) {
    const bool going = chunkAndPush(ctx, pcm, frameSize, engine.speakerFeed);
    // Audio that came late, after the queue had run dry and the speaker had played silence
    // instead, stays late by as much for the rest of the call: every such gap adds to the delay,
    // up to the queue's size. A queue that held more than the start's frames all the time over
    // a whole window is that far behind: the oldest of them go, once, and the delay is back to
    // the start's.
    playout.fewest = std::min(playout.fewest, engine.speakerFeed.size());
    if (++playout.frames >= kPlayoutWindow) {
      for (std::size_t n = playout.fewest; n > playout.start; --n) {
        if (auto f = engine.speakerFeed.try_pop()) pcmPool.Put(std::move(*f));
      }
      playout.fewest = SIZE_MAX;
      playout.frames = 0;
    }
    return going;
  }
  const bool going = chunkAndPush(ctx, pcm, frameSize, playout.waiting);
  if (!going || playout.waiting.size() < playout.start) return going;
  // Enough to ride out the network's jitter: playback starts with what waits, in order, and
  // what comes later follows it straight to the speaker.
  d_.log.Info("Buffer filled, starting push to engine");
  playout.playing = true;
  while (auto f = playout.waiting.try_pop()) {
    if (!engine.speakerFeed.try_push(std::move(*f))) pcmPool.Put(std::move(*f));
  }
  return !ctx.stop_requested();
}

}  // namespace intercom
