/*
 * Runs a GStreamer pipeline whose webrtcbin sends a live sine tone, either Opus at 48 kHz or PCMU
 * at 8 kHz. Each incoming source pad gets an Opus decode branch ending in an appsink. Callbacks on
 * GStreamer's threads append the decoded samples and copies of the RTP payloads to buffers guarded
 * by mu_, which the test reads from its own thread. The test calls Offer, hands the SDP to the
 * gate, then passes the gate's answer to Accept. HangUp or Vanish ends the call.
 */
#include "support/webrtc_console.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/gofmt.h"
#include "webrtc/peer_connection.h"

namespace testing_support {
namespace {

// Blocks until the promise settles. A reply with an "error" field becomes a failure carrying that
// error's message; otherwise the result is a copy of the reply that the caller frees, or nullptr
// when no structure came back.
base::Result<GstStructure*> Reply(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return base::Fail("no reply");
  const GstStructure* r = gst_promise_get_reply(promise);
  if (r != nullptr && gst_structure_has_field(r, "error")) {
    GError* err = nullptr;
    gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err != nullptr ? err->message : "error";
    if (err != nullptr) g_error_free(err);
    return base::Fail(text);
  }
  return r != nullptr ? gst_structure_copy(r) : nullptr;
}

}  // namespace

// Holds the console's ICE agent's thread while the console has vanished.
struct WebRtcConsole::Freeze {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // The flag is set under mu before the notify, so a waiter checking its predicate cannot miss the
  // release; calling Release again changes nothing.
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

WebRtcConsole::WebRtcConsole(Options options) : options_(std::move(options)) {
  static std::once_flag once;
  // gst_init runs once per process, however many consoles a test creates.
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  // The tone's volume is a fraction of full scale: the default amplitude of 600 gives about 0.018.
  const double volume = options_.amplitude / 32767.0;
  const std::string send =
      options_.opus
          ? base::Sprintf(
                "audiotestsrc name=tone is-live=true samplesperbuffer=480 wave=sine freq=%v "
                "volume=%v ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! "
                "opusenc frame-size=10 ! "
                "rtpopuspay pt=111 ! "
                "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! "
                "w.",
                options_.toneHz, volume)
          : base::Sprintf(
                "audiotestsrc name=tone is-live=true wave=sine freq=%v volume=%v ! audioconvert ! "
                "audioresample ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay pt=0 ! "
                "application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=8000 ! w.",
                options_.toneHz, volume);
  GError* err = nullptr;
  pipeline_ =
      gst_parse_launch((base::Sprintf("webrtcbin name=w bundle-policy=max-bundle latency=%d ",
                                      options_.jitterLatencyMs) +
                        send)
                           .c_str(),
                       &err);
  // On a parse error webrtc_ stays null, so Offer fails with its own message instead of crashing.
  if (err != nullptr) {
    // A missing GStreamer plugin: the console offers nothing and the test fails on that.
    g_error_free(err);
    return;
  }
  webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "w");
  // The handler is connected before the pipeline plays, so no incoming pad can appear unhandled.
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&WebRtcConsole::OnPad), this);
  // This release store pairs with the acquire loads in the callbacks (see published_).
  published_.store(true, std::memory_order_release);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  // Each listed address is added to the ICE agent, limiting its host candidates to those
  // addresses.
  for (const auto& a : options_.localAddresses) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
  }
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_set(agent, "upnp", FALSE, nullptr);
  g_object_unref(agent);
  g_object_unref(ice);
}

WebRtcConsole::~WebRtcConsole() {
  if (freeze_) freeze_->Release();
  HangUp();
}

