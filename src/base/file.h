// Whole-file reads and crash-safe replacement of small files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads the whole file. Error texts name the operation and the path:
// "open config.yaml: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

// Replaces the contents of `path` with `data` so that a power cut at any instant leaves either
// the old or the new contents: the data goes to a new file in the same folder, is flushed to disk
// and renamed over the old one. An existing file keeps its permissions and must be writable; a
// new one gets `newFileMode`.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode);

}  // namespace base
