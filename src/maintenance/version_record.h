// "version_manless.txt": the running and newest versions of the gate program and of the display
// front end, as four key="value" lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace maintenance {

inline constexpr std::string_view kVersionFile = "version_manless.txt";

struct VersionManless {
  std::string ManlessCurrentVersion;
  std::string ManlessOtaVersion;
  std::string FeCurrentVersion;
  std::string FeOtaVersion;
};

// The file's exact text for `v`.
std::string FormatVersionManless(const VersionManless& v);
// The values of a file's text; keys it does not hold stay empty. Each line is trimmed of blanks;
// empty lines, lines beginning with "#" and lines without "=" are skipped; key and value are
// trimmed and the value loses its double quotes at both ends.
VersionManless ParseVersionManless(std::string_view text);

// Reads the record; a missing file is written empty and read as empty.
base::Result<VersionManless> ReadVersionManless(
    const std::string& path = std::string(kVersionFile));
// Replaces the record (0644 when created).
base::Error WriteVersionManless(const VersionManless& v,
                                const std::string& path = std::string(kVersionFile));
// Reads the record, lets `change` set some of its values and writes it back. Start-up and the
// front end's scheduler both do this; within the process one at a time, so that neither loses
// the other's values.
base::Error UpdateVersionManless(const std::function<void(VersionManless&)>& change,
                                 const std::string& path = std::string(kVersionFile));

}  // namespace maintenance