// Only source pads, which carry the gate's incoming media, get a decode branch.
void WebRtcConsole::OnPad(GstElement*, GstPad* pad, void* data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto* self = static_cast<WebRtcConsole*>(data);
  (void)self->published_.load(std::memory_order_acquire);
  GstElement* bin = gst_parse_bin_from_description(
      "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
      "audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=heard sync=false",
      TRUE, nullptr);
  gst_bin_add(GST_BIN(self->pipeline_), bin);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "heard");
  GstAppSinkCallbacks callbacks{};
  // The lambda captures nothing, so it converts to the plain function pointer GstAppSinkCallbacks
  // needs. Samples are 16-bit, hence size / 2. onLoud_ runs with mu_ held, so it must not call a
  // method of this console that locks mu_; for example, a buffer peaking at 700 fires it when the
  // threshold is 600.
  callbacks.new_sample = [](GstAppSink* s, gpointer d) -> GstFlowReturn {
    auto* me = static_cast<WebRtcConsole*>(d);
    (void)me->published_.load(std::memory_order_acquire);
    GstSample* sample = gst_app_sink_pull_sample(s);
    if (sample == nullptr) return GST_FLOW_OK;
    GstMapInfo map;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      const auto* p = reinterpret_cast<const std::int16_t*>(map.data);
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(me->mu_);
      me->heard_.insert(me->heard_.end(), p, p + map.size / 2);
      if (me->onLoud_) {
        int peak = 0;
        for (std::size_t i = 0; i < map.size / 2; ++i)
          peak = std::max(peak, std::abs(static_cast<int>(p[i])));
        if (peak > me->loudThreshold_) me->onLoud_(now);
      }
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
  gst_object_unref(sink);
  // The branch is added to a pipeline that is already playing and must be brought to the same
  // state by hand.
  gst_element_sync_state_with_parent(bin);
  // The probe sees the RTP packets before depayloading; past 1000 payloads, further ones are
  // dropped.
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto* me = static_cast<WebRtcConsole*>(data);
        (void)me->published_.load(std::memory_order_acquire);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        if (buf == nullptr || !gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
        const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        std::vector<std::uint8_t> copy(payload, payload + gst_rtp_buffer_get_payload_len(&rtp));
        gst_rtp_buffer_unmap(&rtp);
        std::lock_guard lock(me->mu_);
        if (me->received_.size() < 1000) me->received_.push_back(std::move(copy));
        return GST_PAD_PROBE_OK;
      },
      self, nullptr);
  // The bin was built with ghost pads, so its "sink" pad leads to rtpopusdepay.
  GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

