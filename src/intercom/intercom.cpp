// Accepting a call: the call state, the WebRTC session and its cleanup, and the remote command
// that hands an offer to it.
#include "intercom/intercom.h"

#include <opus/opus.h>

#include <algorithm>

#include "base/base64.h"
#include "base/clock.h"

namespace intercom {
namespace {

constexpr std::string_view kOngoing = "ongoing";

}  // namespace

void IntercomState::RequestStop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu);
    cancel = Cancel;
  }
  // Outside the lock: cancelling wakes the call's tasks, which may look at the state.
  if (cancel) cancel();
}

void IntercomState::Reset() {
  std::lock_guard lock(mu);
  CallID.clear();
  Status.clear();
  Cancel = nullptr;
}

std::string IntercomState::status() {
  std::lock_guard lock(mu);
  return Status;
}

void CallTasks::Add() {
  std::lock_guard lock(mu_);
  ++running_;
}
void CallTasks::Done() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  cv_.notify_all();
}
void CallTasks::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

base::Error Intercom::StartAudioEngine() {
  if (!d_.flag.GetIntercomState()) return base::Error("intercom disabled");
  std::lock_guard lock(engineMu_);
  if (audioEngine.load() != nullptr) return {};
  if (d_.removeAlsaLogs) d_.removeAlsaLogs();

  const IntercomConfig& cfg = d_.cfg;
  // Frames, streams and codecs are sized for one channel: a stereo setting would have the sound
  // card and the encoder read twice the samples a frame holds.
  if (cfg.Channels != 1)
    return base::Error(base::Sprintf("unsupported intercom channel count %d: the intercom is mono",
                                     static_cast<std::int64_t>(cfg.Channels)));
  d_.log.Info("Starting Persistent Audio Engine (Separate Streams)...");
  auto mic = d_.openStream(cfg.Channels, 0, cfg.FrameSize, cfg.SampleRate);
  if (!mic) return base::Error(base::Sprintf("failed to open mic stream: %v", mic.error()));
  auto speaker = d_.openStream(0, cfg.Channels, cfg.FrameSize, cfg.SampleRate);
  if (!speaker) {
    (void)(*mic)->Close();
    return base::Error(base::Sprintf("failed to open speaker stream: %v", speaker.error()));
  }
  auto engine = std::make_shared<AudioEngine>(cfg, std::move(*mic), std::move(*speaker), pcmPool,
                                              d_.log, d_.timings);
  audioEngine.store(engine);
  engine->Run(d_.tasks);
  return {};
}

base::Result<std::string> Intercom::AcceptCall(const std::string& offerSDP,
                                               const IntercomConfig& cfg,
                                               const webrtc::Configuration& peerConfig) {
  if (!d_.flag.GetIntercomState()) return base::Fail("intercom disabled");
  if (audioEngine.load() == nullptr) {
    if (base::Error err = StartAudioEngine()) return base::Fail(std::move(err));
  }
  std::shared_ptr<AudioEngine> engine = audioEngine.load();

  // An offer the gate cannot make a call of is refused before it takes the gate's one call:
  // held until its silence ended it, it would have every caller meanwhile told "client busy".
  // (An offer that is not Base64 is refused below, in its turn.)
  if (auto sdp = base::Base64Decode(offerSDP)) {
    if (auto offer = webrtc::ReadOffer(*sdp); !offer) {
      d_.log.Errorf("SetRemoteDescription failed: %v", offer.error());
      return base::Fail(base::Sprintf("set remote desc failed: %v", offer.error()));
    }
  }

  // The call's context: cancelled by the call's end, and by the gate's.
  auto ctx = std::make_shared<base::LinkedStop>(
      std::initializer_list<std::stop_token>{d_.tasks.get_token()});
  {
    std::lock_guard lock(intercomState.mu);
    if (intercomState.Status == kOngoing) {
      ctx->request_stop();
      return base::Fail("client busy");
    }
    intercomState.CallID = "incoming-call";
    intercomState.Status = kOngoing;
    intercomState.Cancel = [ctx] { ctx->request_stop(); };
  }
  const std::stop_token token = ctx->get_token();

  auto callTasks = std::make_shared<CallTasks>();
  // This request is one of the call's tasks: the cleanup, which a stopping gate may start at any
  // moment, closes the connection only once the request no longer uses it.
  callTasks->Add();
  struct Leave {
    CallTasks& tasks;
    std::function<void()> then;  // a cleanup that could not have a task of its own
    ~Leave() {
      tasks.Done();
      if (then) then();
    }
  } leave{*callTasks, nullptr};
  auto session = setupSession(token, cfg, peerConfig, callTasks);
  if (!session) {
    intercomState.Reset();
    ctx->request_stop();
    return base::Fail(session.error());
  }
  auto call = std::make_shared<Session>(std::move(*session));
  webrtc::PeerConnection& pc = *call->pc;

  engine->SetCallActive(true);
  const auto fail = [&ctx](std::string text) {
    ctx->request_stop();
    return base::Fail(std::move(text));
  };
  if (!startCleanup(token, call)) {
    // The gate is stopping and starts no task: the call is cleaned up as this request leaves.
    leave.then = [this, call] { cleanupSession(*call); };
    return fail("call ended before the answer");
  }

  auto offer = base::Base64Decode(offerSDP);
  if (!offer) {
    d_.log.Errorf("Failed to decode offer base64: %v", offer.error());
    return fail(base::Sprintf("failed to decode offer base64: %v", offer.error()));
  }
  d_.log.Infof("Received Offer SDP (len: %d)", static_cast<std::int64_t>(offer->size()));

  if (base::Error err = pc.SetRemoteDescription(*offer)) {
    d_.log.Errorf("SetRemoteDescription failed: %v", err);
    return fail(base::Sprintf("set remote desc failed: %v", err));
  }
  auto answer = pc.CreateAnswer();
  if (!answer) return fail(base::Sprintf("create answer failed: %v", answer.error()));
  if (base::Error err = pc.SetLocalDescription(*answer))
    return fail(base::Sprintf("set local desc failed: %v", err));

  // The answer carries the candidates: there is no later exchange of them. A gathering that
  // does not finish in time (a STUN server that does not answer) must not hold the request and
  // the call state for ever: after the limit the answer goes out with the candidates gathered
  // so far, which are enough on the site's own network.
  const auto limit = d_.timings.iceGatheringLimit;
  if (!pc.WaitGatheringComplete(token, base::SteadyClock::now() + limit)) {
    if (token.stop_requested()) return fail("call ended before the answer");
    d_.log.Warnf("ICE gathering not complete after %d ms, answering with the candidates so far",
                 static_cast<std::int64_t>(limit.count()));
  }
  const std::string local = pc.LocalDescription();
  d_.log.Infof("Generated Answer SDP (len: %d)", static_cast<std::int64_t>(local.size()));
  startSilenceWatch(token, call, callTasks, [ctx] { ctx->request_stop(); });
  return base::Base64Encode(local);
}

