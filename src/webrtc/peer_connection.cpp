#include "webrtc/peer_connection.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "base/gofmt.h"

namespace webrtc {
namespace {

std::atomic<int> gLive{0};

// The most media sections an offer may have.
constexpr guint kMaxMediaSections = 8;

// How long closing waits for its close_notify to leave.
constexpr std::chrono::milliseconds kCloseNotifyLimit{200};

void EnsureGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string EnumNick(GType type, int value) {
  GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  const GEnumValue* v = g_enum_get_value(klass, value);
  std::string nick = v != nullptr ? v->value_nick : std::to_string(value);
  g_type_class_unref(klass);
  return nick;
}

// The error of a webrtcbin promise's reply, if any.
base::Error PromiseError(GstPromise* promise, std::string_view what) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
    return base::Error(std::string(what) + ": no reply");
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err != nullptr ? err->message : std::string(what);
    if (err != nullptr) g_error_free(err);
    return base::Error(text);
  }
  return {};
}

// Calls `fn` with every element inside `bin`, at any depth, made by the factory `factory`.
template <class F>
void ForEachElement(GstElement* bin, std::string_view factory, F&& fn) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(element);
    if (f != nullptr && factory == GST_OBJECT_NAME(f)) fn(element);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Calls `fn` with every sink pad of `element`.
template <class F>
void ForEachSinkPad(GstElement* element, F&& fn) {
  GstIterator* it = gst_element_iterate_sink_pads(element);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    fn(GST_PAD(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A pad probe's data: a shared value the probe keeps alive until the pad lets go of it. The
// pad hands it to its streaming thread under GLib's own locks, which the thread sanitizer cannot
// see; the release/acquire pair on `published` is the hand-over it can see (and costs nothing).
template <class T>
struct ProbeHolder {
  std::shared_ptr<T> value;
  std::atomic<bool> published{false};
};
template <class T>
gpointer ProbeData(std::shared_ptr<T> value) {
  auto* holder = new ProbeHolder<T>{std::move(value)};
  holder->published.store(true, std::memory_order_release);
  return holder;
}
template <class T>
T& FromProbeData(gpointer data) {
  auto* holder = static_cast<ProbeHolder<T>*>(data);
  (void)holder->published.load(std::memory_order_acquire);
  return *holder->value;
}
template <class T>
void FreeProbeData(gpointer data) {
  auto* holder = static_cast<ProbeHolder<T>*>(data);
  (void)holder->published.load(std::memory_order_acquire);
  delete holder;
}

bool HasAttribute(const GstSDPMedia* media, std::string_view key) {
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (attr->key != nullptr && key == attr->key) return true;
  }
  return false;
}

// The payload type of Opus in `media`'s "a=rtpmap" lines ("111 opus/48000/2"); -1 when none.
int OpusPayloadType(const GstSDPMedia* media) {
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (attr->key == nullptr || std::string_view(attr->key) != "rtpmap" || attr->value == nullptr)
      continue;
    const std::string_view value = attr->value;
    const auto space = value.find(' ');
    if (space == std::string_view::npos) continue;
    if (Lower(value.substr(space + 1, value.find('/', space) - space - 1)) != "opus") continue;
    int pt = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + space, pt);
    if (ec == std::errc() && end == value.data() + space && pt >= 0 && pt <= 127) return pt;
  }
  return -1;
}

// Names the track of stream `stream` in `sdp` `id`, on its ssrc lines and in the "a=msid" line
// of its section. The stack names a track after the transceiver that carries it
// ("msid:intercom webrtctransceiver1") and only on the ssrc lines, which not every far end reads.
void NameTrack(GstSDPMessage* sdp, const std::string& stream, const std::string& id) {
  const std::string named = "msid:" + stream + " ";
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    // The message's own section, changed in place.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    bool ours = false;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (attr->key == nullptr || std::string_view(attr->key) != "ssrc" || attr->value == nullptr)
        continue;
      // "<ssrc> msid:<stream> <track>"
      const std::string_view value = attr->value;
      const auto at = value.find(named);
      if (at == std::string_view::npos) continue;
      const std::string renamed = std::string(value.substr(0, at)) + named + id;
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, "ssrc", renamed.c_str());
      gst_sdp_media_replace_attribute(media, a, &replacement);
      ours = true;
    }
    if (ours && !HasAttribute(media, "msid"))
      gst_sdp_media_add_attribute(media, "msid", (stream + " " + id).c_str());
  }
}

