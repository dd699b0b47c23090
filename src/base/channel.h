// A bounded queue between tasks.
//
// try_push never blocks and reports a full queue; push waits for room; pop waits for an item,
// and every wait ends early when the caller's stop token is stopped or its deadline passes.
// A capacity of 0 makes a hand-over queue: an item is accepted only while a reader is waiting
// for it. A closed queue takes no more items; its readers get what is left, then nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace base {

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Adds `v` when there is room now. Returns false, dropping nothing already queued, when full
  // or closed.
  // An item that is refused stays with the caller.
  bool try_push(T&& v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !hasRoomLocked()) return false;
      items_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    return true;
  }
  bool try_push(const T& v) {
    T copy(v);
    return try_push(std::move(copy));
  }

  // Waits for room, then adds `v`. Returns false when `stop` was requested or the queue closed
  // first.
  bool push(T v, std::stop_token stop) {
    {
      std::unique_lock lock(mu_);
      if (!notFull_.wait(lock, stop, [&] { return closed_ || hasRoomLocked(); }) || closed_)
        return false;
      items_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item. Empty when `stop` was requested first, or when the queue is closed and
  // empty.
  std::optional<T> pop(std::stop_token stop) {
    return popWhen([&](std::unique_lock<std::mutex>& lock, auto ready) {
      return notEmpty_.wait(lock, stop, ready);
    });
  }

  // Waits for an item until `deadline`. Empty on time-out or stop.
  std::optional<T> pop(std::stop_token stop, Clock::time_point deadline) {
    return popWhen([&](std::unique_lock<std::mutex>& lock, auto ready) {
      return notEmpty_.wait_until(lock, stop, deadline, ready);
    });
  }

  std::optional<T> try_pop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return v;
  }

  // Takes no more items and wakes every waiting reader and writer.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  template <class Wait>
  std::optional<T> popWhen(Wait wait) {
    std::unique_lock lock(mu_);
    ++readers_;
    notFull_.notify_all();  // a hand-over queue now has room
    const bool got = wait(lock, [this] { return !items_.empty() || closed_; });
    --readers_;
    if (!got || items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return v;
  }

  bool hasRoomLocked() const { return items_.size() < capacity_ || items_.size() < readers_; }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  std::size_t readers_ = 0;
  bool closed_ = false;
};

}  // namespace base
