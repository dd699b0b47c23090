// Fault points in the file system calls of this test executable.
//
// The executable defines rename() and fsync() itself; they forward to the C library, but let a
// test see which files were flushed to disk and end the process right before a rename, as a
// power cut at that instant would.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The next rename() ends the process with `status` instead (for a forked child).
void ExitAtNextRename(int status);

// Paths (as /proc/self/fd resolves them) that fsync() was called on, in order, and clearing them.
std::vector<std::string> SyncedPaths();
void ClearSyncedPaths();

}  // namespace testing_support
