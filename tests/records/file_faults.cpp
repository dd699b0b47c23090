/*
 * Overrides rename() and fsync() for the whole process; each resolves the C library's definition
 * with dlsym(RTLD_NEXT) on its first call and forwards to it. rename() first takes any armed exit
 * status, so one ExitAtNextRename call cuts exactly one rename. fsync() appends the descriptor's
 * resolved path to a list guarded by the mutex that SyncedPaths and ClearSyncedPaths also take.
 */
#include "records/file_faults.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace testing_support {
namespace {

// -1 means disarmed; the exchange(-1) in rename() reads and disarms in one step, so of several
// concurrent renames only one can see the status.
std::atomic<int> gExitAtRename{-1};

std::mutex& SyncedMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& Synced() {
  static std::vector<std::string> paths;
  return paths;
}

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void ExitAtNextRename(int status) {
  gExitAtRename.store(status);
}

std::vector<std::string> SyncedPaths() {
  std::lock_guard lock(SyncedMutex());
  return Synced();
}

void ClearSyncedPaths() {
  std::lock_guard lock(SyncedMutex());
  Synced().clear();
}

}  // namespace testing_support

extern "C" int rename(const char* from, const char* to) noexcept {
  using Fn = int (*)(const char*, const char*);
  static const Fn next = testing_support::Next<Fn>("rename");
  if (const int status = testing_support::gExitAtRename.exchange(-1); status >= 0) ::_exit(status);
  return next(from, to);
}

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn next = testing_support::Next<Fn>("fsync");
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  // readlink adds no terminator, so the string is built from n; when the lookup fails nothing is
  // recorded and the fsync still goes through.
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n > 0) {
    std::lock_guard lock(testing_support::SyncedMutex());
    testing_support::Synced().emplace_back(target, static_cast<std::size_t>(n));
  }
  return next(fd);
}