// An SDP message parsed from `text`; the caller frees it.
base::Result<GstSDPMessage*> ParseSdp(const std::string& text) {
  if (text.empty()) return base::Fail("invalid SDP");
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK) {
    // The message is made before the text is parsed, and stays when the parse fails (a text that
    // starts with a NUL byte).
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    return base::Fail("invalid SDP");
  }
  if (gst_sdp_message_medias_len(sdp) == 0 && gst_sdp_message_get_version(sdp) == nullptr) {
    gst_sdp_message_free(sdp);
    return base::Fail("invalid SDP: no session description");
  }
  return sdp;
}

base::Result<OfferSummary> CheckOffer(const GstSDPMessage* sdp) {
  const guint medias = gst_sdp_message_medias_len(sdp);
  if (medias > kMaxMediaSections)
    return base::Fail(base::Sprintf("invalid SDP: %d media sections, at most %d are answered",
                                    static_cast<std::int64_t>(medias),
                                    static_cast<std::int64_t>(kMaxMediaSections)));
  OfferSummary summary;
  bool audio = false;
  for (guint m = 0; m < medias; ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    const gchar* kind = gst_sdp_media_get_media(media);
    if (kind == nullptr || std::string_view(kind) != "audio") continue;
    // Port 0 declines a section, unless it only waits to join the bundle of another.
    if (gst_sdp_media_get_port(media) == 0 && !HasAttribute(media, "bundle-only")) continue;
    audio = true;
    if (summary.opusPayloadType < 0) summary.opusPayloadType = OpusPayloadType(media);
  }
  if (!audio) return base::Fail("invalid SDP: no audio section");
  return summary;
}

}  // namespace

base::Result<OfferSummary> ReadOffer(const std::string& sdp) {
  auto parsed = ParseSdp(sdp);
  if (!parsed) return base::Fail(parsed.error());
  auto summary = CheckOffer(*parsed);
  gst_sdp_message_free(*parsed);
  return summary;
}

// State shared with the stack's threads. The signal handlers hold a plain pointer to it; the
// connection keeps it alive until every handler has been disconnected.
struct PeerConnection::Shared {
  std::mutex mu;  // held while a callback runs, so Close waits for a running one
  bool closed = false;
  std::function<void(const std::string&)> onIce, onConnection, onTransport, onError;
  std::function<void(std::shared_ptr<RemoteTrack>)> onTrack;
  std::vector<GObject*> transports;  // DTLS transports watched, own references
  GstElement* pipeline = nullptr;

  std::mutex gatherMu;
  std::condition_variable_any gathered;

  // Set once the connection is closed; tracks read it without the lock.
  std::shared_ptr<std::atomic<bool>> closedFlag = std::make_shared<std::atomic<bool>>(false);
  // Set while the connection is connected (ICE and DTLS); the local track reads it.
  std::shared_ptr<std::atomic<bool>> up = std::make_shared<std::atomic<bool>>(false);
  // Steady-clock nanoseconds of the far end's last packet; 0 before the first. The ICE sources'
  // probes write it.
  std::shared_ptr<std::atomic<std::int64_t>> lastReceived =
      std::make_shared<std::atomic<std::int64_t>>(0);

  template <class F, class... A>
  void Call(F Shared::*fn, const A&... args) {
    std::lock_guard lock(mu);
    if (!closed && this->*fn) (this->*fn)(args...);
  }
};

// --- Local track ---

base::Result<std::shared_ptr<LocalAudioTrack>> LocalAudioTrack::Create(
    const std::string& mimeType, const std::string& id, const std::string& streamId) {
  EnsureGstreamer();
  if (Lower(mimeType) != "audio/opus") return base::Fail("unsupported codec " + mimeType);
  std::shared_ptr<LocalAudioTrack> t(new LocalAudioTrack(id, streamId));
  t->pay_ = gst_element_factory_make("rtpopuspay", nullptr);
  if (t->pay_ == nullptr) return base::Fail("GStreamer element rtpopuspay is missing");
  gst_object_ref_sink(t->pay_);
  // The writing task pushes each packet through the stack itself, down to the socket. A source
  // element would hand it to a thread of its own, waking that thread for every packet and
  // letting packets queue up in front of it.
  t->src_ = gst_pad_new("src", GST_PAD_SRC);
  gst_object_ref_sink(t->src_);
  return t;
}

