// Owned descriptors, whole-file reads, crash-safe replacement of small files, and the small file
// questions of the installers (is it there, remove it, make a folder's entries durable).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Owns a file descriptor: closed on every way out of the scope that holds it.
struct Fd {
  int fd = -1;
  ~Fd();
};

// Reads the whole file. Error texts name the operation and the path:
// "open config.yaml: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

// Replaces the contents of `path` with `data` so that a power cut at any instant leaves either
// the old or the new contents: the data goes to a new file in the same folder, is flushed to disk
// and renamed over the old one. An existing file keeps its permissions and must be writable; a
// new one gets `newFileMode`.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode);

// `dir` and `name` as one path ("./" and "x" give "./x").
std::string JoinPath(const std::string& dir, const std::string& name);
// Whether `name` exists in `dir`: false without error when it does not, false with the error
// when it cannot be told ("stat dir/name: permission denied").
Result<bool> IsFileExist(const std::string& dir, const std::string& name);
// Removes `name` from `dir` ("remove dir/name: no such file or directory").
Error DeleteFile(const std::string& dir, const std::string& name);
// Flushes the entries of folder `dir` (created, renamed, removed files) to disk.
Error SyncDir(const std::string& dir);
// Flushes the contents and attributes of the file at `path` to disk.
Error SyncFile(const std::string& path);
// Flushes everything written to the file system that holds `path` to disk.
Error SyncFileSystem(const std::string& path);

}  // namespace base
