// The card reader's serial line: a raw termios port at 38400 baud, 8 data bits, no parity, one
// stop bit.
//
// Reads wait at most the port's read time-out for the first byte and return what has arrived;
// an empty read means the line stayed silent for that long. Every wait also ends as soon as the
// caller's stop token is stopped.
//
// Thread-safety: Read may run on two tasks at once (the reader's reading task and a command that
// drains stale bytes) and beside Write; each call is one system call on the shared descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/timings.h"

namespace paymentreader {

class SerialPort {
 public:
  // Opens `device` and puts it in raw 38400 8N1 mode. The error names the device and the
  // system's reason ("open /dev/ttyS3: no such file or directory").
  static base::Result<std::unique_ptr<SerialPort>> Open(const std::string& device,
                                                        base::Millis readTimeout);

  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  // Reads up to `buf.size()` bytes. 0 after the read time-out without a byte, or when `stop` was
  // requested. A line that hung up (the device went away) is an error, not silence.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf, std::stop_token stop);

  // Writes every byte.
  base::Error Write(std::span<const std::uint8_t> data);

  base::Millis readTimeout() const { return readTimeout_; }

 private:
  SerialPort(int fd, std::string device, base::Millis readTimeout)
      : fd_(fd), device_(std::move(device)), readTimeout_(readTimeout) {}

  const int fd_;
  const std::string device_;
  const base::Millis readTimeout_;
};

}  // namespace paymentreader