LocalAudioTrack::~LocalAudioTrack() {
  if (src_ != nullptr) {
    gst_pad_set_active(src_, FALSE);
    gst_object_unref(src_);
  }
  if (pay_ != nullptr) gst_object_unref(pay_);
}

bool LocalAudioTrack::startStream() {
  gst_pad_set_active(src_, TRUE);
  // What a stream begins with: what it is, its format and its time line. The format reaches
  // the connection at once (the answer describes the stream by it); packets wait for the
  // connection.
  GstEvent* start = gst_event_new_stream_start("manless-intercom-audio");
  gst_event_set_group_id(start, gst_util_group_id_next());
  // Mono: a stereo description makes the far end's answer receive-only.
  GstCaps* caps =
      gst_caps_from_string("audio/x-opus,channel-mapping-family=0,channels=1,rate=48000");
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  const bool started = gst_pad_push_event(src_, start) &&
                       gst_pad_push_event(src_, gst_event_new_caps(caps)) &&
                       gst_pad_push_event(src_, gst_event_new_segment(&segment));
  gst_caps_unref(caps);
  return started;
}

base::Error LocalAudioTrack::WriteSample(std::span<const std::uint8_t> packet,
                                         std::chrono::nanoseconds duration) {
  const std::uint64_t pts = pts_;
  pts_ += static_cast<std::uint64_t>(duration.count());
  if (!bound_.load() || up_ == nullptr || !up_->load()) return {};
  GstBuffer* buf = gst_buffer_new_memdup(packet.data(), packet.size());
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
  const GstFlowReturn r = gst_pad_push(src_, buf);
  if (r != GST_FLOW_OK && r != GST_FLOW_FLUSHING)
    return base::Error(std::string("write sample: ") + gst_flow_get_name(r));
  return {};
}

// --- Remote track ---

struct RemoteTrack::Shared {
  std::mutex mu;                 // held while the handler runs
  RemoteTrack::Handler handler;  // guarded by mu
  std::atomic<bool> eos{false};
};

RemoteTrack::RemoteTrack(std::shared_ptr<const std::atomic<bool>> closed, GstElement* sink,
                         std::string mimeType, int payloadType)
    : closed_(std::move(closed)),
      shared_(std::make_shared<Shared>()),
      sink_(GST_ELEMENT(gst_object_ref(sink))),
      mimeType_(std::move(mimeType)),
      payloadType_(payloadType) {
  GstAppSinkCallbacks callbacks{};
  callbacks.eos = [](GstAppSink*, gpointer data) { FromProbeData<Shared>(data).eos = true; };
  callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    auto& shared = FromProbeData<Shared>(data);
    // Whatever waits in the sink is taken, so that none of it is left behind to delay the rest.
    while (GstSample* sample = gst_app_sink_try_pull_sample(appsink, 0)) {
      GstBuffer* buf = gst_sample_get_buffer(sample);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      if (buf != nullptr && gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
        RtpPacket p;
        p.payload = std::span<const std::uint8_t>(
            static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
            gst_rtp_buffer_get_payload_len(&rtp));
        p.sequence = gst_rtp_buffer_get_seq(&rtp);
        p.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
        p.payloadType = gst_rtp_buffer_get_payload_type(&rtp);
        {
          std::lock_guard lock(shared.mu);
          if (shared.handler) shared.handler(p);
        }
        gst_rtp_buffer_unmap(&rtp);
      }
      gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
  };
  // The sink keeps the shared state for as long as it may call back, also after this track.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, ProbeData(shared_),
                             FreeProbeData<Shared>);
}

RemoteTrack::~RemoteTrack() {
  OnPacket(nullptr);
  gst_object_unref(sink_);
}

