// The intercom's reusable PCM frames: every audio buffer that passes between the engine and a call
// comes from here and goes back here, so the audio path does not allocate once it runs.
//
// Thread-safety: every member may be called from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace intercom {

// Signed 16-bit samples. A frame moves between tasks by value (its buffer moves with it).
using Frame = std::vector<std::int16_t>;

class FramePool {
 public:
  explicit FramePool(int frameSize = 480) { SetFrameSize(frameSize); }
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // Sets the size of new buffers: `frameSize` samples, 480 when it is 0 or less. Start-up sets it
  // before any task takes a buffer.
  void SetFrameSize(int frameSize) { frameSize_ = frameSize > 0 ? frameSize : 480; }
  int frameSize() const { return frameSize_; }

  // A buffer of frameSize() samples. A reused buffer keeps the samples it had.
  Frame Get();
  // Takes a buffer back. Buffers beyond what the pool keeps are freed.
  void Put(Frame frame);

  // Buffers kept for reuse now.
  std::size_t spare() const;

 private:
  // Enough for both engine queues, every call's remote-audio queue and the frames in flight.
  static constexpr std::size_t kMaxSpare = 64;

  std::atomic<int> frameSize_;
  mutable std::mutex mu_;
  std::vector<Frame> spare_;  // guarded by mu_
};

}  // namespace intercom
