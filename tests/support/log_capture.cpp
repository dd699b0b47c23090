/*
 * LogFile works out the day's file from the logger's clock and re-reads it whole on every query,
 * so Lines, Messages, Contains and WaitFor see whatever has been appended so far. ConsoleCapture
 * gives the logger the descriptor of a nameless temporary file for its lifetime, restores the
 * previous descriptor when destroyed, and reads the captured text back by offset.
 */
#include "support/log_capture.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "logger/sync.h"

namespace testing_support {

LogFile::LogFile(std::string gate, std::string folder)
    : gate_(std::move(gate)), folder_(std::move(folder)) {}

std::string LogFile::path() const {
  // The date comes from logger::Now in local time, which is UTC under the test main: for 14
  // January 2025 and gate "A", the path is "log_files/2025-01-14:A.txt".
  const std::time_t t = std::chrono::system_clock::to_time_t(logger::Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return folder_ + "/" + date + ":" + gate_ + ".txt";
}

std::vector<std::string> LogFile::Lines() const {
  // A file that does not exist yet gives no lines, not an error.
  std::ifstream in(path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> LogFile::Messages(const std::string& tag) const {
  std::vector<std::string> out;
  const std::string bracket = tag.empty() ? "" : logger::FormatTag(tag) + ": ";
  for (const auto& line : Lines()) {
    // Only the first marker on a line counts, and lines without it are skipped.
    const auto at = bracket.empty() ? line.find("]: ") : line.find(bracket);
    if (at == std::string::npos) continue;
    out.push_back(line.substr(at + (bracket.empty() ? 3 : bracket.size())));
  }
  return out;
}

bool LogFile::Contains(const std::string& text) const {
  for (const auto& line : Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogFile::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Contains(text)) {
    // The deadline is checked only after a failed look, so even a zero limit reads the file once
    // before giving up.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ConsoleCapture::ConsoleCapture() {
  char name[] = "/tmp/manless-console-XXXXXX";
  // The name is unlinked at once, so the file lives only as long as fd_ and disappears with the
  // close.
  fd_ = ::mkstemp(name);
  ::unlink(name);
  // The previous console descriptor is kept for the destructor to restore.
  previous_ = logger::SetConsoleFdForTesting(fd_);
}

ConsoleCapture::~ConsoleCapture() {
  logger::SetConsoleFdForTesting(previous_);
  ::close(fd_);
}

std::string ConsoleCapture::Text() const {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread from offset 0 leaves alone the descriptor's own position, where the logger appends.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace testing_support
