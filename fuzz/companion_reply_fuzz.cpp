// The companion service's replies on its socket: any bytes give a reply with the fields that
// parsed, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "maintenance/companion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)maintenance::ParseUdsResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
