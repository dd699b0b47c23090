// Checksums of files as lower-case hexadecimal text: how downloaded builds are checked against
// the checksum their version document names.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

enum class Digest { kMD5, kSHA256 };

// The digest of the whole file at `path` ("d41d8cd98f00b204e9800998ecf8427e" for an empty file
// with kMD5). Open and read errors name the path: "open x: no such file or directory".
Result<std::string> FileDigestHex(const std::string& path, Digest kind);

}  // namespace base