void RemoteTrack::OnPacket(Handler fn) {
  std::lock_guard lock(shared_->mu);
  shared_->handler = std::move(fn);
}

bool RemoteTrack::ended() const {
  return closed_->load() || shared_->eos.load();
}

// --- Closing ---

bool SendCloseNotify(GstElement* webrtcbin, std::chrono::milliseconds limit) {
  // Each DTLS encoder sends its close_notify when its input ends. The alert is the encoder's
  // first output record of content type 21 from then on.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    int left = 0;  // guarded by mu
  };
  struct Watch {
    std::shared_ptr<Pending> pending;
    std::atomic<bool> seen{false};
  };
  constexpr std::uint8_t kAlertRecord = 21;
  auto pending = std::make_shared<Pending>();
  std::vector<std::pair<GstPad*, gulong>> probes;
  ForEachElement(webrtcbin, "dtlsenc", [&](GstElement* encoder) {
    GstPad* src = gst_element_get_static_pad(encoder, "src");
    if (src == nullptr) return;
    auto watch = std::make_shared<Watch>();
    watch->pending = pending;
    const gulong id = gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto& w = FromProbeData<Watch>(data);
          std::uint8_t first = 0;
          GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
          if (buf != nullptr && gst_buffer_extract(buf, 0, &first, 1) == 1 &&
              first == kAlertRecord && !w.seen.exchange(true)) {
            {
              std::lock_guard lock(w.pending->mu);
              --w.pending->left;
            }
            w.pending->cv.notify_all();
          }
          return GST_PAD_PROBE_OK;
        },
        ProbeData(watch), FreeProbeData<Watch>);
    {
      std::lock_guard lock(pending->mu);
      ++pending->left;
    }
    probes.emplace_back(src, id);
    ForEachSinkPad(encoder, [](GstPad* sink) { gst_pad_send_event(sink, gst_event_new_eos()); });
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool sent = false;
  {
    std::unique_lock lock(pending->mu);
    sent = pending->cv.wait_until(lock, deadline, [&] { return pending->left <= 0; });
  }
  for (auto& [pad, id] : probes)
    gst_pad_remove_probe(pad, id);
  if (sent) {
    // A probe sees a buffer before it is pushed on: the alert leaves once each encoder's output
    // is idle again (the push ends with the ICE sink's send). Stopping the pipeline any earlier
    // would drop it.
    {
      std::lock_guard lock(pending->mu);
      pending->left = static_cast<int>(probes.size());
    }
    for (auto& probe : probes) {
      gst_pad_add_probe(
          probe.first, GST_PAD_PROBE_TYPE_IDLE,
          [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            auto& p = FromProbeData<Pending>(data);
            {
              std::lock_guard lock(p.mu);
              --p.left;
            }
            p.cv.notify_all();
            return GST_PAD_PROBE_REMOVE;
          },
          ProbeData(pending), FreeProbeData<Pending>);
    }
    std::unique_lock lock(pending->mu);
    sent = pending->cv.wait_until(lock, deadline, [&] { return pending->left <= 0; });
  }
  for (auto& probe : probes)
    gst_object_unref(probe.first);
  return sent && !probes.empty();
}

// --- Peer connection ---

namespace {

using Shared = PeerConnection::Shared;

}  // namespace

int PeerConnection::Live() {
  return gLive.load();
}

