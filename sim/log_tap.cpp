#include "sim/log_tap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "logger/sync.h"

namespace sim {
namespace {

// The text without ANSI SGR sequences ("\x1b[37m").
std::string StripStyles(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && s[i] != 'm')
        ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

}  // namespace

LogLine ParseLogLine(const std::string& consoleLine) {
  const std::string line = StripStyles(consoleLine);
  // "[time] [LEVEL] [TAG    ]: message"
  LogLine out;
  const auto levelOpen = line.find("] [");
  const auto tagOpen = levelOpen == std::string::npos ? levelOpen : line.find("] [", levelOpen + 3);
  const auto tagClose = tagOpen == std::string::npos ? tagOpen : line.find("]: ", tagOpen + 3);
  if (tagClose == std::string::npos) {
    out.message = line;
    return out;
  }
  out.level = Trimmed(line.substr(levelOpen + 3, tagOpen - levelOpen - 3));
  out.tag = Trimmed(line.substr(tagOpen + 3, tagClose - tagOpen - 3));
  out.message = line.substr(tagClose + 3);
  return out;
}

LogTap::LogTap(std::function<void(const LogLine&)> onLine) : onLine_(std::move(onLine)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("gate-sim: pipe");
    std::abort();
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  previous_ = logger::SetConsoleFdForTesting(writeFd_);
  tasks_.spawn([this] { read(); });
}

LogTap::~LogTap() {
  logger::SetConsoleFdForTesting(previous_);
  // A line being written holds the console lock with the pipe's descriptor in hand; once the
  // lock has been taken here, nobody writes to the pipe any more and it can be closed.
  logger::ConsoleWrite("");
  ::close(writeFd_);
  tasks_.join();  // the reader ends at the end of the pipe
  ::close(readFd_);
}

void LogTap::read() {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n', start)) {
      onLine_(ParseLogLine(pending.substr(start, eol - start)));
      start = eol + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) onLine_(ParseLogLine(pending));
}

}  // namespace sim
