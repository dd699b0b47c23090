/*
 * An in-memory GPIO chip for tests. The test sets input levels and marks lines busy or reads
 * failing, while the code under test configures, reads and writes lines. Each write to an output
 * is kept as a timestamped edge and handed to the registered observers. Every change and every
 * read bumps a version counter under mu_ and wakes waiters, which is what lets Await block until
 * the sampler has done something.
 */
#include "gpio/sim_chip.h"

#include <algorithm>

#include "base/gofmt.h"

namespace gpio {

// A line on the unavailable list fails with a busy error. Otherwise any output level the line held
// is dropped, so Level reports its input level instead.
base::Error SimChip::ConfigureInput(int offset) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(unavailable_, offset) != unavailable_.end())
    return base::Error(base::Sprintf("request line %d: Device or resource busy", offset));
  modes_[offset] = Mode::kInputPullUp;
  outputs_.erase(offset);
  changedLocked();
  return {};
}

// The initial level is stored without recording an edge: only Write records edges.
base::Error SimChip::ConfigureOutput(int offset, bool level) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(unavailable_, offset) != unavailable_.end())
    return base::Error(base::Sprintf("request line %d: Device or resource busy", offset));
  modes_[offset] = Mode::kOutput;
  outputs_[offset] = level;
  changedLocked();
  return {};
}

// Caller holds mu_. The checks run in order: a set read error fails every line, an unconfigured
// line fails, an output reads back its driven level, and an input the test never set reads high
// (not active).
base::Result<bool> SimChip::readLocked(int offset) const {
  if (readError_) return base::Fail(*readError_);
  const auto mode = modes_.find(offset);
  if (mode == modes_.end() || mode->second == Mode::kUnset)
    return base::Fail(base::Sprintf("gpio %d: read: line not configured", offset));
  if (mode->second == Mode::kOutput) return outputs_.at(offset);
  const auto input = inputs_.find(offset);
  return input == inputs_.end() ? true : input->second;
}

base::Result<bool> SimChip::Read(int offset) {
  std::lock_guard lock(mu_);
  auto level = readLocked(offset);
  changedLocked();
  return level;
}

// A call counts as one sample even when it fails. The first line that fails aborts the whole
// batch, so no partial levels are returned.
base::Result<std::vector<bool>> SimChip::ReadLevels(std::span<const int> offsets) {
  std::lock_guard lock(mu_);
  ++samples_;
  changedLocked();
  std::vector<bool> levels;
  for (const int offset : offsets) {
    auto level = readLocked(offset);
    if (!level) return std::unexpected(level.error());
    levels.push_back(*level);
  }
  return levels;
}

// observeMu_ spans the whole call, so observers see the edges in the same order they were
// appended. They run outside mu_ on a copy of the list, so they may call members that take mu_.
base::Error SimChip::Write(int offset, bool level) {
  std::lock_guard order(observeMu_);
  Edge edge{offset, level, base::SteadyClock::now()};
  std::vector<WriteObserver> observers;
  {
    std::lock_guard lock(mu_);
    const auto mode = modes_.find(offset);
    if (mode == modes_.end() || mode->second != Mode::kOutput)
      return base::Error(base::Sprintf("gpio %d: write: line not configured", offset));
    outputs_[offset] = level;
    edges_.push_back(edge);
    changedLocked();
    observers = observers_;
  }
  for (const auto& observer : observers)
    observer(edge);
  return {};
}

void SimChip::AddWriteObserver(WriteObserver observer) {
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(observer));
}

void SimChip::SetInput(int offset, bool level) {
  SetInputs({{offset, level}});
}

// All levels land under one lock, so a read sees either none or all of them.
void SimChip::SetInputs(const std::vector<std::pair<int, bool>>& levels) {
  std::lock_guard lock(mu_);
  for (const auto& [offset, level] : levels)
    inputs_[offset] = level;
  changedLocked();
}

void SimChip::SetUnavailable(int offset) {
  std::lock_guard lock(mu_);
  unavailable_.push_back(offset);
}

void SimChip::SetReadError(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  readError_ = std::move(text);
  changedLocked();
}

SimChip::Mode SimChip::mode(int offset) const {
  std::lock_guard lock(mu_);
  const auto it = modes_.find(offset);
  return it == modes_.end() ? Mode::kUnset : it->second;
}

// A driven output wins over an input level. An unset line reads high.
bool SimChip::Level(int offset) const {
  std::lock_guard lock(mu_);
  const auto out = outputs_.find(offset);
  if (out != outputs_.end()) return out->second;
  const auto in = inputs_.find(offset);
  return in == inputs_.end() ? true : in->second;
}

std::vector<SimChip::Edge> SimChip::Edges() const {
  std::lock_guard lock(mu_);
  return edges_;
}

std::vector<SimChip::Edge> SimChip::EdgesOf(int offset) const {
  std::lock_guard lock(mu_);
  std::vector<Edge> out;
  for (const auto& e : edges_) {
    if (e.offset == offset) out.push_back(e);
  }
  return out;
}

std::uint64_t SimChip::Samples() const {
  std::lock_guard lock(mu_);
  return samples_;
}

// The version is taken before pred runs unlocked, so a change made between pred and the wait still
// ends the wait. After the deadline, pred is checked once more.
bool SimChip::Await(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  const auto deadline = base::SteadyClock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    const std::uint64_t seen = version_;
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (!cv_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

void SimChip::changedLocked() {
  ++version_;
  cv_.notify_all();
}

}  // namespace gpio
