// The gate's side of a WebRTC call against a console of the test's own, over loopback: what the
// gate reads of an offer, and what it sends before and after the connection is up.
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "intercom/intercom.h"
#include "support/eventually.h"
#include "support/webrtc_console.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::WebRtcConsole;

// An SDP offer with one media section per line of `media` ("audio 9", "video 0", ...), each
// offering Opus as payload type 111, plus `extra` lines in each section.
std::string Offer(const std::vector<std::string>& media, const std::string& extra = "") {
  std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (const auto& m : media)
    sdp += "m=" + m +
           " UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:111 opus/48000/2\r\n" + extra;
  return sdp;
}

TEST(ReadOffer, AnOfferNeedsAnAudioSection) {
  struct Row {
    const char* name;
    std::string sdp;
    std::string error;  // empty: read
    int opus = -1;
  } rows[] = {
      {"audio with Opus", Offer({"audio 9"}), "", 111},
      {"Opus in the second audio section", Offer({"audio 9", "audio 9"}), "", 111},
      {"audio without Opus", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n", "",
       -1},
      {"Opus by another payload type, in capitals",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 OPUS/48000/2\r\n", "", 96},
      {"a payload type beyond RTP's range",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 300\r\na=rtpmap:300 opus/48000/2\r\n", "", -1},
      {"audio that waits to join a bundle", Offer({"video 9", "audio 0"}, "a=bundle-only\r\n"), "",
       111},
      {"no media section", "v=0\r\n", "invalid SDP: no audio section"},
      {"video only", Offer({"video 9"}), "invalid SDP: no audio section"},
      {"audio declined", Offer({"audio 0", "video 9"}), "invalid SDP: no audio section"},
      {"more sections than a call has", Offer(std::vector<std::string>(9, "audio 9")),
       "invalid SDP: 9 media sections, at most 8 are answered"},
      {"no SDP", "hello", "invalid SDP: no session description"},
      {"nothing", "", "invalid SDP"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto offer = webrtc::ReadOffer(r.sdp);
    if (!r.error.empty()) {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error().text(), r.error);
      continue;
    }
    ASSERT_TRUE(offer) << offer.error().text();
    EXPECT_EQ(offer->opusPayloadType, r.opus);
  }
}

// The gate's side of a call: a connection with the intercom's outgoing track, answering on
// loopback.
struct GateSide {
  explicit GateSide(webrtc::Configuration c = {}) : cfg(std::move(c)) {
    if (cfg.localAddresses.empty()) cfg.localAddresses = {"127.0.0.1"};
    auto created = webrtc::PeerConnection::Create(cfg);
    EXPECT_TRUE(created) << created.error().text();
    if (created) pc = std::move(*created);
    auto t = webrtc::LocalAudioTrack::Create("audio/opus", "audio", "intercom");
    EXPECT_TRUE(t);
    if (t) track = *t;
    if (pc != nullptr && track != nullptr) {
      EXPECT_FALSE(pc->AddTrack(track));
    }
    if (pc != nullptr) {
      pc->OnConnectionStateChange([this](const std::string& state) {
        if (state == "connected") connected = true;
      });
    }
  }
  ~GateSide() {
    if (pc != nullptr) pc->Close();
  }

  // The answer to `offer`, with the candidates gathered within `limit`.
  std::string Answer(const std::string& offer, std::chrono::milliseconds limit = 10s) {
    if (pc == nullptr) return {};
    EXPECT_FALSE(pc->SetRemoteDescription(offer));
    auto answer = pc->CreateAnswer();
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_FALSE(pc->SetLocalDescription(*answer));
    EXPECT_TRUE(pc->WaitGatheringComplete(std::stop_token{}, base::SteadyClock::now() + limit));
    return pc->LocalDescription();
  }

  webrtc::Configuration cfg;
  std::unique_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::LocalAudioTrack> track;
  std::atomic<bool> connected{false};
};

// Opus packets of a tone at `hz`, one per 10 ms.
class Tone {
 public:
  explicit Tone(double hz) : hz_(hz) {
    auto enc = intercom::createOpusEncoder(intercom::IntercomConfig{});
    EXPECT_TRUE(enc);
    if (enc) enc_ = std::move(*enc);
  }
  std::vector<std::uint8_t> Next() {
    std::array<std::int16_t, 480> pcm{};
    for (auto& s : pcm)
      s = static_cast<std::int16_t>(3000 *
                                    std::sin(2 * M_PI * hz_ * static_cast<double>(n_++) / 48000.0));
    std::vector<std::uint8_t> packet(1500);
    const int len = enc_ ? opus_encode(enc_.get(), pcm.data(), 480, packet.data(),
                                       static_cast<opus_int32>(packet.size()))
                         : -1;
    packet.resize(static_cast<std::size_t>(std::max(len, 0)));
    return packet;
  }

 private:
  double hz_;
  std::int64_t n_ = 0;
  intercom::OpusEncoderPtr enc_;
};

TEST(PeerConnection, WhatTheMicrophoneSaidBeforeTheConnectionWasUpIsNotSent) {
  // Between the answer and the connection (ICE, then DTLS) the microphone goes on. What it said
  // meanwhile is stale once the far end could hear it, and reaching it all at once it would set
  // the far end's jitter buffer back by as much for the first seconds of the call.
  GateSide gate;
  WebRtcConsole console({.toneHz = 440});
  auto offer = console.Offer();
  ASSERT_TRUE(offer) << offer.error().text();
  const std::string answer = gate.Answer(*offer);

  Tone before(1000), after(600);
  std::set<std::vector<std::uint8_t>> stale, fresh;
  // Microphone frames, as they come, before the console has even seen the answer.
  for (int i = 0; i < 30; ++i) {
    auto packet = before.Next();
    EXPECT_FALSE(gate.track->WriteSample(packet, 10ms));
    stale.insert(std::move(packet));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(console.Accept(answer));
  ASSERT_TRUE(Eventually([&] { return gate.connected.load(); })) << "the call does not connect";
  for (int i = 0; i < 100 && console.Received().size() < 20; ++i) {
    auto packet = after.Next();
    EXPECT_FALSE(gate.track->WriteSample(packet, 10ms));
    fresh.insert(std::move(packet));
    std::this_thread::sleep_for(10ms);
  }
  const auto received = console.Received();
  ASSERT_GE(received.size(), 20u) << "the console hears nothing";
  int old = 0;
  for (const auto& payload : received)
    old += stale.contains(payload) && !fresh.contains(payload);
  EXPECT_EQ(old, 0) << "packets written before the connection was up reached the console";
}

}  // namespace