base::Result<std::unique_ptr<PeerConnection>> PeerConnection::Create(const Configuration& cfg) {
  EnsureGstreamer();
  std::unique_ptr<PeerConnection> pc(new PeerConnection());
  pc->shared_ = std::make_shared<Shared>();
  Shared* shared = pc->shared_.get();

  pc->pipeline_ = gst_pipeline_new(nullptr);
  pc->webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (pc->pipeline_ == nullptr || pc->webrtc_ == nullptr) {
    if (pc->pipeline_ != nullptr) gst_object_unref(pc->pipeline_);
    pc->pipeline_ = nullptr;
    return base::Fail("GStreamer element webrtcbin is missing");
  }
  gst_object_ref_sink(pc->pipeline_);
  shared->pipeline = pc->pipeline_;
  ++gLive;
  g_object_weak_ref(
      G_OBJECT(pc->pipeline_), [](gpointer, GObject*) { --gLive; }, nullptr);
  gst_bin_add(GST_BIN(pc->pipeline_), pc->webrtc_);

  g_object_set(pc->webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               static_cast<guint>(cfg.jitterLatency.count()), nullptr);
  for (const auto& url : cfg.iceServers) {
    if (url.rfind("stun:", 0) == 0) {
      g_object_set(pc->webrtc_, "stun-server", ("stun://" + url.substr(5)).c_str(), nullptr);
      break;
    }
  }

  // Nothing in the pipeline needs the application's main loop: its messages are dropped here,
  // errors are passed on.
  GstBus* bus = gst_element_get_bus(pc->pipeline_);
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer data) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          GError* err = nullptr;
          gst_message_parse_error(msg, &err, nullptr);
          const std::string text = err != nullptr ? err->message : "unknown error";
          if (err != nullptr) g_error_free(err);
          static_cast<Shared*>(data)->Call(&Shared::onError, text);
        }
        // A dropped message is the handler's to release: it holds its sender, the pipeline
        // among them, which would never be freed otherwise.
        gst_message_unref(msg);
        return GST_BUS_DROP;
      },
      shared, nullptr);
  gst_object_unref(bus);

  g_signal_connect(pc->webrtc_, "notify::ice-connection-state",
                   G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer data) {
                     GstWebRTCICEConnectionState s;
                     g_object_get(w, "ice-connection-state", &s, nullptr);
                     static_cast<Shared*>(data)->Call(
                         &Shared::onIce, EnumNick(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE, s));
                   }),
                   shared);
  g_signal_connect(
      pc->webrtc_, "notify::connection-state",
      G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState s;
        g_object_get(w, "connection-state", &s, nullptr);
        static_cast<Shared*>(data)->up->store(s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
        static_cast<Shared*>(data)->Call(&Shared::onConnection,
                                         EnumNick(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE, s));
      }),
      shared);
  g_signal_connect(pc->webrtc_, "notify::ice-gathering-state",
                   G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) {
                     auto* sh = static_cast<Shared*>(data);
                     { std::lock_guard lock(sh->gatherMu); }
                     sh->gathered.notify_all();
                   }),
                   shared);
  g_signal_connect(
      pc->webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        auto* sh = static_cast<Shared*>(data);
        std::lock_guard lock(sh->mu);
        if (sh->closed) return;
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
        std::string mime = "application/octet-stream";
        int pt = -1;
        if (caps != nullptr && gst_caps_get_size(caps) > 0) {
          const GstStructure* s = gst_caps_get_structure(caps, 0);
          const gchar* media = gst_structure_get_string(s, "media");
          const gchar* encoding = gst_structure_get_string(s, "encoding-name");
          if (media != nullptr && encoding != nullptr)
            mime = std::string(media) + "/" + Lower(encoding);
          gst_structure_get_int(s, "payload", &pt);
        }
        if (caps != nullptr) gst_caps_unref(caps);
        // Every incoming stream ends in a sink, read or not: an unlinked pad would stop the
        // stack's streaming. A sink nobody reads drops its oldest packets.
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 50u, "drop", TRUE,
                     "emit-signals", FALSE, nullptr);
        // The track takes the sink's packets from the first one on.
        std::shared_ptr<RemoteTrack> track(new RemoteTrack(sh->closedFlag, sink, mime, pt));
        gst_bin_add(GST_BIN(sh->pipeline), sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        const GstPadLinkReturn linked = gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
        gst_element_sync_state_with_parent(sink);
        if (linked != GST_PAD_LINK_OK) return;
        if (sh->onTrack) sh->onTrack(track);
      }),
      shared);

  if (gst_element_set_state(pc->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return base::Fail("the WebRTC pipeline does not start");

  GstObject* ice = nullptr;
  g_object_get(pc->webrtc_, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    for (const auto& address : cfg.localAddresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
      if (!added) {
        gst_object_unref(ice);
        return base::Fail("ICE cannot use local address " + address);
      }
    }
    // UPnP discovery holds up every gathering for about 200 ms and is of no use to a gate
    // behind a site's router.
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr)
      g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr)
        g_object_set(agent, "upnp", FALSE, nullptr);
      // Without keep-alive checks that expect an answer, ICE never notices a far end that
      // vanished without closing (its DTLS transport never closes either).
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck") != nullptr)
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }
  return pc;
}

