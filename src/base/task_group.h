// Owned tasks.
//
// Every thread of the gate is started through a TaskGroup. Destroying the group asks every task
// to stop (through the std::stop_token each task receives) and joins it, so no task outlives the
// object that owns it. Tasks that end on their own are reaped as new ones start, so a group that
// starts a task per event for the life of the process does not grow.
//
// Thread-safety: every member may be called from any thread, including from a task of the group
// itself (except the destructor and join(), which must not run on one of the group's tasks).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `fn` on a new thread. `fn` takes a std::stop_token or nothing. Returns false, without
  // running `fn`, once the group is stopping or when the system refuses a new thread.
  template <class F>
  bool spawn(F&& fn) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return start(std::function<void(std::stop_token)>(std::forward<F>(fn)));
    } else {
      return start([f = std::forward<F>(fn)](std::stop_token) mutable { f(); });
    }
  }

  // Asks every task, running or future, to stop. Tasks see it through their stop token.
  void request_stop() { stop_.request_stop(); }
  bool stop_requested() const { return stop_.stop_requested(); }
  std::stop_token get_token() const { return stop_.get_token(); }

  // Stops and joins every task.
  void join();

  // Tasks started and not yet finished.
  std::size_t running() const;

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };

  bool start(std::function<void(std::stop_token)> fn);
  void reapLocked(std::list<std::thread>& done);

  std::stop_source stop_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace base
