// Version documents of the update server: three lines naming the newest version of a program,
// where to download it and its checksum. The gate program's, the companion service's and the
// display front end's documents share the form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace maintenance {

struct VersionDocument {
  std::string version;   // line 1
  std::string url;       // line 2: the executable
  std::string checksum;  // line 3: lower-case hexadecimal (MD5, or SHA-256 for the front end)
  // Line 4, when there is one: the front end's document may name its start script's SHA-256
  // there. Empty otherwise.
  std::string scriptChecksum;
};

// The first three lines of `body` (split at "\n"), and a fourth when there is one; further lines
// are ignored. `trimmed` trims
// blanks around each; otherwise they are taken as they stand, a "\r" included. Fewer than three
// lines fail with "version.txt does not have enough lines, expected at least 3".
base::Result<VersionDocument> ParseVersionDocument(std::string_view body, bool trimmed);

// A downloaded build is stored as "manless_" followed by its version, so a version must not be
// able to name anything outside the working folder: one containing "/" or NUL, or "." or "..",
// is refused.
base::Error CheckVersionName(std::string_view version);

}  // namespace maintenance
