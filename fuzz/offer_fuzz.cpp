// An operator's offer reaches the gate from anyone on the network: the signalling route's body,
// the Base64 text in it and the SDP it carries must each decode or fail cleanly, as far as the
// gate reads them itself (what the WebRTC stack makes of an offer the gate passes on is the
// stack's).
//
// The first byte says what the rest is: the route's body (its content type chosen by the same
// byte), the Base64 text of an offer, or an offer's SDP.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "localapi/server_request.h"
#include "webrtc/peer_connection.h"

namespace {

void Offer(std::string_view base64) {
  if (auto sdp = base::Base64Decode(base64)) (void)webrtc::ReadOffer(*sdp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kTypes[] = {
      "application/json",
      "application/x-www-form-urlencoded",
      "application/xml",
  };
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto r = api::ParseBody<api::IntercomRequest>(kTypes[data[0] / 3 % 3], rest))
        Offer(r->Sdp);
      break;
    case 1:
      Offer(rest);
      break;
    default:
      (void)webrtc::ReadOffer(std::string(rest));
  }
  return 0;
}
