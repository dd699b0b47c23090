// The intercom: voice calls from an operator's console to the gate. The console posts a WebRTC
// offer; the gate answers, sends its microphone as Opus and plays what the console sends on its
// speaker through the persistent audio engine (audio_engine.h). One call at a time.
//
// Files: intercom.cpp (accepting a call, the session, the cleanup), intercom_media.cpp (the
// call's audio: the send task and the playback of incoming tracks), audio_engine.cpp (the engine).
//
// Thread-safety: AcceptCall and StartAudioEngine may be called from any task, also at once; the
// call state's lock makes the "one call at a time" check and the claim one step.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "config/flag.h"
#include "intercom/audio_engine.h"
#include "intercom/frame_pool.h"
#include "intercom/intercom_config.h"
#include "logger/sync.h"
#include "microphone/microphone.h"
#include "webrtc/peer_connection.h"

struct OpusEncoder;
struct OpusDecoder;

namespace intercom {

// The call state: who is called and whether a call is going on.
struct IntercomState {
  std::mutex mu;
  std::string CallID;            // guarded by mu
  std::string Status;            // guarded by mu: empty when idle, "ongoing" during a call
  std::function<void()> Cancel;  // guarded by mu: ends the current call

  // Ends the current call, if any.
  void RequestStop();
  // Back to idle.
  void Reset();
  // The status now.
  std::string status();
};

// Counts a call's tasks in and out, so that the cleanup can wait for them.
class CallTasks {
 public:
  void Add();
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

struct OpusEncoderDeleter {
  void operator()(::OpusEncoder* e) const;
};
struct OpusDecoderDeleter {
  void operator()(::OpusDecoder* d) const;
};
using OpusEncoderPtr = std::unique_ptr<::OpusEncoder, OpusEncoderDeleter>;
using OpusDecoderPtr = std::unique_ptr<::OpusDecoder, OpusDecoderDeleter>;

// An Opus encoder for the call: `SampleRate` and `Channels`, the general audio mode, at
// 8 x `SampleRate` bit/s.
base::Result<OpusEncoderPtr> createOpusEncoder(const IntercomConfig& cfg);

// What the intercom needs of the gate.
struct IntercomDeps {
  config::Flag& flag;         // the intercom switch
  const IntercomConfig& cfg;  // the audio settings (fixed after start-up)
  base::TaskGroup& tasks;     // owns every engine and call task
  logger::LoggerSync& log;    // "CONTROL"
  base::Timings timings;
  microphone::StreamOpener openStream;
  // Sends standard error to the null device for good when the engine starts (ALSA's noise).
  std::function<void()> removeAlsaLogs;
};

class Intercom {
 public:
  explicit Intercom(IntercomDeps deps) : d_(std::move(deps)) {}
  Intercom(const Intercom&) = delete;
  Intercom& operator=(const Intercom&) = delete;

  // Opens both streams and starts the engine once; later calls return at once. Errors:
  // "intercom disabled", "failed to open mic stream: %v", "failed to open speaker stream: %v".
  base::Error StartAudioEngine();

  // Answers the Base64 SDP offer with a Base64 SDP answer and wires the call's audio to the
  // engine. Errors are the texts the caller shows ("client busy", ...).
  base::Result<std::string> AcceptCall(const std::string& offerSDP, const IntercomConfig& cfg,
                                       const webrtc::Configuration& peerConfig);

  // The engine, once started.
  std::shared_ptr<AudioEngine> engine() const { return audioEngine.load(); }

  FramePool pcmPool;
  IntercomState intercomState;
  std::atomic<std::shared_ptr<AudioEngine>> audioEngine;

  // --- The call's audio (intercom_media.cpp); public for the tests of its stages. ---
  // A queue of PCM frames.
  using RemoteQueue = base::Channel<Frame>;
  // Splits decoded samples into frames of `frameSize` and offers each to `queue` without
  // waiting (a full queue drops the frame). False when `ctx` has ended.
  bool chunkAndPush(std::stop_token ctx, std::span<const std::int16_t> pcm, int frameSize,
                    RemoteQueue& queue);
  // The far end's audio on its way to the speaker. Decoded frames wait in `waiting` until
  // `start` of them are there, which rides out the network's jitter; then playback starts with
  // them, and later frames go straight to the engine's speaker queue. Used by one task at a
  // time.
  struct Playout {
    explicit Playout(std::size_t startFrames) : start(startFrames) {}
    const std::size_t start;
    RemoteQueue waiting{20};
    bool playing = false;
    // While playing: the fewest frames the speaker's queue held after a frame came, over the
    // frames that came since the last look.
    std::size_t fewest = SIZE_MAX;
    int frames = 0;
  };
  // Frames between two looks at how far the speaker is behind.
  static constexpr int kPlayoutWindow = 100;
  // Takes one packet's decoded samples into `playout`, in frames of `frameSize`. False once
  // `ctx` has ended.
  bool playoutPush(std::stop_token ctx, std::span<const std::int16_t> pcm, int frameSize,
                   Playout& playout, AudioEngine& engine);

 private:
  struct Session {
    std::unique_ptr<webrtc::PeerConnection> pc;
    std::function<void()> cleanup;
  };
  base::Result<Session> setupSession(std::stop_token ctx, const IntercomConfig& cfg,
                                     const webrtc::Configuration& peerConfig,
                                     const std::shared_ptr<CallTasks>& callTasks);
  // Starts the task that cleans the call up once `ctx` ends; false when no task can start (the
  // gate is stopping).
  bool startCleanup(std::stop_token ctx, std::shared_ptr<Session> session);
  // The cleanup itself: the engine leaves the call, the connection closes after the call's
  // tasks, the call state is reset.
  void cleanupSession(Session& session);
  // Ends the call (`endCall`) once the far end has sent nothing for the silence limit.
  void startSilenceWatch(std::stop_token ctx, std::shared_ptr<Session> call,
                         std::shared_ptr<CallTasks> callTasks, std::function<void()> endCall);

  // intercom_media.cpp
  void startSendAudio(std::stop_token ctx, std::shared_ptr<CallTasks> callTasks,
                      OpusEncoderPtr encoder, std::shared_ptr<webrtc::LocalAudioTrack> track,
                      const IntercomConfig& cfg);
  void playRemoteTrack(std::stop_token ctx, std::shared_ptr<webrtc::RemoteTrack> track,
                       const IntercomConfig& cfg);

  IntercomDeps d_;
  std::mutex engineMu_;  // one engine start at a time
};

}  // namespace intercom
