#include "audio/audio.h"

#include <alsa/asoundlib.h>
#include <mpg123.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "config/global.h"

namespace audio {

// The decoder's samples go to the output as they are.
static_assert(std::endian::native == std::endian::little,
              "the output takes little-endian samples; add a byte swap for this platform");

namespace {

using base::SteadyClock;

// How far the prompt runs ahead of the listener: the ALSA buffer, and the most that is written
// beyond real time. A stop drops what is queued, so this only trades underrun safety on a busy
// board against memory; it does not delay a stop.
constexpr unsigned kBufferMicros = 100'000;

constexpr std::size_t kFrameBytes = kChannels * sizeof(std::int16_t);

std::string AlsaError(std::string_view op, int code) {
  return std::string(op) + ": " + snd_strerror(code);
}

SteadyClock::duration FramesToTime(std::uint64_t frames) {
  return std::chrono::microseconds(frames * 1'000'000 / kSampleRate);
}

std::uint64_t TimeToFrames(SteadyClock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us <= 0 ? 0 : static_cast<std::uint64_t>(us) * kSampleRate / 1'000'000;
}

// An MP3 decoder over a file's bytes, giving 16-bit stereo PCM at the file's own rate (mono files
// come out with both channels equal).
class Mp3Decoder {
 public:
  static base::Result<std::unique_ptr<Mp3Decoder>> Open(std::string bytes) {
    // Only needed by old library versions, harmless on new ones.
    static const int initialised = mpg123_init();
    (void)initialised;

    std::unique_ptr<Mp3Decoder> d(new Mp3Decoder(std::move(bytes)));
    int err = MPG123_OK;
    d->mh_ = mpg123_new(nullptr, &err);
    if (d->mh_ == nullptr) return base::Fail("mp3: " + std::string(mpg123_plain_strerror(err)));
    mpg123_param(d->mh_, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_STEREO, 0);
    mpg123_format_none(d->mh_);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i)
      mpg123_format(d->mh_, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_replace_reader_handle(d->mh_, &Mp3Decoder::ReadBytes, &Mp3Decoder::Seek, nullptr) !=
            MPG123_OK ||
        mpg123_open_handle(d->mh_, d.get()) != MPG123_OK)
      return base::Fail("mp3: " + std::string(mpg123_strerror(d->mh_)));

    // Finding the first frame tells an MP3 from anything else.
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    const int r = mpg123_getformat(d->mh_, &rate, &channels, &encoding);
    if (r == MPG123_DONE || r == MPG123_NEED_MORE)
      return base::Fail("mp3: no MPEG audio frame found");
    if (r != MPG123_OK) return base::Fail("mp3: " + std::string(mpg123_strerror(d->mh_)));
    if (channels != static_cast<int>(kChannels) || encoding != MPG123_ENC_SIGNED_16)
      return base::Fail("mp3: unsupported output format");
    return d;
  }

  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;
  ~Mp3Decoder() {
    if (mh_ != nullptr) {
      mpg123_close(mh_);
      mpg123_delete(mh_);
    }
  }

  // Fills `out` with up to out.size() / 2 frames; 0 at the end of the file.
  base::Result<std::size_t> Read(std::vector<std::int16_t>& out) {
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    const std::size_t size = out.size() * sizeof(std::int16_t);
    std::size_t got = 0;
    while (got < size) {
      std::size_t done = 0;
      const int r = mpg123_read(mh_, bytes + got, size - got, &done);
      got += done;
      if (r == MPG123_DONE) break;
      if (r == MPG123_OK || r == MPG123_NEW_FORMAT) continue;
      return base::Fail("mp3: " + std::string(mpg123_strerror(mh_)));
    }
    return got / kFrameBytes;
  }

 private:
  explicit Mp3Decoder(std::string bytes) : bytes_(std::move(bytes)) {}

  static mpg123_ssize_t ReadBytes(void* handle, void* buf, std::size_t n) {
    auto* d = static_cast<Mp3Decoder*>(handle);
    const std::size_t k = std::min(n, d->bytes_.size() - d->pos_);
    std::memcpy(buf, d->bytes_.data() + d->pos_, k);
    d->pos_ += k;
    return static_cast<mpg123_ssize_t>(k);
  }

