// The operator's intercom console as a test peer: a WebRTC endpoint of its own (a second
// webrtcbin with GStreamer's own Opus encoder and decoder) that offers a call, plays a tone on its
// outgoing track and records what it hears.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

using GstElement = struct _GstElement;
using GstPad = struct _GstPad;

namespace testing_support {

class WebRtcConsole {
 public:
  struct Options {
    double toneHz = 440;
    // Quiet enough (peak below 1000) that the gate's ducking does not mute its microphone.
    int amplitude = 600;
    // False: the offer's audio is PCMU only.
    bool opus = true;
    // ICE candidates only on these addresses.
    std::vector<std::string> localAddresses{"127.0.0.1"};
    // How long incoming RTP waits for late packets.
    int jitterLatencyMs = 20;
  };

  explicit WebRtcConsole(Options options);
  WebRtcConsole(const WebRtcConsole&) = delete;
  WebRtcConsole& operator=(const WebRtcConsole&) = delete;
  ~WebRtcConsole();

  // The offer's SDP text with every candidate.
  base::Result<std::string> Offer();
  // Sets the gate's answer.
  base::Error Accept(const std::string& answerSdp);

  // The payloads of the gate's first RTP packets (1000 at most), in the order they were played.
  std::vector<std::vector<std::uint8_t>> Received() const;

  // Samples heard so far (48 kHz, mono), and waiting for more.
  std::size_t HeardCount() const;
  std::vector<std::int16_t> HeardTail(std::size_t samples) const;
  bool WaitHeard(std::size_t samples, std::chrono::milliseconds limit) const;

  // Changes the tone's peak from now on.
  void SetAmplitude(int amplitude);
  // Calls `fn` on the console's own thread with the time of every heard buffer whose peak is
  // above `threshold` (benchmarks time the far end's audio with it).
  void OnLoud(int threshold, std::function<void(std::chrono::steady_clock::time_point)> fn);

  // Ends the call the way a browser closes its connection: a DTLS close_notify, then the
  // console stops.
  void HangUp();
  // Stops answering the gate without closing anything: the console's ICE agent stops working,
  // as when its machine loses the network.
  void Vanish();

 private:
  static void OnPad(GstElement* webrtc, GstPad* pad, void* self);

  Options options_;
  // GStreamer's threads get this console through GLib's own locks, which the thread sanitizer
  // cannot see: its callbacks first acquire what the constructor released here.
  std::atomic<bool> published_{false};
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::int16_t> heard_;                                    // guarded by mu_
  std::vector<std::vector<std::uint8_t>> received_;                    // guarded by mu_
  int loudThreshold_ = 0;                                              // guarded by mu_
  std::function<void(std::chrono::steady_clock::time_point)> onLoud_;  // guarded by mu_
  struct Freeze;
  std::shared_ptr<Freeze> freeze_;
};

// The strongest frequency of `samples` (at `rate`) between 100 and 2000 Hz, in steps of 5 Hz.
double DominantFrequency(std::span<const std::int16_t> samples, int rate = 48000);

}  // namespace testing_support
