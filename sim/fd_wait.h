// Waiting for a descriptor of the simulator's own peers (a socket, an inotify queue) without
// busy polling, and waking up as soon as the peer's task is asked to stop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace sim {

// Made on the waiting task, with that task's stop token; used only there.
class FdWait {
 public:
  explicit FdWait(std::stop_token stop);
  FdWait(const FdWait&) = delete;
  FdWait& operator=(const FdWait&) = delete;
  ~FdWait();

  // Until `fd` is readable (or reports a hang-up or an error): true; false on stop or once
  // `limit` has passed.
  bool Readable(int fd, std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  std::stop_token stop_;
  int wake_ = -1;
  // Gone before the descriptor is closed, so that a late stop never writes to a closed one.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace sim
