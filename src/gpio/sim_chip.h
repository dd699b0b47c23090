// A simulated GPIO chip for tests and the simulator.
//
// Inputs are set from outside (a test, the simulator's vehicles and barrier); an input nobody has
// set reads high, as an open contact does with the pull-up. Every write to an output is recorded
// with the time it happened, so a test can read back the relay pulses and the status light.
//
// Thread-safety: every member may be called from any task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "gpio/chip.h"

namespace gpio {

class SimChip final : public Chip {
 public:
  enum class Mode { kUnset, kInputPullUp, kOutput };

  // One write to an output: which line, the level written and when.
  struct Edge {
    int offset;
    bool level;
    base::SteadyClock::time_point at;
  };

  base::Error ConfigureInput(int offset) override;
  base::Error ConfigureOutput(int offset, bool level) override;
  base::Result<bool> Read(int offset) override;
  base::Error Write(int offset, bool level) override;
  // All lines at one moment: inputs set together with SetInputs are seen together.
  base::Result<std::vector<bool>> ReadLevels(std::span<const int> offsets) override;

  // --- Knobs. ---
  // Sets the level an input line reads (false = low = active).
  void SetInput(int offset, bool level);
  // Sets several inputs at one moment.
  void SetInputs(const std::vector<std::pair<int, bool>>& levels);
  // While set, every read fails with this text.
  void SetReadError(std::optional<std::string> text);
  // Configuring this line fails, as a line that another program holds.
  void SetUnavailable(int offset);

  // --- Read-backs. ---
  Mode mode(int offset) const;
  // An output's driven level, or the level an input reads.
  bool Level(int offset) const;
  // Every write, in order. A write that repeats the current level is recorded too: the test sees
  // each command the gate gave.
  std::vector<Edge> Edges() const;
  std::vector<Edge> EdgesOf(int offset) const;
  // Number of ReadLevels calls so far: the sampler makes one per pass.
  std::uint64_t Samples() const;

  // --- Observers. ---
  // Called after every write to an output, in the order of the writes, on the writing task and
  // with the chip's lock released: the simulator's barrier follows its relays this way, and its
  // timeline shows them. An observer may read the chip and set inputs, but must not write an
  // output (writes wait until the observers of the previous write have returned).
  using WriteObserver = std::function<void(const Edge&)>;
  void AddWriteObserver(WriteObserver observer);

  // Waits until `pred` holds, checking it again after every read, write and input change.
  // Returns whether it held within `limit`. `pred` runs without the chip's lock held and may call
  // the read-backs.
  bool Await(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void changedLocked();
  base::Result<bool> readLocked(int offset) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t version_ = 0;
  std::map<int, Mode> modes_;
  std::map<int, bool> inputs_;
  std::map<int, bool> outputs_;
  std::vector<Edge> edges_;
  std::uint64_t samples_ = 0;
  std::optional<std::string> readError_;
  std::vector<int> unavailable_;
  std::vector<WriteObserver> observers_;

  // Held across a write and its observers, so that observers see the writes in order.
  std::mutex observeMu_;
};

}  // namespace gpio
