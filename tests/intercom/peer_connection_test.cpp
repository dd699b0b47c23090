// The gate's side of a WebRTC call: what the gate reads of an offer itself.
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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

}  // namespace
