// config.yaml (or .json) as written by hand or by an installer: any bytes must give a record or
// an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  (void)config::ParseYamlConfig(content);
  (void)config::ParseJsonConfig(content);
  return 0;
}