PeerConnection::~PeerConnection() {
  Close();
}

base::Error PeerConnection::AddTrack(std::shared_ptr<LocalAudioTrack> track) {
  if (track == nullptr) return base::Error("no track");
  if (track_ != nullptr) return base::Error("the connection already has a track");
  track_ = std::move(track);
  track_->up_ = shared_->up;
  return {};
}

void PeerConnection::OnICEConnectionStateChange(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(shared_->mu);
  shared_->onIce = std::move(fn);
}
void PeerConnection::OnConnectionStateChange(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(shared_->mu);
  shared_->onConnection = std::move(fn);
}
void PeerConnection::OnTransportStateChange(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(shared_->mu);
  shared_->onTransport = std::move(fn);
}
void PeerConnection::OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> fn) {
  std::lock_guard lock(shared_->mu);
  shared_->onTrack = std::move(fn);
}
void PeerConnection::OnError(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(shared_->mu);
  shared_->onError = std::move(fn);
}

base::Error PeerConnection::SetRemoteDescription(const std::string& offerSdp) {
  auto sdp = ParseSdp(offerSdp);
  if (!sdp) return sdp.error();
  const auto offer = CheckOffer(*sdp);
  if (!offer) {
    gst_sdp_message_free(*sdp);
    return offer.error();
  }
  GstWebRTCSessionDescription* const desc =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, *sdp);

  // The outgoing track joins the session with the payload type the offer gave Opus: a payload
  // type of our own would not match the offer and the answer would not send.
  const int pt = offer->opusPayloadType;
  if (track_ != nullptr && pt >= 0 && !track_->bound_.load()) {
    // The pipeline takes a reference of its own; the track keeps its.
    gst_bin_add(GST_BIN(pipeline_), track_->pay_);
    g_object_set(track_->pay_, "pt", static_cast<guint>(pt), nullptr);
    const std::string capsText = base::Sprintf(
        "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=%d", pt);
    GstCaps* caps = gst_caps_from_string(capsText.c_str());
    GstPadTemplate* tmpl = gst_element_get_pad_template(webrtc_, "sink_%u");
    GstPad* sink = gst_element_request_pad(webrtc_, tmpl, nullptr, caps);
    gst_caps_unref(caps);
    // The answer names the track's stream as the track says.
    if (sink != nullptr &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid") != nullptr)
      g_object_set(sink, "msid", track_->streamId_.c_str(), nullptr);
    GstPad* paySink = gst_element_get_static_pad(track_->pay_, "sink");
    GstPad* paySrc = gst_element_get_static_pad(track_->pay_, "src");
    const bool linked = sink != nullptr && gst_pad_link(track_->src_, paySink) == GST_PAD_LINK_OK &&
                        gst_pad_link(paySrc, sink) == GST_PAD_LINK_OK;
    gst_object_unref(paySink);
    gst_object_unref(paySrc);
    if (sink != nullptr) gst_object_unref(sink);
    if (!linked) {
      gst_webrtc_session_description_free(desc);
      return base::Error("cannot add the audio track to the session");
    }
    gst_element_sync_state_with_parent(track_->pay_);
    if (!track_->startStream()) {
      gst_webrtc_session_description_free(desc);
      return base::Error("cannot start the audio track");
    }
    track_->bound_ = true;
  }

  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
  base::Error err = PromiseError(promise, "set-remote-description");
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  if (err) return err;

  watchTransports();
  return {};
}

