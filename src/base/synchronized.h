// A value shared between tasks, read and written only under its own lock.
//
// Used for records that one task may rewrite at run time while handlers on other tasks read
// them (the gate parameters and the pinout): readers take a snapshot or read one field, writers
// change the value in place, and nobody ever sees a half-written field.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace base {

template <class T>
class Synchronized {
 public:
  Synchronized() = default;
  explicit Synchronized(T value) : value_(std::move(value)) {}

  // A copy of the whole value.
  T Snapshot() const {
    std::shared_lock lock(mu_);
    return value_;
  }

  // One field, copied under the lock: gate.Get(&Gate::Name).
  template <class M>
  M Get(M T::*field) const {
    std::shared_lock lock(mu_);
    return value_.*field;
  }

  // Runs `fn(const T&)` under the read lock and returns what it returns. Keep `fn` short and
  // free of calls out of the program.
  template <class F>
  auto Read(F&& fn) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(fn)(std::as_const(value_));
  }

  // Runs `fn(T&)` under the write lock.
  template <class F>
  auto Update(F&& fn) {
    std::unique_lock lock(mu_);
    return std::forward<F>(fn)(value_);
  }

  void Set(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace base
