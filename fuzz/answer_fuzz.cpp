// Backend answers arrive from the network: any body must decode or fail cleanly, and a decoded
// answer must print.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/answer.h"
#include "backend/time_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  api::ApiClientResponse r;
  if (!r.Decode(body)) {
    (void)base::Sprintf("%v", r);
    (void)api::TextOf(r.Data, "plate_number");
    (void)api::NumberOf(r.Data, "lpr_detected");
  }
  api::StatusResponse s;
  (void)s.Decode(body);
  (void)api::ParseTimeText(body);
  return 0;
}