void Intercom::startSilenceWatch(std::stop_token ctx, std::shared_ptr<Session> call,
                                 std::shared_ptr<CallTasks> callTasks,
                                 std::function<void()> endCall) {
  // A console that goes away without closing (power or network lost) sends nothing more, and
  // ICE's keep-alive checks take most of a minute to give up on it. A live far end sends media
  // every few milliseconds and control packets every few seconds even when it has nothing to
  // say, so a far end silent for the limit has gone. The limit also bounds a console that never
  // connects after taking the answer.
  const auto limit = d_.timings.callSilenceLimit;
  const auto check = std::max<base::SteadyClock::duration>(limit / 5, std::chrono::milliseconds(1));
  callTasks->Add();
  auto watch = [this, ctx, call, callTasks, endCall, limit, check] {
    const auto since = base::SteadyClock::now();
    while (base::SleepFor(ctx, check)) {
      const auto last = std::max(since, call->pc->LastReceived().value_or(since));
      if (base::SteadyClock::now() - last < limit) continue;
      d_.log.Warnf("Nothing received from the console for %d ms, ending the call",
                   static_cast<std::int64_t>(limit.count()));
      endCall();
      break;
    }
    callTasks->Done();
  };
  if (!d_.tasks.spawn(std::move(watch))) callTasks->Done();
}

base::Result<Intercom::Session> Intercom::setupSession(
    std::stop_token ctx, const IntercomConfig& cfg, const webrtc::Configuration& peerConfig,
    const std::shared_ptr<CallTasks>& callTasks) {
  auto track = webrtc::LocalAudioTrack::Create("audio/opus", "audio", "intercom");
  if (!track) return base::Fail(track.error());
  auto encoder = createOpusEncoder(cfg);
  if (!encoder) return base::Fail(encoder.error());
  auto created = webrtc::PeerConnection::Create(peerConfig);
  if (!created) return base::Fail(created.error());
  std::unique_ptr<webrtc::PeerConnection> pc = std::move(*created);
  if (base::Error err = pc->AddTrack(*track)) {
    pc->Close();
    return base::Fail(std::move(err));
  }

  startSendAudio(ctx, callTasks, std::move(*encoder), *track, cfg);

  // A connection that goes away ends the call; the cleanup closes the connection. (Closing it
  // here, on the stack's own thread, would wait for that very thread.)
  pc->OnICEConnectionStateChange([this](const std::string& state) {
    d_.log.Infof("ICE state: %s", state);
    if (state == "disconnected" || state == "failed" || state == "closed")
      intercomState.RequestStop();
  });
  pc->OnConnectionStateChange([this](const std::string& state) {
    d_.log.Infof("PeerConnection state: %s", state);
    if (state == "disconnected" || state == "failed" || state == "closed")
      intercomState.RequestStop();
  });
  // The console's hang-up shows first on the DTLS transport.
  pc->OnTransportStateChange([this](const std::string& state) {
    d_.log.Infof("DTLS transport state: %s", state);
    if (state == "closed" || state == "failed") intercomState.RequestStop();
  });
  pc->OnError([this](const std::string& text) { d_.log.Errorf("WebRTC error: %s", text); });
  pc->OnTrack([this, ctx, cfg, callTasks](std::shared_ptr<webrtc::RemoteTrack> remote) {
    if (remote->mimeType() != "audio/opus") return;
    callTasks->Add();
    if (!d_.tasks.spawn([this, ctx, cfg, callTasks, remote] {
          playRemoteTrack(ctx, remote, cfg);
          callTasks->Done();
        }))
      callTasks->Done();
  });

  Session s;
  webrtc::PeerConnection* raw = pc.get();
  s.cleanup = [callTasks, raw] {
    callTasks->Wait();
    raw->Close();
  };
  s.pc = std::move(pc);
  return s;
}

bool Intercom::startCleanup(std::stop_token ctx, std::shared_ptr<Session> session) {
  // The cleanup runs also when the gate stops: the call's context follows the gate's.
  return d_.tasks.spawn([this, ctx, session] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, ctx, [] { return false; });
    lock.unlock();
    cleanupSession(*session);
  });
}

void Intercom::cleanupSession(Session& session) {
  d_.log.Info("Intercom context done, cleaning up incoming session");
  if (auto engine = audioEngine.load()) {
    engine->SetCallActive(false);
    engine->DrainQueues();
  }
  session.cleanup();
  session.pc.reset();
  intercomState.Reset();
}

}  // namespace intercom
