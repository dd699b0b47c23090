#include "intercom/frame_pool.h"

#include <utility>

namespace intercom {

Frame FramePool::Get() {
  const auto size = static_cast<std::size_t>(frameSize_.load());
  Frame f;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      f = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // Growing a reused buffer zero-fills only the new tail; the rest keeps its old samples.
  f.resize(size);
  return f;
}

void FramePool::Put(Frame frame) {
  if (frame.capacity() == 0) return;
  std::lock_guard lock(mu_);
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(frame));
}

std::size_t FramePool::spare() const {
  std::lock_guard lock(mu_);
  return spare_.size();
}

}  // namespace intercom
