// Reads the gate's log lines as they are written, without touching the gate: the console is
// pointed at a pipe whose other end a task of the tap reads, line by line.
//
// The simulator hears the voice prompts this way (the player logs every prompt it plays, ends or
// cannot read), and shows every gate line in verbose mode.
//
// One tap at a time. It must be made after, and destroyed before, anything else that points the
// console elsewhere (the gate rig's console capture): it puts back what it found.
#pragma once

#include <functional>
#include <string>

#include "base/task_group.h"

namespace sim {

struct LogLine {
  std::string level;    // "INFO", "WARN", "ERROR", ...
  std::string tag;      // "AUDIO", "CONTROL", ... without padding
  std::string message;  // the text after "]: "
};

// Splits a console line ("\x1b[37m[2024-05-01 07:30:00.125] [INFO ] [AUDIO  ]: Audio ready
// \x1b[0m") into its parts; a line of another shape comes back whole as the message.
LogLine ParseLogLine(const std::string& consoleLine);

class LogTap {
 public:
  // `onLine` runs on the tap's task for every line, in order. It must not log through the gate's
  // loggers (they would wait for the tap).
  explicit LogTap(std::function<void(const LogLine&)> onLine);
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;
  // Puts the console back, then reads what is left in the pipe.
  ~LogTap();

 private:
  void read();

  std::function<void(const LogLine&)> onLine_;
  int readFd_ = -1;
  int writeFd_ = -1;
  int previous_ = -1;
  base::TaskGroup tasks_;
};

}  // namespace sim
