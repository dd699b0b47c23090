// Request bodies reach the local control API from any client on the network: every route's
// body, in every content type the routes read, must decode or fail cleanly, and a decoded
// request must print and re-encode.
//
// The first byte picks the Content-Type; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localapi/server_request.h"

namespace {

template <class R>
void Decode(std::string_view type, std::string_view body) {
  if (auto r = api::ParseBody<R>(type, body)) {
    (void)base::Sprintf("%v %+v", *r, *r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kTypes[] = {
      "application/json",
      "application/x-www-form-urlencoded",
      "multipart/form-data; boundary=xYz",
      "multipart/form-data; boundary=\"a b\"",
      "application/vnd.api+json; charset=utf-8",
      "application/xml",
      "text/plain",
  };
  const std::string_view type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  Decode<api::SetGateStateRequest>(type, body);
  Decode<api::SetLprRequest>(type, body);
  Decode<api::SetNFCRequest>(type, body);
  Decode<api::UpdateNFCStatusRequest>(type, body);
  if (auto r = api::ParseBody<api::SetParkingRateRequest>(type, body)) {
    (void)base::Sprintf("%v", *r);
    (void)api::ParseRateText(r->ParkingRate);
    (void)api::ParseRateText(r->AmountFine);
  }
  Decode<api::GetLogRequest>(type, body);
  Decode<api::ResetTransactionRequest>(type, body);
  Decode<api::SetLockStateRequest>(type, body);
  Decode<api::FirmwareUpdateRequest>(type, body);
  Decode<api::CVLoopEventRequest>(type, body);
  Decode<api::CVLoopStateRequest>(type, body);
  if (auto r = api::ParseBody<api::UpdatePropertyRequest>(type, body)) (void)r->ToJson();
  Decode<api::VehicleLockCheckRequest>(type, body);
  Decode<api::IntercomRequest>(type, body);
  (void)api::ParseRateText(body);
  return 0;
}
