/*
 * Polls a descriptor together with an eventfd that the stop callback writes to, so the wait ends
 * as soon as stop is requested. The constructor arms the callback, and the destructor removes it
 * before the eventfd closes.
 */
#include "sim/fd_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"

namespace sim {

FdWait::FdWait(std::stop_token stop) : stop_(std::move(stop)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    std::perror("gate-sim: eventfd");
    std::abort();
  }
  onStop_.emplace(stop_, std::function<void()>([fd = wake_] {
                    const std::uint64_t one = 1;
                    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
                  }));
}

FdWait::~FdWait() {
  onStop_.reset();
  ::close(wake_);
}

bool FdWait::Readable(int fd, std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = limit ? base::SteadyClock::now() + *limit : base::SteadyClock::time_point();
  for (;;) {
    if (stop_.stop_requested()) return false;
    int timeout = -1;
    if (limit) {
      // Rounding up means 0.4 ms left polls for 1 ms rather than 0, which would spin. The deadline
      // is fixed once, so a retry after EINTR waits only for what remains.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - base::SteadyClock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stop_.stop_requested()) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace sim
