// Request heads reach the local control API from any client on the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/form.h"
#include "api/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)api::ParseRequestHead(text);
  (void)api::DecodeForm(text);
  return 0;
}
