#include "microphone/microphone.h"

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "config/global.h"

namespace microphone {
namespace {

base::Error PaFailure(::PaError code) {
  return base::Error(std::string(Pa_GetErrorText(code)));
}

// PortAudio's global state (initialisation, opening) is not meant for concurrent callers.
std::mutex& PaMu() {
  static std::mutex mu;
  return mu;
}

// One PortAudio stream in blocking mode with the buffer every read and write goes through.
class AudioStream final : public Stream {
 public:
  AudioStream(PaStream* stream, int frames)
      : stream_(stream), frames_(frames), buffer_(static_cast<std::size_t>(frames)) {}
  ~AudioStream() override { (void)Close(); }

  base::Result<Captured> Read() override {
    if (stream_ == nullptr) return base::Fail("stream closed");
    const PaError err = Pa_ReadStream(stream_, buffer_.data(), frames_);
    // An overflow is reported with a full buffer: the input before it is lost, not this one.
    if (err != paNoError && err != paInputOverflowed) return base::Fail(PaFailure(err));
    return Captured{std::span<const std::int16_t>(buffer_), err == paInputOverflowed};
  }

  base::Result<Played> Write(std::span<const std::int16_t> frame) override {
    if (stream_ == nullptr) return base::Fail("stream closed");
    const std::size_t n = std::min(frame.size(), buffer_.size());
    std::copy_n(frame.begin(), n, buffer_.begin());
    const PaError err = Pa_WriteStream(stream_, buffer_.data(), frames_);
    // An underflow is reported once the buffer is written: the silence was before it.
    if (err != paNoError && err != paOutputUnderflowed) return base::Fail(PaFailure(err));
    return Played{err == paOutputUnderflowed};
  }

  base::Error Close() override {
    if (stream_ == nullptr) return {};
    Log().Info("Audio stream closing");
    std::lock_guard lock(PaMu());
    (void)Pa_StopStream(stream_);
    const PaError err = Pa_CloseStream(stream_);
    stream_ = nullptr;
    return err == paNoError ? base::Error() : PaFailure(err);
  }

  base::Error Stop() override {
    if (stream_ == nullptr) return {};
    const PaError err = Pa_StopStream(stream_);
    return err == paNoError ? base::Error() : PaFailure(err);
  }

  base::Error Abort() override {
    if (stream_ == nullptr) return {};
    const PaError err = Pa_AbortStream(stream_);
    return err == paNoError ? base::Error() : PaFailure(err);
  }

 private:
  PaStream* stream_;
  const int frames_;
  std::vector<std::int16_t> buffer_;
};

}  // namespace

logger::LoggerSync& Log() {
  // Never destroyed: streams may log until the process ends.
  static logger::LoggerSync& log = *new logger::LoggerSync("MICROPHONE", false);
  return log;
}

std::function<void()> SilenceStderr() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return {};
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) {
    ::close(null);
    return {};
  }
  ::dup2(null, STDERR_FILENO);
  return [null, saved] {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(null);
  };
}

base::Error Initialize() {
  static std::once_flag styled;
  Log().SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  // Styles append; a process that starts its controller more than once must not repeat them.
  std::call_once(styled, [] { Log().SetDefaultStyle(); });

  PaError err;
  {
    std::lock_guard lock(PaMu());
    const auto restore = SilenceStderr();
    err = Pa_Initialize();
    if (restore) restore();
  }
  if (err != paNoError)
    return base::Error(base::Sprintf("portaudio init error: %v", PaFailure(err)));
  Log().Info("Microphone Initialized");
  return {};
}

base::Result<std::unique_ptr<Stream>> Open(int inputChannels, int outputChannels, int frames,
                                           int sampleRate) {
  PaStream* stream = nullptr;
  {
    std::lock_guard lock(PaMu());
    PaError err = Pa_OpenDefaultStream(&stream, inputChannels, outputChannels, paInt16,
                                       static_cast<double>(sampleRate),
                                       static_cast<unsigned long>(frames), nullptr, nullptr);
    if (err != paNoError) return base::Fail(PaFailure(err));
    err = Pa_StartStream(stream);
    if (err != paNoError) {
      (void)Pa_CloseStream(stream);
      return base::Fail(PaFailure(err));
    }
  }
  Log().Infof("Audio stream opened: %d in, %d out, %.0f Hz, %d frames", inputChannels,
              outputChannels, static_cast<double>(sampleRate), frames);
  return std::make_unique<AudioStream>(stream, frames);
}

}  // namespace microphone