base::Result<std::string> WebRtcConsole::Offer() {
  if (webrtc_ == nullptr) return base::Fail("no console pipeline (GStreamer plugins missing?)");
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
  auto reply = Reply(p);
  gst_promise_unref(p);
  if (!reply) return base::Fail(reply.error());
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_structure_free(*reply);
  if (offer == nullptr) return base::Fail("no offer");
  p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", offer, p);
  auto set = Reply(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(offer);
  if (!set) return base::Fail(set.error());
  if (*set != nullptr) gst_structure_free(*set);
  // Polls for up to 500 × 10 ms = 5 s; if gathering has not completed by then, the description is
  // returned with whatever candidates it has.
  for (int i = 0; i < 500; ++i) {
    GstWebRTCICEGatheringState s;
    g_object_get(webrtc_, "ice-gathering-state", &s, nullptr);
    if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  GstWebRTCSessionDescription* local = nullptr;
  // The local description, read after gathering, carries the candidates the offer from
  // create-offer lacked.
  g_object_get(webrtc_, "local-description", &local, nullptr);
  if (local == nullptr) return base::Fail("no local description");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return out;
}

base::Error WebRtcConsole::Accept(const std::string& answerSdp) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(answerSdp.c_str(), &sdp) != GST_SDP_OK)
    return base::Error("bad answer");
  // The new description takes ownership of sdp, so freeing answer frees sdp too.
  GstWebRTCSessionDescription* answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", answer, p);
  auto reply = Reply(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(answer);
  if (!reply) return reply.error();
  // set-remote-description may reply with no structure; only a real one is freed.
  if (*reply != nullptr) gst_structure_free(*reply);
  return {};
}

std::vector<std::vector<std::uint8_t>> WebRtcConsole::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t WebRtcConsole::HeardCount() const {
  std::lock_guard lock(mu_);
  return heard_.size();
}

// Returns at most the last `samples` samples: asking for 100 when 40 have been heard gives those
// 40.
std::vector<std::int16_t> WebRtcConsole::HeardTail(std::size_t samples) const {
  std::lock_guard lock(mu_);
  const std::size_t n = std::min(samples, heard_.size());
  return {heard_.end() - static_cast<std::ptrdiff_t>(n), heard_.end()};
}

// Polls every 10 ms and returns false only once the limit has passed with too few samples heard.
bool WebRtcConsole::WaitHeard(std::size_t samples, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (HeardCount() < samples) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Uses the same scale as the constructor and does nothing without a pipeline or its "tone"
// element.
void WebRtcConsole::SetAmplitude(int amplitude) {
  if (pipeline_ == nullptr) return;
  GstElement* tone = gst_bin_get_by_name(GST_BIN(pipeline_), "tone");
  if (tone == nullptr) return;
  g_object_set(tone, "volume", amplitude / 32767.0, nullptr);
  gst_object_unref(tone);
}

void WebRtcConsole::OnLoud(int threshold,
                           std::function<void(std::chrono::steady_clock::time_point)> fn) {
  // Setting both under mu_ means a sample callback sees the threshold and the function from the
  // same call.
  std::lock_guard lock(mu_);
  loudThreshold_ = threshold;
  onLoud_ = std::move(fn);
}

// Once the pipeline is gone this returns at once, so an explicit HangUp followed by the destructor
// tears down only once.
void WebRtcConsole::HangUp() {
  if (pipeline_ == nullptr) return;
  if (freeze_) {
    // A console that vanished says nothing more.
    freeze_->Release();
  } else {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc_, "connection-state", &state, nullptr);
    // close_notify is attempted only on a connected peer connection, with up to 500 ms for it to
    // be sent.
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
      if (!webrtc::SendCloseNotify(webrtc_, std::chrono::milliseconds(500))) {
        std::fprintf(stderr, "console: close_notify not sent\n");
      } else {
        // The alert has left the encoder; its ICE agent gets a moment to put it on the wire
        // before the pipeline (and the agent's sockets) go.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }
  // Setting the state to NULL stops the threads before the element references are dropped;
  // clearing both pointers makes later calls no-ops.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  if (webrtc_ != nullptr) gst_object_unref(webrtc_);
  gst_object_unref(pipeline_);
  pipeline_ = nullptr;
  webrtc_ = nullptr;
}

void WebRtcConsole::Vanish() {
  // Only the first call freezes anything; later calls and calls after HangUp return at once.
  if (pipeline_ == nullptr || freeze_) return;
  freeze_ = std::make_shared<Freeze>();
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  GMainContext* context = nullptr;
  g_object_get(agent, "main-context", &context, nullptr);
  // The heap copy of the shared_ptr keeps Freeze alive until GLib's destroy callback deletes it,
  // even if the console's own pointer goes first.
  auto* held = new std::shared_ptr<Freeze>(freeze_);
  // The function queued at high priority on the ICE agent's main context blocks that context's
  // thread until Release, so the agent answers nothing, much as a dead network would.
  g_main_context_invoke_full(
      context, G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto& f = **static_cast<std::shared_ptr<Freeze>*>(data);
        std::unique_lock lock(f.mu);
        f.cv.wait(lock, [&] { return f.released; });
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Freeze>*>(data); });
  // The agent's context is a plain pointer property: no reference came with it.
  g_object_unref(agent);
  g_object_unref(ice);
  // Its outgoing media stops too.
  gst_element_set_state(pipeline_, GST_STATE_PAUSED);
}

// Tries 381 frequencies, from 100 to 2000 Hz in 5 Hz steps, with one Goertzel pass over all
// samples for each. Because the comparison is strict, the lowest frequency wins a tie; with no
// samples every power is 0, so the result is 100.
double DominantFrequency(std::span<const std::int16_t> samples, int rate) {
  double best = 0, bestPower = -1;
  for (double f = 100; f <= 2000; f += 5) {
    // Goertzel.
    const double w = 2 * M_PI * f / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const std::int16_t x : samples) {
      const double s0 = x + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (power > bestPower) {
      bestPower = power;
      best = f;
    }
  }
  return best;
}

}  // namespace testing_support
