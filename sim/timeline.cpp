/*
 * Keeps every posted event in one vector under mu_, prints each one as it is posted, and lets
 * callers wait on that vector by index. Post appends and prints under the lock, then wakes
 * waiters; WaitFor scans forward from a mark and sleeps on posted_ between new events. Start only
 * moves the zero of printed offsets, so Format shows events already kept relative to the new zero.
 */
#include "sim/timeline.h"

#include "base/gofmt.h"

namespace sim {

// Each label is padded to eight characters so the texts line up; a value outside the enum gets
// "?".
std::string_view Label(Source source) {
  switch (source) {
    case Source::kWorld:
      return "WORLD   ";
    case Source::kDisplay:
      return "DISPLAY ";
    case Source::kBackend:
      return "BACKEND ";
    case Source::kGpio:
      return "GPIO    ";
    case Source::kPrinter:
      return "PRINTER ";
    case Source::kSpeaker:
      return "SPEAKER ";
    case Source::kReader:
      return "READER  ";
    case Source::kScanner:
      return "SCANNER ";
    case Source::kFiles:
      return "FILES   ";
    case Source::kCall:
      return "CALL    ";
    case Source::kGate:
      return "GATE    ";
    case Source::kSim:
      return "SIM     ";
  }
  return "?       ";
}

Timeline::Timeline(std::FILE* out) : out_(out), start_(base::SteadyClock::now()) {}

// Reset under mu_ because formatLocked reads start_ under the same lock.
void Timeline::Start() {
  std::lock_guard lock(mu_);
  start_ = base::SteadyClock::now();
}

void Timeline::Post(Source source, std::string key, std::string text,
                    std::vector<std::string> more) {
  {
    std::lock_guard lock(mu_);
    // Stamped and printed under the lock: the printed order is the order of the stamps.
    events_.push_back(
        {base::SteadyClock::now(), source, std::move(key), std::move(text), std::move(more)});
    print(events_.back());
  }
  // Notified only after the lock is released, so woken waiters can take mu_ at once.
  posted_.notify_all();
}

void Timeline::print(const Event& e) const {
  if (out_ == nullptr) return;
  const std::string out = formatLocked(e);
  std::fwrite(out.data(), 1, out.size(), out_);
  std::fflush(out_);
}

std::string Timeline::formatLocked(const Event& e) const {
  const double offset = std::chrono::duration<double>(e.at - start_).count();
  // A negative offset (an event before Start) prints as +0.000s. The 20-space indent of further
  // lines equals the 8-wide offset, "s", two spaces, the 8-character label and one space, so they
  // line up under the text.
  std::string out = base::Sprintf("%+8.3fs  %s %s\n", offset < 0 ? 0.0 : offset,
                                  std::string(Label(e.source)), e.text);
  for (const auto& line : e.more)
    out += "                    " + line + "\n";
  return out;
}

std::string Timeline::Format(const Event& e) const {
  std::lock_guard lock(mu_);
  return formatLocked(e);
}

std::size_t Timeline::Mark() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::optional<std::size_t> Timeline::WaitFor(std::size_t from,
                                             const std::function<bool(const Event&)>& match,
                                             std::chrono::milliseconds limit) const {
  // A default stop_token can never be requested, so this wait ends only on a match or at the
  // deadline.
  return WaitFor(from, match, limit, std::stop_token());
}

std::optional<std::size_t> Timeline::WaitFor(std::size_t from,
                                             const std::function<bool(const Event&)>& match,
                                             std::chrono::milliseconds limit,
                                             std::stop_token stop) const {
  const auto deadline = base::SteadyClock::now() + limit;
  std::unique_lock lock(mu_);
  // `next` survives each wake, so events already tested are never tested again. `match` runs with
  // mu_ held and must not call back into this timeline.
  std::size_t next = from;
  for (;;) {
    for (; next < events_.size(); ++next) {
      if (match(events_[next])) return next;
    }
    // Woken by a new event, the deadline or the stop; only a new event is worth another look.
    posted_.wait_until(lock, stop, deadline, [&] { return next < events_.size(); });
    // No new event after the wait means it ended at the deadline or on the stop, and nothing is
    // returned.
    if (next == events_.size()) return std::nullopt;
  }
}

std::optional<std::size_t> Timeline::WaitFor(std::size_t from, Source source, std::string_view key,
                                             std::chrono::milliseconds limit) const {
  return WaitFor(
      from, [&](const Event& e) { return e.source == source && e.key == key; }, limit);
}

std::vector<Event> Timeline::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::optional<Event> Timeline::Last(Source source) const {
  std::lock_guard lock(mu_);
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->source == source) return *it;
  }
  return std::nullopt;
}

std::vector<Event> Timeline::Events(std::size_t from) const {
  std::lock_guard lock(mu_);
  // A mark at or past the end gives an empty vector.
  if (from >= events_.size()) return {};
  return std::vector<Event>(events_.begin() + static_cast<long>(from), events_.end());
}

double Timeline::Elapsed() const {
  std::lock_guard lock(mu_);
  return std::chrono::duration<double>(base::SteadyClock::now() - start_).count();
}

}  // namespace sim
