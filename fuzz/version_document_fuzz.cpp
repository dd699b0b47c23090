// Version documents from the update server and the version record file: any bytes must give
// values or an error, never a crash, and a version the name check lets through never leaves the
// working folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "maintenance/version_document.h"
#include "maintenance/version_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  for (const bool trimmed : {false, true}) {
    const auto doc = maintenance::ParseVersionDocument(content, trimmed);
    if (doc && !maintenance::CheckVersionName(doc->version)) {
      const std::string name = "manless_" + doc->version;
      if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        std::abort();
      }
    }
  }
  const maintenance::VersionManless v = maintenance::ParseVersionManless(content);
  // Writing what was read and reading it again is just as safe.
  (void)maintenance::ParseVersionManless(maintenance::FormatVersionManless(v));
  return 0;
}
