// One intercom call at 48 kHz mono with 10 ms frames: the gate's CPU use and the latency it adds.
//
// The gate's side (the intercom with its engine on paced in-memory streams, as a sound card would
// pace them) runs in this process; the operator's console runs in a child process, so that the
// CPU figure is the gate's own. They talk over loopback.
//
// - CPU: this process's CPU time during the call, less the same stretch with the engine idle,
//   as a share of one core.
// - Uplink: a microphone frame read with a burst in it, to the console hearing the burst.
// - Downlink: the console's tone turned loud, to the gate writing the first loud frame to its
//   speaker.
// Both latencies are end to end through both stacks (the console's encode, jitter buffer and
// decode included), so they bound what the gate adds from above.
//
//   intercom_bench [seconds]      (default 10: the CPU measurement's length)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/task_group.h"
#include "config/flag.h"
#include "intercom/intercom.h"
#include "microphone/paced_stream.h"
#include "support/webrtc_console.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBursts = 8;
constexpr int kLoud = 8000;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Length-prefixed messages over a pipe.
void Send(int fd, const std::string& s) {
  const std::uint32_t n = static_cast<std::uint32_t>(s.size());
  if (::write(fd, &n, 4) != 4 || ::write(fd, s.data(), n) != static_cast<ssize_t>(n)) std::exit(3);
}
std::string Receive(int fd) {
  std::uint32_t n = 0;
  if (::read(fd, &n, 4) != 4) return {};
  std::string s(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, s.data() + got, n - got);
    if (r <= 0) return {};
    got += static_cast<std::size_t>(r);
  }
  return s;
}

// The console: offers, takes the answer, reports when it hears the gate's bursts, plays its own
// bursts when asked, hangs up when told.
int Console(int in, int out) {
  testing_support::WebRtcConsole console({.toneHz = 440, .amplitude = 600, .jitterLatencyMs = 0});
  std::mutex mu;
  std::vector<std::int64_t> heard;
  Clock::time_point lastLoud{};
  console.OnLoud(kLoud, [&](Clock::time_point at) {
    std::lock_guard lock(mu);
    if (at - lastLoud > 300ms) heard.push_back(Ns(at));
    lastLoud = at;
  });
  auto offer = console.Offer();
  if (!offer) return 1;
  Send(out, *offer);
  if (console.Accept(Receive(in))) return 1;
  for (;;) {
    const std::string cmd = Receive(in);
    if (cmd == "burst") {
      Send(out, std::to_string(Ns(Clock::now())));
      console.SetAmplitude(20000);
      std::this_thread::sleep_for(200ms);
      console.SetAmplitude(600);
    } else if (cmd == "heard") {
      std::lock_guard lock(mu);
      std::string list;
      for (auto t : heard)
        list += std::to_string(t) + " ";
      Send(out, list);
    } else {
      break;
    }
  }
  console.HangUp();
  return 0;
}

struct Stats {
  double mean = 0, max = 0;
};
Stats Of(const std::vector<double>& ms) {
  Stats s;
  for (double v : ms) {
    s.mean += v / static_cast<double>(ms.size());
    s.max = std::max(s.max, v);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) return 2;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    std::_Exit(Console(toChild[0], toParent[1]));
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  const int in = toParent[0], out = toChild[1];

  // The gate's side.
  logger::LoggerSync log{"CONTROL", false};
  config::Flag flag;
  flag.SetIntercomState(true);
  intercom::IntercomConfig cfg;
  std::atomic<int> burstFrames{0};
  std::mutex mu;
  std::vector<std::int64_t> micBursts, speakerLoud;
  Clock::time_point lastLoud{};
  base::TaskGroup tasks;
  intercom::Intercom intercom(intercom::IntercomDeps{
      flag, cfg, tasks, log, base::Timings{},
      microphone::PacedMemory(
          [&](std::span<std::int16_t> s) {
            // A burst lasts 20 frames; the input gain of 20 makes 1500 loud.
            const bool loud = burstFrames.load() > 0;
            for (std::size_t i = 0; i < s.size(); ++i)
              s[i] = loud ? static_cast<std::int16_t>(1500 * std::sin(2 * M_PI * 660 * i / 48000.0))
                          : 0;
            if (loud && burstFrames.fetch_sub(1) == 20) {
              std::lock_guard lock(mu);
              micBursts.push_back(Ns(Clock::now()));
            }
          },
          [&](std::span<const std::int16_t> s) {
            int peak = 0;
            for (auto v : s)
              peak = std::max(peak, std::abs(static_cast<int>(v)));
            if (peak > kLoud) {
              const auto now = Clock::now();
              std::lock_guard lock(mu);
              if (now - lastLoud > 300ms) speakerLoud.push_back(Ns(now));
              lastLoud = now;
            }
            return base::Error();
          }),
      nullptr});
  if (auto err = intercom.StartAudioEngine()) {
    std::fprintf(stderr, "engine: %s\n", err.text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double idleShare =
      (CpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();

  webrtc::Configuration peer;
  peer.localAddresses = {"127.0.0.1"};
  const auto answer = intercom.AcceptCall(base::Base64Encode(Receive(in)), cfg, peer);
  if (!answer) {
    std::fprintf(stderr, "call: %s\n", answer.error().text().c_str());
    return 1;
  }
  Send(out, base::Base64Decode(*answer).value_or(""));
  std::this_thread::sleep_for(3s);
  cpu0 = CpuSeconds();
  t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double callShare =
      (CpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();

  // Uplink: the gate's microphone bursts, heard by the console.
  for (int i = 0; i < kBursts; ++i) {
    burstFrames = 20;
    std::this_thread::sleep_for(1s);
  }
  Send(out, "heard");
  std::vector<std::int64_t> heard;
  {
    const std::string list = Receive(in);
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t sp = list.find(' ', at);
      heard.push_back(std::stoll(list.substr(at, sp - at)));
      at = sp + 1;
    }
  }
  // Downlink: the console's bursts, played by the gate's speaker.
  std::vector<std::int64_t> consoleBursts;
  for (int i = 0; i < kBursts; ++i) {
    Send(out, "burst");
    consoleBursts.push_back(std::stoll(Receive(in)));
    std::this_thread::sleep_for(1s);
  }
  Send(out, "bye");
  int status = 0;
  ::waitpid(child, &status, 0);
  tasks.request_stop();
  tasks.join();

  std::vector<double> up, down;
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < std::min(micBursts.size(), heard.size()); ++i)
      up.push_back(static_cast<double>(heard[i] - micBursts[i]) / 1e6);
    for (std::size_t i = 0; i < std::min(consoleBursts.size(), speakerLoud.size()); ++i)
      down.push_back(static_cast<double>(speakerLoud[i] - consoleBursts[i]) / 1e6);
  }
  const Stats u = Of(up), d = Of(down);
  std::printf("intercom call, 48 kHz mono, 10 ms frames, %d s:\n", seconds);
  std::printf("  gate CPU, engine idle:   %.2f %% of one core\n", 100 * idleShare);
  std::printf("  gate CPU, during a call: %.2f %% of one core (the call: %.2f %%)\n",
              100 * callShare, 100 * (callShare - idleShare));
  std::printf("  uplink   mic read -> console hears:     mean %.1f ms, max %.1f ms (%zu bursts)\n",
              u.mean, u.max, up.size());
  std::printf("  downlink console plays -> speaker write: mean %.1f ms, max %.1f ms (%zu bursts)\n",
              d.mean, d.max, down.size());
  return 0;
}
