// The simulator's timeline: what happened around the gate, in the order it happened, printed as
// it happens and kept for the scenario to wait on.
//
// Events come from the observers of the gate's peers (display, backend, relays, printer,
// speaker) and from the simulated world (vehicles, barrier, buttons); never from a scenario's own
// intentions, so the timeline shows what the gate really did.
//
//   +1.204s  DISPLAY  alert 111: Silahkan tempelkan kartu atau tekan tombol tiket / B 1234 XYZ
//
// Thread-safety: every member may be called from any task. Posting never calls out of the
// timeline except to write the line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace sim {

// Who an event is about.
enum class Source {
  kWorld,    // the simulated surroundings: vehicles, barrier, driver
  kDisplay,  // what the driver sees on the customer display
  kBackend,  // what the operator's backend (and main engine) received
  kGpio,     // relay pulses and the status light
  kPrinter,  // what came out of the printer
  kSpeaker,  // voice prompts
  kReader,   // what the card reader did with the card on it
  kScanner,  // codes the QR scanner read
  kFiles,    // the gate's record files, and the companion service's turn on them
  kCall,     // intercom calls: a console calls, the call connects, the call ends
  kGate,     // the gate's own log lines (verbose mode)
  kSim,      // the simulator itself: start, end, what it waited for in vain
};

// The fixed-width label of a source ("DISPLAY ").
std::string_view Label(Source source);

struct Event {
  base::SteadyClock::time_point at;
  Source source;
  // A short key that scenarios match on: the display path ("/alert"), the backend path, "open",
  // "close", "light", "ticket", "prompt", "prompt-end", "barrier-up", "card-read", "deduct",
  // "code", "settlement", "failed-record", ...
  std::string key;
  std::string text;               // the line as printed
  std::vector<std::string> more;  // further lines, printed indented below it
};

class Timeline {
 public:
  // Prints to `out` (not owned; stdout by default); with none it only keeps the events.
  explicit Timeline(std::FILE* out = stdout);
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // Time zero of the printed offsets. Events before it print at +0.000s.
  void Start();

  void Post(Source source, std::string key, std::string text, std::vector<std::string> more = {});

  // Number of events so far: a mark to wait for later events from.
  std::size_t Mark() const;
  // Waits until an event posted at or after `from` matches, and returns its index; nothing when
  // none did within `limit`.
  std::optional<std::size_t> WaitFor(std::size_t from,
                                     const std::function<bool(const Event&)>& match,
                                     std::chrono::milliseconds limit) const;
  // The same, given up early (nothing) once `stop` is requested.
  std::optional<std::size_t> WaitFor(std::size_t from,
                                     const std::function<bool(const Event&)>& match,
                                     std::chrono::milliseconds limit, std::stop_token stop) const;
  // The same for an event of `source` with `key`.
  std::optional<std::size_t> WaitFor(std::size_t from, Source source, std::string_view key,
                                     std::chrono::milliseconds limit) const;

  std::vector<Event> Events() const;
  // The latest event of `source`; nothing when it has posted none.
  std::optional<Event> Last(Source source) const;
  // The events from the mark `from` on.
  std::vector<Event> Events(std::size_t from) const;
  // An event as it is printed, with its offset from Start and its further lines.
  std::string Format(const Event& e) const;
  // Seconds since Start.
  double Elapsed() const;

 private:
  void print(const Event& e) const;
  // Expects mu_.
  std::string formatLocked(const Event& e) const;

  std::FILE* out_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any posted_;
  base::SteadyClock::time_point start_;  // guarded by mu_
  std::vector<Event> events_;            // guarded by mu_
};

}  // namespace sim
