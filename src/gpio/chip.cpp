/*
 * Reads and drives GPIO lines through libgpiod. ReadLevels is the base class's default: it reads
 * the lines one at a time and stops at the first failure. GpiodChip wraps one open gpiod chip and
 * serialises every call on its own mutex. Its Configure calls request a line on first use and
 * reconfigure a line that is already requested. Read and Write refuse any line that has not been
 * requested yet. OpenGpiodChip creates the chip and turns a failed lookup into an error.
 */
#include "gpio/chip.h"

#include <gpiod.h>

#include <cerrno>
#include <mutex>

#include "base/gofmt.h"

namespace gpio {

base::Result<std::vector<bool>> Chip::ReadLevels(std::span<const int> offsets) {
  std::vector<bool> levels;
  levels.reserve(offsets.size());
  for (const int offset : offsets) {
    auto level = Read(offset);
    if (!level) return std::unexpected(level.error());
    levels.push_back(*level);
  }
  return levels;
}

namespace {

constexpr const char* kConsumer = "manless";

// libgpiod's objects are not meant for concurrent use, so every call goes through one lock.
// Each call is a single ioctl on the line's own descriptor and returns at once.
class GpiodChip final : public Chip {
 public:
  explicit GpiodChip(gpiod_chip* chip) : chip_(chip) {}
  ~GpiodChip() override { gpiod_chip_close(chip_); }  // releases every requested line

  base::Error ConfigureInput(int offset) override {
    std::lock_guard lock(mu_);
    gpiod_line* line = lineLocked(offset);
    // For a negative offset, lineLocked sets errno to EINVAL itself, so the message reports an
    // invalid argument.
    if (!line) return failure(offset, "get line", errno);
    // A line already requested by either Configure call is switched in place with set_config
    // rather than requested again. This lets one offset move between input and output.
    const int rc =
        gpiod_line_is_requested(line)
            ? gpiod_line_set_config(line, GPIOD_LINE_REQUEST_DIRECTION_INPUT,
                                    GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP, 0)
            : gpiod_line_request_input_flags(line, kConsumer, GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP);
    if (rc < 0) return failure(offset, "request input", errno);
    return {};
  }

  base::Error ConfigureOutput(int offset, bool level) override {
    std::lock_guard lock(mu_);
    gpiod_line* line = lineLocked(offset);
    if (!line) return failure(offset, "get line", errno);
    const int rc = gpiod_line_is_requested(line)
                       ? gpiod_line_set_config(line, GPIOD_LINE_REQUEST_DIRECTION_OUTPUT, 0, level)
                       : gpiod_line_request_output(line, kConsumer, level);
    if (rc < 0) return failure(offset, "request output", errno);
    return {};
  }

  base::Result<bool> Read(int offset) override {
    std::lock_guard lock(mu_);
    gpiod_line* line = requestedLocked(offset);
    if (!line) return base::Fail(base::Sprintf("gpio %d: read: line not configured", offset));
    const int value = gpiod_line_get_value(line);
    if (value < 0) return base::Fail(failure(offset, "read", errno));
    return value != 0;
  }

  base::Error Write(int offset, bool level) override {
    std::lock_guard lock(mu_);
    gpiod_line* line = requestedLocked(offset);
    if (!line) return base::Error(base::Sprintf("gpio %d: write: line not configured", offset));
    if (gpiod_line_set_value(line, level ? 1 : 0) < 0) return failure(offset, "write", errno);
    return {};
  }

 private:
  gpiod_line* lineLocked(int offset) {
    if (offset < 0) {
      errno = EINVAL;
      return nullptr;
    }
    // The negative check above matters because the cast to unsigned would otherwise turn -1 into a
    // very large offset.
    return gpiod_chip_get_line(chip_, static_cast<unsigned>(offset));
  }
  gpiod_line* requestedLocked(int offset) {
    gpiod_line* line = lineLocked(offset);
    // A line that exists but was never requested counts as not configured. Read and Write report
    // that case without relying on errno.
    return line && gpiod_line_is_requested(line) ? line : nullptr;
  }
  static base::Error failure(int offset, const char* what, int err) {
    return base::Error(base::Sprintf("gpio %d: %s: %s", offset, what, base::ErrnoText(err)));
  }

  std::mutex mu_;
  gpiod_chip* chip_;
};

}  // namespace

base::Result<std::shared_ptr<Chip>> OpenGpiodChip(const std::string& name) {
  errno = 0;
  gpiod_chip* chip = gpiod_chip_open_lookup(name.c_str());
  if (!chip) {
    // errno was cleared before the lookup. A failure that leaves it at 0 is therefore reported as
    // ENOENT rather than with a stale earlier value.
    const int err = errno != 0 ? errno : ENOENT;
    return base::Fail(base::Sprintf("open %s: %s", name, base::ErrnoText(err)));
  }
  return std::make_shared<GpiodChip>(chip);
}

}  // namespace gpio
