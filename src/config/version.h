// What this build is. Compared with the update server, sent to the display, answered on the
// local API and written to the version file.
#pragma once

#include <string_view>

namespace config {

inline constexpr std::string_view kVersion = "1.29.0-uat-qov";
inline constexpr std::string_view kChangeLog = "Add error code handler for QOV Transaction";

}  // namespace config