  static off_t Seek(void* handle, off_t offset, int whence) {
    auto* d = static_cast<Mp3Decoder*>(handle);
    off_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<off_t>(d->pos_);
    if (whence == SEEK_END) base = static_cast<off_t>(d->bytes_.size());
    const off_t to = base + offset;
    if (to < 0 || to > static_cast<off_t>(d->bytes_.size())) return -1;
    d->pos_ = static_cast<std::size_t>(to);
    return to;
  }

  std::string bytes_;
  std::size_t pos_ = 0;
  mpg123_handle* mh_ = nullptr;
};

}  // namespace

// The opened ALSA playback PCM, non-blocking so that no call waits longer than the player
// decides.
class AlsaOutput {
 public:
  static base::Result<std::unique_ptr<AlsaOutput>> Open(const std::string& device) {
    snd_pcm_t* pcm = nullptr;
    int r = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (r < 0) return base::Fail(AlsaError("audio output " + device, r));
    std::unique_ptr<AlsaOutput> out(new AlsaOutput(pcm));
    r = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kChannels,
                           kSampleRate, 1, kBufferMicros);
    if (r < 0) return base::Fail(AlsaError("audio output " + device + " format", r));
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    r = snd_pcm_get_params(pcm, &buffer, &period);
    if (r < 0 || buffer == 0 || period == 0)
      return base::Fail(AlsaError("audio output " + device + " buffer", r < 0 ? r : -EINVAL));
    out->buffer_ = buffer;
    out->period_ = std::min(period, buffer);
    // Ready: prepared and waiting for samples.
    if (base::Error err = out->Prepare()) return base::Fail(std::move(err));
    return out;
  }

  AlsaOutput(const AlsaOutput&) = delete;
  AlsaOutput& operator=(const AlsaOutput&) = delete;
  ~AlsaOutput() { snd_pcm_close(pcm_); }

  std::size_t bufferFrames() const { return buffer_; }
  std::size_t periodFrames() const { return period_; }

  base::Error Prepare() {
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) return {};
    const int r = snd_pcm_prepare(pcm_);
    return r < 0 ? base::Error(AlsaError("prepare audio output", r)) : base::Error();
  }

  // Writes up to `frames`; returns the frames taken, -EAGAIN when the buffer is full, or another
  // negative ALSA error. Underruns and suspends are recovered and count as nothing written.
  long Write(const std::int16_t* samples, std::size_t frames) {
    const snd_pcm_sframes_t r = snd_pcm_writei(pcm_, samples, frames);
    if (r >= 0 || r == -EAGAIN) return r;
    const int recovered = snd_pcm_recover(pcm_, static_cast<int>(r), 1);
    return recovered < 0 ? recovered : 0;
  }

  // Waits, at most `limit`, until the buffer has room.
  void WaitRoom(SteadyClock::duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    snd_pcm_wait(pcm_, static_cast<int>(std::max<long long>(ms, 1)));
  }

  // Starts playing out what is queued. True when that already happened (or nothing was queued),
  // false while the output is still draining.
  base::Result<bool> StartDrain() {
    const int r = snd_pcm_drain(pcm_);
    if (r == 0 || r == -EPIPE) return true;  // EPIPE: it ran dry first, nothing left to play
    if (r == -EAGAIN) return false;
    return base::Fail(AlsaError("drain audio output", r));
  }
  bool Draining() { return snd_pcm_state(pcm_) == SND_PCM_STATE_DRAINING; }

  // Silences the output at once, discarding what is queued.
  void Drop() { snd_pcm_drop(pcm_); }

 private:
  explicit AlsaOutput(snd_pcm_t* pcm) : pcm_(pcm) {}

  snd_pcm_t* pcm_;
  std::size_t buffer_ = 0;
  std::size_t period_ = 0;
};

Player::Player(base::Timings timings, std::string device)
    : timings_(timings), device_(std::move(device)) {
  log_.SetDefaultStyle();
}

Player::~Player() {
  // Stops the player's own prompts and, through the linked tokens, those running on other tasks;
  // then waits until none uses the output.
  tasks_.join();
  std::unique_lock life(lifeMu_);
  output_.reset();
}

base::Error Player::Initialize(AlertFn alert) {
  base::Result<std::unique_ptr<AlsaOutput>> opened;
  {
    std::unique_lock life(lifeMu_);
    log_.SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
    output_.reset();  // a device can be open only once
    opened = AlsaOutput::Open(device_);
    if (opened) output_ = std::move(*opened);
  }
  if (!opened && alert) alert("Speaker tidak terhubung", "716", "");
  // Every log line of the player is written under the shared lock, so never while another
  // Initialize reconfigures the log file.
  std::shared_lock life(lifeMu_);
  if (!opened) {
    log_.Error(opened.error().text());
    return opened.error();
  }
  log_.Info("Audio ready");
  return {};
}