void PeerConnection::watchTransports() {
  // The DTLS transports: a far end that closes its connection shows there at once, long
  // before ICE notices that it is gone. They exist once a description
  // is set (the local one, for an answer).
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc_, "get-transceivers", &transceivers);
  if (transceivers != nullptr) {
    std::lock_guard lock(shared_->mu);
    for (guint i = 0; i < transceivers->len; ++i) {
      auto* trans = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      GstWebRTCRTPReceiver* receiver = nullptr;
      g_object_get(trans, "receiver", &receiver, nullptr);
      if (receiver == nullptr) continue;
      GObject* transport = nullptr;
      g_object_get(receiver, "transport", &transport, nullptr);
      gst_object_unref(receiver);
      if (transport == nullptr) continue;
      if (std::find(shared_->transports.begin(), shared_->transports.end(), transport) !=
          shared_->transports.end()) {
        g_object_unref(transport);
        continue;
      }
      shared_->transports.push_back(transport);
      g_signal_connect(
          transport, "notify::state", G_CALLBACK(+[](GObject* t, GParamSpec*, gpointer data) {
            GstWebRTCDTLSTransportState s;
            g_object_get(t, "state", &s, nullptr);
            static_cast<Shared*>(data)->Call(&Shared::onTransport,
                                             EnumNick(GST_TYPE_WEBRTC_DTLS_TRANSPORT_STATE, s));
          }),
          shared_.get());
    }
    g_array_unref(transceivers);
  }

  // Every packet of the far end enters through an ICE source.
  ForEachElement(webrtc_, "nicesrc", [this](GstElement* source) {
    static constexpr char kProbed[] = "manless-probed";
    GstPad* src = gst_element_get_static_pad(source, "src");
    if (src == nullptr) return;
    if (g_object_get_data(G_OBJECT(src), kProbed) == nullptr) {
      g_object_set_data(G_OBJECT(src), kProbed, GINT_TO_POINTER(1));
      gst_pad_add_probe(
          src,
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            FromProbeData<std::atomic<std::int64_t>>(data).store(SteadyNanos());
            return GST_PAD_PROBE_OK;
          },
          ProbeData(shared_->lastReceived), FreeProbeData<std::atomic<std::int64_t>>);
    }
    gst_object_unref(src);
  });
}

std::optional<std::chrono::steady_clock::time_point> PeerConnection::LastReceived() const {
  const std::int64_t ns = shared_->lastReceived->load();
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

base::Result<std::string> PeerConnection::CreateAnswer() {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
  if (base::Error err = PromiseError(promise, "create-answer")) {
    gst_promise_unref(promise);
    return base::Fail(std::move(err));
  }
  GstWebRTCSessionDescription* answer = nullptr;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr)
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(promise);
  if (answer == nullptr) return base::Fail("no answer");
  if (track_ != nullptr) NameTrack(answer->sdp, track_->streamId_, track_->id_);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(answer);
  return out;
}

base::Error PeerConnection::SetLocalDescription(const std::string& answerSdp) {
  auto sdp = ParseSdp(answerSdp);
  if (!sdp) return sdp.error();
  GstWebRTCSessionDescription* const desc =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, *sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", desc, promise);
  base::Error err = PromiseError(promise, "set-local-description");
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  if (!err) watchTransports();
  return err;
}

bool PeerConnection::WaitGatheringComplete(std::stop_token stop,
                                           std::chrono::steady_clock::time_point deadline) {
  const auto complete = [this] {
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc_, "ice-gathering-state", &s, nullptr);
    return s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
  };
  std::unique_lock lock(shared_->gatherMu);
  return shared_->gathered.wait_until(lock, stop, deadline, complete);
}

std::string PeerConnection::LocalDescription() const {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc_, "local-description", &desc, nullptr);
  if (desc == nullptr) return {};
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return out;
}

void PeerConnection::Close() {
  if (pipeline_ == nullptr) return;
  std::vector<GObject*> transports;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    shared_->closedFlag->store(true);
    shared_->up->store(false);
    transports.swap(shared_->transports);
  }
  if (track_ != nullptr) track_->bound_ = false;
  bool connected = false;
  for (GObject* t : transports) {
    g_signal_handlers_disconnect_by_data(t, shared_.get());
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(t, "state", &state, nullptr);
    connected = connected || state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED;
    g_object_unref(t);
  }
  g_signal_handlers_disconnect_by_data(webrtc_, shared_.get());
  // A far end that is still there learns of the end at once rather than from the silence.
  if (connected) SendCloseNotify(webrtc_, kCloseNotifyLimit);
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipeline_);
  pipeline_ = nullptr;
  webrtc_ = nullptr;
}

}  // namespace webrtc
