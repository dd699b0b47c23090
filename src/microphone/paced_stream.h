// Streams that run in real time without a sound card: a clock that paces any stream the way a
// sound card's blocking I/O does, and an in-memory stream whose captured samples come from a
// function and whose played samples go to one.
//
// ALSA's file plugin (tests) and in-memory streams (benchmarks, the simulator) answer at once;
// the intercom's loops rely on blocking I/O for their pace, so these put the clock back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "microphone/microphone.h"

namespace microphone {

// Each Read and each Write of the wrapped stream returns no earlier than its buffer's due time:
// one buffer of `frames` samples per `frames / sampleRate` seconds from the first call. A caller
// that falls behind by more than a few buffers starts a new schedule rather than racing to catch
// up, as a sound card that over- or underran does.
class PacedStream final : public Stream {
 public:
  PacedStream(std::unique_ptr<Stream> inner, int frames, int sampleRate);

  base::Result<Captured> Read() override;
  base::Result<Played> Write(std::span<const std::int16_t> frame) override;
  base::Error Close() override { return inner_->Close(); }
  base::Error Stop() override { return inner_->Stop(); }
  base::Error Abort() override { return inner_->Abort(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Schedule {
    Clock::time_point next{};
    bool started = false;
  };
  void waitTurn(Schedule& s);

  std::unique_ptr<Stream> inner_;
  const Clock::duration period_;
  Schedule reads_, writes_;
};

// A stream in memory. Read fills its buffer through `capture` (silence when empty); Write hands
// the played samples to `play` and returns its error. Not paced by itself: wrap it in a
// PacedStream. Writers may share it (tests write from several tasks at once); a reader reads alone.
class MemoryStream final : public Stream {
 public:
  using Capture = std::function<void(std::span<std::int16_t>)>;
  using Play = std::function<base::Error(std::span<const std::int16_t>)>;
  MemoryStream(int frames, Capture capture, Play play)
      : buffer_(static_cast<std::size_t>(frames)),
        played_(static_cast<std::size_t>(frames)),
        capture_(std::move(capture)),
        play_(std::move(play)) {}

  base::Result<Captured> Read() override;
  base::Result<Played> Write(std::span<const std::int16_t> frame) override;
  base::Error Close() override { return {}; }
  base::Error Stop() override { return {}; }
  base::Error Abort() override { return {}; }

 private:
  std::vector<std::int16_t> buffer_;  // what Read captured
  std::mutex writeMu_;
  std::vector<std::int16_t> played_;  // guarded by writeMu_
  Capture capture_;
  Play play_;
};

// Opens every stream through `open` and paces it.
StreamOpener Paced(StreamOpener open);

// In-memory streams, paced: the microphone captures through `capture`, the speaker plays into
// `play`.
StreamOpener PacedMemory(MemoryStream::Capture capture, MemoryStream::Play play);

}  // namespace microphone
