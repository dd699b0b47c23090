// Reading back what the gate logged.
//
// LogFile reads the day's shared log file, the one every file-writing logger appends to.
// ConsoleCapture points the console at a temporary file for its lifetime.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

class LogFile {
 public:
  // The file "<folder>/<today>:<gate>.txt" (today in local time).
  explicit LogFile(std::string gate, std::string folder = "log_files");

  std::string path() const;
  std::vector<std::string> Lines() const;
  // Messages of the lines: the text after "]: ", optionally only those of one tag ("CONTROL").
  std::vector<std::string> Messages(const std::string& tag = "") const;
  bool Contains(const std::string& text) const;
  // Waits until a line contains `text`; true when it appeared in time.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::string gate_;
  std::string folder_;
};

class ConsoleCapture {
 public:
  ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  ~ConsoleCapture();
  // Everything written to the console so far.
  std::string Text() const;

 private:
  int fd_ = -1;
  int previous_ = -1;
};

}  // namespace testing_support
