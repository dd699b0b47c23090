// The tagged console and file logger of every package.
//
// A line reads "[2024-05-01 07:30:00.125] [INFO ] [GPIO   ]: loop 1 detected". On the console
// it is wrapped in the level's ANSI SGR codes; once file output is enabled it is also appended,
// as plain text, to "<folder>/<start date>:<object name>.txt", the file that every logger of the
// process shares. Remote log queries and the gate-log upload read those files, so the layout is
// fixed to the byte.
//
// Thread-safety: Info/Warn/Error/... may be called from any task. The style setters and
// SetWriteFilesEnable configure the logger before it is shared and must not race with logging.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"

namespace logger {

enum class Level { kInfo, kWarn, kError, kDebug, kPanic, kFatal };

class LoggerSync {
 public:
  // NewSync: a logger with file output off and no styles.
  LoggerSync(std::string_view tag, bool enDebug);
  LoggerSync(const LoggerSync&) = delete;
  LoggerSync& operator=(const LoggerSync&) = delete;
  ~LoggerSync();

  void SetWriteFilesEnable(const std::string& folder, const std::string& objectName);
  void SetDefaultStyle();
  void SetInfoStyle(std::initializer_list<int> codes);
  void SetWarnStyle(std::initializer_list<int> codes);
  void SetErrorStyle(std::initializer_list<int> codes);
  void SetDebugStyle(std::initializer_list<int> codes);
  void SetPanicStyle(std::initializer_list<int> codes);
  void SetFatalStyle(std::initializer_list<int> codes);

  template <class... A>
  void Info(const A&... v) {
    Write(Level::kInfo, base::Sprint(v...));
  }
  template <class... A>
  void Warn(const A&... v) {
    Write(Level::kWarn, base::Sprint(v...));
  }
  template <class... A>
  void Error(const A&... v) {
    Write(Level::kError, base::Sprint(v...));
  }
  template <class... A>
  void Debug(const A&... v) {
    if (enDebug_) Write(Level::kDebug, base::Sprint(v...));
  }
  template <class... A>
  void Infof(std::string_view format, const A&... v) {
    Write(Level::kInfo, base::Sprintf(format, v...));
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... v) {
    Write(Level::kWarn, base::Sprintf(format, v...));
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... v) {
    Write(Level::kError, base::Sprintf(format, v...));
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... v) {
    if (enDebug_) Write(Level::kDebug, base::Sprintf(format, v...));
  }
  // Writes the line at FATAL level and ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatal(const A&... v) {
    Write(Level::kFatal, base::Sprint(v...));
    ExitFatal();
  }

  // Writes one line at `level` to the file (when on) and the console.
  void Write(Level level, std::string_view message);

  const std::string& tag() const { return tag_; }
  const std::string& fileName() const { return fileName_; }
  bool writeFileEnabled() const { return writeFileEnable_; }

 private:
  [[noreturn]] static void ExitFatal();
  const std::vector<int>& style(Level level) const;

  std::string tag_;
  bool enDebug_;
  std::vector<int> infoStyle_, warnStyle_, errorStyle_, debugStyle_, panicStyle_, fatalStyle_;
  bool writeFileEnable_ = false;
  std::string objectName_;
  std::atomic<int> file_{-1};
  std::string fileName_;
  std::string path_;
};

// "[GPIO   ]": the tag padded with spaces to 7 characters when shorter, in brackets.
std::string FormatTag(std::string_view tag);

// The line without styles and newline: time, level, tag, ": ", message.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view bracketedTag, std::string_view message);

// The clock of every log line and log file name. Tests fix it to pin exact lines.
using NowFn = std::chrono::system_clock::time_point (*)();
void SetClockForTesting(NowFn now);  // nullptr restores the system clock
std::chrono::system_clock::time_point Now();

// The console: standard output, one whole line per write. Tests point it at their own file.
// Returns the previous descriptor.
int SetConsoleFdForTesting(int fd);

// Writes `text` to the console in one piece, under the console lock.
void ConsoleWrite(std::string_view text);

}  // namespace logger