bool Player::Play(const std::string& file) {
  return tasks_.spawn([this, file](std::stop_token stop) { Run(file, stop); });
}

void Player::Run(const std::string& file, std::stop_token caller) {
  std::shared_lock life(lifeMu_);
  if (!output_) {
    log_.Warn("Audio context not initialized, skipping playback: ", file);
    return;
  }
  base::LinkedStop linked{caller, tasks_.get_token()};
  const std::stop_token stop = linked.get_token();
  if (!takeTurn(stop)) return;
  struct TurnEnd {
    Player* player;
    ~TurnEnd() { player->endTurn(); }
  } turnEnd{this};
  playFile(*output_, file, stop);
}

bool Player::takeTurn(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(flagsMu_);
      if (stoped_) {
        // Claimed in one step, so two newcomers never both take the output.
        stoped_ = false;
        stop_ = false;
        return true;
      }
      // Asked again on every check: a newcomer that claimed the output just before us has
      // cleared the request, and it is the one to cut now.
      stop_ = true;
    }
    if (!base::SleepFor(stop, timings_.promptStopPoll)) return false;
  }
}

void Player::endTurn() {
  std::unique_lock lock(flagsMu_);
  stoped_ = true;
  stop_ = true;
}

bool Player::stopRequested(const std::stop_token& stop) {
  return stop.stop_requested() || getStop();
}

void Player::playFile(AlsaOutput& out, const std::string& file, std::stop_token stop) {
  auto bytes = base::ReadFile(file);
  if (!bytes) {
    log_.Error("reading my-file.mp3 failed: ", bytes.error().text());
    return;
  }
  auto decoder = Mp3Decoder::Open(std::move(*bytes));
  if (!decoder) {
    log_.Error(decoder.error().text());
    return;
  }

  base::Error failure = out.Prepare();
  if (!failure) log_.Info("Playing ", file);

  // Samples are written one period at a time and never more than a buffer ahead of real time,
  // so the output paces the prompt even where ALSA itself does not (null and file outputs), and
  // a stop request is seen at least every play poll.
  const std::size_t period = out.periodFrames();
  const std::uint64_t lead = out.bufferFrames();
  std::vector<std::int16_t> chunk(period * kChannels);
  std::size_t have = 0;  // frames in chunk
  std::size_t at = 0;    // frames of chunk already written
  std::uint64_t written = 0;
  const auto start = SteadyClock::now();
  bool stopped = false;
  bool ended = false;
  while (!failure) {
    if (stopRequested(stop)) {
      stopped = true;
      break;
    }
    if (at == have) {
      auto n = (*decoder)->Read(chunk);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      have = *n;
      at = 0;
    }
    const std::size_t frames = have - at;
    const std::uint64_t played = TimeToFrames(SteadyClock::now() - start);
    const std::uint64_t ahead = written > played ? written - played : 0;
    if (ahead + frames > lead) {
      const auto wait = std::min<SteadyClock::duration>(FramesToTime(ahead + frames - lead),
                                                        timings_.promptPlayPoll);
      base::SleepFor(stop, std::max<SteadyClock::duration>(wait, std::chrono::milliseconds(1)));
      continue;
    }
    const long r = out.Write(chunk.data() + at * kChannels, frames);
    if (r == -EAGAIN) {
      out.WaitRoom(timings_.promptPlayPoll);
    } else if (r < 0) {
      failure = base::Error(AlsaError("write audio output", static_cast<int>(r)));
    } else {
      at += static_cast<std::size_t>(r);
      written += static_cast<std::uint64_t>(r);
    }
  }

  if (ended) {
    // Let the listener hear the end, still giving way to a newer prompt.
    auto drained = out.StartDrain();
    if (!drained) {
      failure = drained.error();
    } else {
      while (!*drained && out.Draining()) {
        if (stopRequested(stop)) {
          stopped = true;
          break;
        }
        base::SleepFor(stop, timings_.promptPlayPoll);
      }
    }
  }
  if (stopped || failure) out.Drop();

  if (failure)
    log_.Error(failure.text());
  else
    log_.Info("audio done.");
}

bool Player::getStop() {
  std::shared_lock lock(flagsMu_);
  return stop_;
}

}  // namespace audio
