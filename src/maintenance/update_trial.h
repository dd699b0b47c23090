// An update on trial. A swap of the gate program (an update or a rollback) does not count until
// the new build has shown that it serves: it leaves a small record of the swap in the working
// folder, which the new build removes once it has served for a while (the commit). Until then,
// something that does not depend on the new build running at all, the update guard that the
// service manager runs before each start, counts the new build's starts; after a few starts
// without a commit, or at once when the new build cannot even be executed, it puts the previous
// build back and records why. The next start of the gate reports it, and the start-up update
// check does not install that build again on its own.
//
// Files, in the working folder, each replaced whole (a power cut leaves the old or the new one):
//   update_pending.json      {"previous": "manless_1.29.0-uat-qov", "version": "1.30.0",
//                             "md5": "<the new build's MD5>", "starts": 0}
//   update_rolled_back.json  {"version": "1.30.0", "md5": "...", "why": "...",
//                             "at": "2026-01-02 03:04:05", "reported": false}
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace maintenance {

inline constexpr std::string_view kPendingUpdateFile = "update_pending.json";
inline constexpr std::string_view kRolledBackFile = "update_rolled_back.json";
// The executable the service manager starts.
inline constexpr std::string_view kExecutable = "manless";
// How many starts a new build has to commit itself in.
inline constexpr int kTrialStarts = 3;

struct PendingUpdate {
  std::string previous;  // the name the previous build is kept under
  std::string version;   // the new build's version
  std::string md5;       // the new build's: tells whether "manless" is still the build on trial
  int starts = 0;        // starts of the new build the guard has counted
};

struct RolledBackUpdate {
  std::string version;
  std::string md5;
  std::string why;
  std::string at;  // local time, "YYYY-MM-DD hh:mm:ss"
  bool reported = false;
};

// A missing record is none; a record that cannot be read or parsed is an error.
base::Result<std::optional<PendingUpdate>> ReadPendingUpdate();
base::Error WritePendingUpdate(const PendingUpdate& p);
base::Error RemovePendingUpdate();
base::Result<std::optional<RolledBackUpdate>> ReadRolledBackUpdate();
base::Error WriteRolledBackUpdate(const RolledBackUpdate& r);
base::Error RemoveRolledBackUpdate();

// Why the kernel would refuse to run the file at `path` on this machine, as far as can be told
// without running it: not a regular file, not executable by this user, neither a program of this
// machine's kind (ELF of the same class, byte order and machine as this process) nor a script
// whose interpreter is there. An empty error when it looks runnable.
base::Error CheckExecutable(const std::string& path);

// The update guard's step before a start. Nothing without a record. A record whose build is no
// longer "manless" (the package put its own build in place) is dropped. Otherwise the start is
// counted, and the previous build is put back when "manless" cannot be executed or has had
// `maxStarts` starts without a commit. What happened, for the service manager's journal; empty
// when nothing did.
std::string GuardStart(int maxStarts, std::chrono::system_clock::time_point now);

}  // namespace maintenance
