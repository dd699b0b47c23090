/*
 * Tasks live in a list guarded by mu_. Each thread marks its own entry finished as its last step.
 * start() reaps those entries and joins their threads after releasing the lock. join() requests a
 * stop, then repeatedly takes the whole list and joins it until a locked check finds the list
 * empty. Each thread can keep its own list iterator because std::list keeps iterators valid while
 * other entries come and go.
 */
#include "base/task_group.h"

#include <system_error>

namespace base {

TaskGroup::~TaskGroup() {
  join();
}

bool TaskGroup::start(std::function<void(std::stop_token)> fn) {
  std::list<std::thread> done;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    reapLocked(done);
    if (!stop_.stop_requested()) {
      auto it = tasks_.emplace(tasks_.end());
      try {
        // The thread holds its own entry's iterator and sets finished under mu_, so reapLocked
        // never moves a thread whose entry is still being written.
        it->thread = std::thread([this, it, fn = std::move(fn), token = stop_.get_token()] {
          fn(token);
          std::lock_guard lock(mu_);
          it->finished = true;
        });
        started = true;
      } catch (const std::system_error&) {
        // A refused thread leaves no entry behind and start returns false.
        tasks_.erase(it);
      }
    }
  }
  // Finished threads are joined outside the lock; their functions have already returned.
  for (auto& t : done)
    t.join();
  return started;
}

void TaskGroup::reapLocked(std::list<std::thread>& done) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      done.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::join() {
  stop_.request_stop();
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      // Threads are joined outside the lock because each one must take mu_ to mark itself
      // finished.
      all.splice(all.end(), tasks_);
    }
    for (auto& t : all)
      t.thread.join();
  }
}

// Finished entries not yet reaped are not counted.
std::size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_)
    n += !t.finished;
  return n;
}

}  // namespace base
