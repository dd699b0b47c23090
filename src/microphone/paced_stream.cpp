/*
 * Wraps a stream so that reads and writes are paced to the wall clock at one buffer per period,
 * and provides an in-memory stream for use without a sound card. Reads and writes keep separate
 * schedules, so one direction's lateness does not shift the other.
 */
#include "microphone/paced_stream.h"

#include <algorithm>
#include <thread>

namespace microphone {
namespace {

// How far a caller may fall behind before its schedule starts again from now.
constexpr int kMaxLateBuffers = 4;

}  // namespace

// Period is frames over rate: 160 frames at 16000 Hz give 10 ms. Both are floored at 1 to avoid
// dividing by zero.
PacedStream::PacedStream(std::unique_ptr<Stream> inner, int frames, int sampleRate)
    : inner_(std::move(inner)),
      period_(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
          1'000'000'000LL * std::max(frames, 1) / std::max(sampleRate, 1)))) {}

void PacedStream::waitTurn(Schedule& s) {
  const auto now = Clock::now();
  // More than four periods late, e.g. 50 ms at a 10 ms period, restarts the schedule from now
  // instead of bursting to catch up.
  if (!s.started || now - s.next > kMaxLateBuffers * period_) {
    s.started = true;
    s.next = now;
  }
  s.next += period_;
  std::this_thread::sleep_until(s.next);
}

base::Result<Captured> PacedStream::Read() {
  waitTurn(reads_);
  return inner_->Read();
}

// A write is handed over first and then waits its turn; a read waits first, so data is taken at
// the paced instant.
base::Result<Played> PacedStream::Write(std::span<const std::int16_t> frame) {
  auto played = inner_->Write(frame);
  waitTurn(writes_);
  return played;
}

base::Result<Captured> MemoryStream::Read() {
  // Without a capture function the buffer is silence.
  if (capture_)
    capture_(buffer_);
  else
    std::fill(buffer_.begin(), buffer_.end(), 0);
  return Captured{std::span<const std::int16_t>(buffer_)};
}

base::Result<Played> MemoryStream::Write(std::span<const std::int16_t> frame) {
  std::lock_guard lock(writeMu_);
  const std::size_t n = std::min(frame.size(), played_.size());
  std::copy_n(frame.begin(), n, played_.begin());
  // A short frame is padded with zeros so that stale samples from the previous write are never
  // played.
  std::fill(played_.begin() + static_cast<std::ptrdiff_t>(n), played_.end(), 0);
  if (play_) {
    if (base::Error err = play_(played_)) return base::Fail(std::move(err));
  }
  return Played{};
}

StreamOpener Paced(StreamOpener open) {
  return [open = std::move(open)](int in, int out, int frames,
                                  int rate) -> base::Result<std::unique_ptr<Stream>> {
    auto s = open(in, out, frames, rate);
    if (!s) return s;
    return std::make_unique<PacedStream>(std::move(*s), frames, rate);
  };
}

StreamOpener PacedMemory(MemoryStream::Capture capture, MemoryStream::Play play) {
  return Paced([capture = std::move(capture), play = std::move(play)](
                   int, int, int frames, int) -> base::Result<std::unique_ptr<Stream>> {
    return std::make_unique<MemoryStream>(frames, capture, play);
  });
}

}  // namespace microphone
