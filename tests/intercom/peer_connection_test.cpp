// The gate's side of a WebRTC call against a console of the test's own, over loopback: what the
// gate reads of an offer, what it sends before and after the connection is up, and the STUN
// server that gives it its public address.
#include "webrtc/peer_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/gofmt.h"
#include "base/task_group.h"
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

// A STUN server on loopback: answers each Binding Request with a fixed mapped address (the
// "public" one a server on the internet would see) and counts the requests.
class StunResponder {
 public:
  // `mapped4`: the mapped IPv4 address; IPv6 requests get 2001:db8::42 (a documentation address:
  // nothing is ever sent to it, the answer that carries it is only read).
  explicit StunResponder(const char* mapped4) {
    ::inet_pton(AF_INET, mapped4, &mapped4_);
    ::inet_pton(AF_INET6, "2001:db8::42", &mapped6_);
    v4_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(v4_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(v4_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // "localhost" may name ::1 before 127.0.0.1: the same port there too, where there is one.
    v6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int only = 1;
    ::setsockopt(v6_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(static_cast<std::uint16_t>(port_));
    if (::bind(v6_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ::close(v6_);
      v6_ = -1;
    }
    tasks_.spawn([this](std::stop_token stop) { serve(stop); });
  }
  ~StunResponder() {
    tasks_.request_stop();
    tasks_.join();
    if (v4_ >= 0) ::close(v4_);
    if (v6_ >= 0) ::close(v6_);
  }
  int port() const { return port_; }
  bool ipv6() const { return v6_ >= 0; }
  int requests() const { return requests_.load(); }

 private:
  void serve(std::stop_token stop) {
    std::array<pollfd, 2> fds{pollfd{v4_, POLLIN, 0}, pollfd{v6_, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (const pollfd& p : fds)
        if (p.fd >= 0 && (p.revents & POLLIN)) answer(p.fd);
    }
  }

  void answer(int fd) {
    std::array<std::uint8_t, 1500> in{};
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 20 || in[0] != 0x00 || in[1] != 0x01) return;  // a Binding Request
    ++requests_;
    // With the magic cookie the request is of today's STUN, which the answer follows with an
    // XOR-MAPPED-ADDRESS (XORed with the cookie and the transaction id) and a FINGERPRINT;
    // without it, of classic STUN, which reads a plain MAPPED-ADDRESS.
    const bool modern = in[4] == 0x21 && in[5] == 0x12 && in[6] == 0xA4 && in[7] == 0x42;
    const bool v6 = from.ss_family == AF_INET6;
    const auto* port =
        reinterpret_cast<const std::uint8_t*>(v6 ? &reinterpret_cast<sockaddr_in6&>(from).sin6_port
                                                 : &reinterpret_cast<sockaddr_in&>(from).sin_port);
    const std::uint8_t* address =
        v6 ? mapped6_.s6_addr : reinterpret_cast<const std::uint8_t*>(&mapped4_);
    const int addressLength = v6 ? 16 : 4;

    std::vector<std::uint8_t> out(in.begin(), in.begin() + 20);
    out[0] = 0x01;  // Binding Success
    out.insert(out.end(), {0x00, static_cast<std::uint8_t>(modern ? 0x20 : 0x01), 0x00,
                           static_cast<std::uint8_t>(4 + addressLength), 0x00,
                           static_cast<std::uint8_t>(v6 ? 0x02 : 0x01)});
    const std::uint8_t* mask = modern ? &in[4] : nullptr;
    for (int i = 0; i < 2; ++i)
      out.push_back(port[i] ^ (mask ? mask[i] : 0));
    for (int i = 0; i < addressLength; ++i)
      out.push_back(address[i] ^ (mask ? mask[i] : 0));
    const auto setLength = [&out](std::size_t body) {
      out[2] = static_cast<std::uint8_t>(body >> 8);
      out[3] = static_cast<std::uint8_t>(body);
    };
    setLength(out.size() - 20);
    if (modern) {
      setLength(out.size() - 20 + 8);
      const std::uint32_t crc = Crc32(out) ^ 0x5354554eu;
      out.insert(out.end(), {0x80, 0x28, 0x00, 0x04, static_cast<std::uint8_t>(crc >> 24),
                             static_cast<std::uint8_t>(crc >> 16),
                             static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    }
    ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  static std::uint32_t Crc32(const std::vector<std::uint8_t>& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
      crc ^= byte;
      for (int k = 0; k < 8; ++k)
        crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  }

  int v4_ = -1, v6_ = -1, port_ = 0;
  in_addr mapped4_{};
  in6_addr mapped6_{};
  std::atomic<int> requests_{0};
  base::TaskGroup tasks_;
};

TEST(PeerConnection, ANamedStunServerIsAskedAndItsAnswerIsACandidate) {
  // A gate behind a site's router learns its public address from the STUN server its build
  // names (by host name); the answer carries it, so that a console outside can reach the gate.
  StunResponder stun("127.0.0.42");
  ASSERT_GT(stun.port(), 0);
  webrtc::Configuration cfg;
  cfg.iceServers = {base::Sprintf("stun:localhost:%d", static_cast<std::int64_t>(stun.port()))};
  cfg.localAddresses = {"127.0.0.1"};
  if (stun.ipv6()) cfg.localAddresses.push_back("::1");
  GateSide gate(cfg);
  WebRtcConsole console({.toneHz = 440});
  auto offer = console.Offer();
  ASSERT_TRUE(offer) << offer.error().text();
  const std::string answer = gate.Answer(*offer);
  EXPECT_GT(stun.requests(), 0) << "the STUN server was not asked";
  EXPECT_NE(answer.find("typ srflx"), std::string::npos) << answer;
}

}  // namespace
