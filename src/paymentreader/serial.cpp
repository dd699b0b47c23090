/*
 * Opens the card reader's serial device in raw 38400 8N1 mode, then reads and writes it. Read
 * waits in poll() on both the port and an eventfd from StopWake, which a stop callback signals, so
 * a stop request ends the wait at once. The total wait is one read time-out counted from the call.
 * StopWake owns the eventfd for a single Read and removes its callback before closing it.
 */
#include "paymentreader/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace paymentreader {
namespace {

// VTIME counts tenths of a second; a partial tenth rounds up so a read never gives up early.
cc_t Deciseconds(base::Millis d) {
  // Example: 250 ms gives (250+99)/100 = 3 tenths. 0 ms gives 0, which is raised to 1. VTIME is a
  // single byte, so anything above 25.5 s is capped at 255.
  const auto tenths = (d.count() + 99) / 100;
  return static_cast<cc_t>(tenths < 1 ? 1 : tenths > 255 ? 255 : tenths);
}

// An eventfd that becomes readable when `stop` is requested, so that poll() wakes for it.
class StopWake {
 public:
  explicit StopWake(const std::stop_token& stop) {
    // With no stoppable token, or when eventfd fails, fd_ stays -1 and Read polls the port alone,
    // waiting the full time-out.
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    // If stop was already requested, the stop_callback constructor runs Signal right here, so the
    // eventfd is readable before the first poll.
    callback_.emplace(stop, Signal{fd_});
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  ~StopWake() {
    callback_.reset();  // no signal may race the close
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  struct Signal {
    int fd;
    void operator()() const {
      const std::uint64_t one = 1;
      // The eventfd counter is never drained. It only has to stay readable for the one Read that
      // owns this StopWake.
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  int fd_ = -1;
  std::optional<std::stop_callback<Signal>> callback_;
};

}  // namespace

base::Result<std::unique_ptr<SerialPort>> SerialPort::Open(const std::string& device,
                                                           base::Millis readTimeout) {
  // O_NOCTTY keeps the line from becoming the process's controlling terminal.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + device + ": " + base::ErrnoText(errno));

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail("open " + device + ": " + base::ErrnoText(err));
  }
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B38400);
  ::cfsetospeed(&tio, B38400);
  // Clears the size, parity, two-stop-bit and hardware flow-control bits, then sets 8 data bits.
  // CLOCAL ignores modem lines and CREAD enables the receiver.
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = Deciseconds(readTimeout);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail("open " + device + ": " + base::ErrnoText(err));
  }
  ::tcflush(fd, TCIOFLUSH);
  return std::unique_ptr<SerialPort>(new SerialPort(fd, device, readTimeout));
}

SerialPort::~SerialPort() {
  ::close(fd_);
}

base::Result<std::size_t> SerialPort::Read(std::span<std::uint8_t> buf, std::stop_token stop) {
  // A stop already requested reads as silence without creating an eventfd.
  if (stop.stop_requested()) return 0;
  StopWake wake(stop);
  // The deadline is fixed once, so EINTR retries and empty wake-ups do not stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + readTimeout_;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    // Rounding up keeps a remainder of 0.4 ms from becoming a zero-timeout poll. Once past the
    // deadline, the next poll uses 0 and returns silence.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    const int ready = ::poll(fds, wake.fd() >= 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::Fail("read " + device_ + ": " + base::ErrnoText(errno));
    }
    // The stop check comes before revents, so a stop that arrives together with data still returns
    // 0 and leaves the data unread.
    if (stop.stop_requested() || ready == 0) return 0;
    const short events = fds[0].revents;
    if (events == 0) continue;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail("read " + device_ + ": " + base::ErrnoText(errno));
    }
    // No byte although poll reported the line: it hung up. Reporting silence instead would spin.
    if (events & (POLLHUP | POLLERR | POLLNVAL))
      return base::Fail("read " + device_ + ": device hung up");
    // read() returned 0 with no hang-up flag, which counts as silence like a time-out.
    return 0;
  }
}

base::Error SerialPort::Write(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  // write() may accept only part of the data, so the loop resumes at the offset until every byte
  // is written.
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error("write " + device_ + ": " + base::ErrnoText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace paymentreader
