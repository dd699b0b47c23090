// A WebRTC peer connection on GStreamer's webrtcbin (ICE through libnice, DTLS-SRTP, SDP, RTP),
// answering offers. Audio is carried as Opus packets that the caller encodes and decodes itself:
// a local track takes Opus packets and sends them as RTP on the writer's own task, a remote track
// hands on the RTP packets that arrive on the stack's.
//
// Thread-safety: the connection's operations are called from one task at a time (the call's
// set-up, then its cleanup). Its callbacks run on the stack's own threads: they must be quick and
// must not call the connection. After Close no callback runs any more. Tracks are used from
// any one task each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

using GstElement = struct _GstElement;
using GstPad = struct _GstPad;

namespace webrtc {

struct Configuration {
  // ICE servers as URLs: "stun:host:port". The stack uses the first STUN server.
  std::vector<std::string> iceServers;
  // When given, ICE gathers candidates on these local addresses only (loopback-only machines
  // need 127.0.0.1 here: loopback interfaces are never gathered by themselves).
  std::vector<std::string> localAddresses;
  // How long incoming RTP may wait in the stack for late packets before it is handed on.
  std::chrono::milliseconds jitterLatency{20};
};

class PeerConnection;

// What the gate reads of an offer itself, before the stack answers it.
struct OfferSummary {
  // The payload type of Opus in the first audio section that offers it; -1 when none does.
  int opusPayloadType = -1;
};

// Reads an offer's SDP as far as the gate looks into it. Refused: text that is no SDP, more
// media sections than a call has (the stack gives each one its own transport, threads and
// sockets), and an offer without an audio section, which no call can be made of (it would hold
// the one call the gate takes until the far end's silence ended it).
base::Result<OfferSummary> ReadOffer(const std::string& sdp);

// Tells the far end of `webrtcbin` that the connection ends: a DTLS close_notify on each of its
// transports. Stopping webrtcbin sends nothing, so the far end would only notice the silence.
// Waits at most `limit` for the alerts to leave; call it before stopping the pipeline. Whether
// they left.
bool SendCloseNotify(GstElement* webrtcbin, std::chrono::milliseconds limit);

// An outgoing audio track: Opus packets, each written as one media sample.
class LocalAudioTrack {
 public:
  // Only the MIME type "audio/opus" is supported.
  static base::Result<std::shared_ptr<LocalAudioTrack>> Create(const std::string& mimeType,
                                                               const std::string& id,
                                                               const std::string& streamId);
  LocalAudioTrack(const LocalAudioTrack&) = delete;
  LocalAudioTrack& operator=(const LocalAudioTrack&) = delete;
  ~LocalAudioTrack();

  // Sends one packet lasting `duration`. Its RTP time stamp follows the previous one by the
  // previous packet's duration. Packets written before the connection is up (negotiated, and
  // its ICE and DTLS connected), or after it went down, are dropped: what a microphone said
  // before the far end could hear it is stale by the time it could, and would reach it in one
  // burst that its jitter buffer has to play out late.
  base::Error WriteSample(std::span<const std::uint8_t> packet, std::chrono::nanoseconds duration);

  const std::string& id() const { return id_; }
  const std::string& streamId() const { return streamId_; }

 private:
  friend class PeerConnection;
  LocalAudioTrack(std::string id, std::string streamId)
      : id_(std::move(id)), streamId_(std::move(streamId)) {}
  // Starts the stream once the track is linked into a connection; false when it does not start.
  bool startStream();

