// What this build is. Compared with the update server, sent to the display, answered on the
// local API and written to the version file.
#pragma once

#include <string_view>

namespace config {

inline constexpr std::string_view kVersion = "1.29.0-uat-qov";
inline constexpr std::string_view kChangeLog = "Add error code handler for QOV Transaction";

// The earlier build kept beside this one, which a rollback swaps back in.
inline constexpr std::string_view kRollbackVersion = "1.28.2";
inline constexpr std::string_view kRollbackChangeLog =
    "Fix checksum bug in OTA Update for frontend";

}  // namespace config