  std::string id_, streamId_;
  GstPad* src_ = nullptr;      // the pad packets are pushed on, own reference
  GstElement* pay_ = nullptr;  // RTP payloader, own reference
  std::atomic<bool> bound_{false};
  // Whether the connection is up; set by the connection's own threads.
  std::shared_ptr<const std::atomic<bool>> up_;
  std::uint64_t pts_ = 0;  // nanoseconds; written by the one writing task
};

// One RTP packet as it arrived. Its payload is valid only while the handler that gets it runs.
struct RtpPacket {
  std::span<const std::uint8_t> payload;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint8_t payloadType = 0;
};

// An incoming track. Its packets are handed on as they leave the stack's jitter buffer, on that
// buffer's own thread: a task that waited for them would be woken once more for every packet.
class RemoteTrack {
 public:
  using Handler = std::function<void(const RtpPacket&)>;

  RemoteTrack(const RemoteTrack&) = delete;
  RemoteTrack& operator=(const RemoteTrack&) = delete;
  ~RemoteTrack();

  // "audio/opus", "audio/pcmu", ...: "audio/" and the RTP encoding name in lower case.
  const std::string& mimeType() const { return mimeType_; }
  int payloadType() const { return payloadType_; }

  // Hands every packet that arrives from now on to `fn`, on the stack's thread: `fn` must be
  // quick and must not call the connection. Packets that arrive while no handler is set are
  // dropped. An empty `fn` ends the handing on: once that call returns, no handler runs any
  // more.
  void OnPacket(Handler fn);
  // Whether the track has ended: its stream ended, or its connection closed.
  bool ended() const;

  // State shared with the stack's thread (peer_connection.cpp).
  struct Shared;

 private:
  friend class PeerConnection;
  RemoteTrack(std::shared_ptr<const std::atomic<bool>> closed, GstElement* sink,
              std::string mimeType, int payloadType);

  std::shared_ptr<const std::atomic<bool>> closed_;
  std::shared_ptr<Shared> shared_;
  GstElement* sink_;  // appsink, own reference
  std::string mimeType_;
  int payloadType_;
};

class PeerConnection {
 public:
  static base::Result<std::unique_ptr<PeerConnection>> Create(const Configuration& cfg);
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  ~PeerConnection();

  // Adds the outgoing track. It is bound to the offer's first audio section with Opus when the
  // remote description is set.
  base::Error AddTrack(std::shared_ptr<LocalAudioTrack> track);

  // State names: ICE "new", "checking", "connected", "completed", "failed", "disconnected",
  // "closed"; connection "new", "connecting", "connected", "disconnected", "failed", "closed";
  // DTLS transport "new", "connecting", "connected", "closed", "failed".
  void OnICEConnectionStateChange(std::function<void(const std::string&)> fn);
  void OnConnectionStateChange(std::function<void(const std::string&)> fn);
  // The DTLS transport's state: the far end's closing shows here at once.
  void OnTransportStateChange(std::function<void(const std::string&)> fn);
  void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> fn);
  // Errors the stack reports while it runs.
  void OnError(std::function<void(const std::string&)> fn);

  base::Error SetRemoteDescription(const std::string& offerSdp);
  base::Result<std::string> CreateAnswer();
  base::Error SetLocalDescription(const std::string& answerSdp);
  // Waits until ICE gathering is complete; false when `stop` or `deadline` came first.
  bool WaitGatheringComplete(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
  // The local description's SDP with every candidate gathered so far.
  std::string LocalDescription() const;

  // When the last packet of the far end arrived (media, control or DTLS; ICE's own checks do
  // not count); empty before the first.
  std::optional<std::chrono::steady_clock::time_point> LastReceived() const;

  // Ends the connection: no callback runs after it returns. A connected far end is told (a DTLS
  // close_notify), as a browser tells it when it closes. Idempotent.
  void Close();

  // Connections of this process whose pipelines still exist.
  static int Live();

  // State shared with the stack's threads (peer_connection.cpp).
  struct Shared;

 private:
  PeerConnection() = default;
  // Watches every DTLS transport, and every ICE source for arriving packets, not yet watched.
  void watchTransports();

  std::shared_ptr<Shared> shared_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::shared_ptr<LocalAudioTrack> track_;
};

}  // namespace webrtc
