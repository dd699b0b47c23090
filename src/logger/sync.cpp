/*
 * Formats and emits the process's log lines. Each line is built by FormatLine from the Now()
 * clock, a fixed-width level word and the padded tag. LoggerSync::Write then appends it as plain
 * text to the shared log file when file output is on, and sends it to the console wrapped in the
 * level's SGR codes. Console output is serialized by one process-wide mutex and goes to a
 * descriptor that tests can swap. Each file line relies on a single append write.
 */
#include "logger/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/error.h"

namespace logger {
namespace {

// Null means the system clock. It is atomic so a test can swap it while other tasks read it.
std::atomic<NowFn> gNow{nullptr};

std::mutex& ConsoleMutex() {
  // A function-local static is built on first use, so a console write made during another static's
  // initialization still finds it ready.
  static std::mutex mu;
  return mu;
}
std::atomic<int> gConsoleFd{STDOUT_FILENO};

// Writes all of `text` to `fd`, retrying short writes; errors are dropped, a log line must never
// stop the gate.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so it is simply retried. Any other error abandons the
      // rest of the text.
      if (errno == EINTR) continue;
      return;
    }
    // A short write sends fewer bytes than asked, so the bytes already sent are dropped from the
    // front and the loop sends the rest: 100 bytes written of 150 leaves 50 for the next call.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  // Flooring before to_time_t keeps these seconds consistent with FormatLine's milliseconds, which
  // are measured from the same floor.
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  // localtime_r fills a caller-owned struct, so concurrent loggers do not share localtime's static
  // buffer.
  localtime_r(&t, &tm);
  return tm;
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kInfo:
      return "[INFO ] ";
    case Level::kWarn:
      return "[WARN ] ";
    case Level::kError:
      return "[ERROR] ";
    case Level::kDebug:
      return "[DEBUG] ";
    case Level::kPanic:
      return "[PANIC] ";
    case Level::kFatal:
      return "[FATAL] ";
  }
  // Reached only for a value outside the enumerators.
  return "[INFO ] ";
}

// A console line of the logger's own troubles ("Error creating file: ..."), unstyled.
void ConsolePrintln(std::string_view text) {
  std::string line(text);
  line += '\n';
  ConsoleWrite(line);
}

}  // namespace

void SetClockForTesting(NowFn now) {
  gNow.store(now);
}

std::chrono::system_clock::time_point Now() {
  const NowFn now = gNow.load();
  return now ? now() : std::chrono::system_clock::now();
}

int SetConsoleFdForTesting(int fd) {
  return gConsoleFd.exchange(fd);
}

void ConsoleWrite(std::string_view text) {
  std::lock_guard lock(ConsoleMutex());
  WriteAll(gConsoleFd.load(), text);
}

std::string FormatTag(std::string_view tag) {
  std::string t(tag);
  // Tags of up to 6 characters are padded to 7, so "GPIO" becomes "GPIO   " and the result is
  // "[GPIO   ]". A tag of 7 or more characters is kept whole and never cut.
  if (t.size() <= 6) t.resize(7, ' ');
  return "[" + t + "]";
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view bracketedTag, std::string_view message) {
  const std::tm tm = LocalTime(when);
  // This is the part below the whole second: 07:30:00.125 floors to 07:30:00, which leaves 125 ms,
  // printed as ".125".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          when - std::chrono::floor<std::chrono::seconds>(when))
                          .count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  std::string line;
  line.reserve(64 + message.size());
  line += stamp;
  line += LevelWord(level);
  line += bracketedTag;
  line += ": ";
  line += message;
  return line;
}

LoggerSync::LoggerSync(std::string_view tag, bool enDebug)
    : tag_(FormatTag(tag)), enDebug_(enDebug) {}

LoggerSync::~LoggerSync() {
  // Taking the descriptor out before closing it means it is closed exactly once.
  const int fd = file_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// The setters append rather than replace, so calling this after a setter, or twice, extends each
// list: two calls make the info style {37, 37}.
void LoggerSync::SetDefaultStyle() {
  SetInfoStyle({37});
  SetWarnStyle({33});
  SetErrorStyle({31});
  SetDebugStyle({3, 2});
  SetPanicStyle({1, 30, 45});
  SetFatalStyle({1, 30, 41});
}

void LoggerSync::SetInfoStyle(std::initializer_list<int> codes) {
  infoStyle_.insert(infoStyle_.end(), codes);
}
void LoggerSync::SetWarnStyle(std::initializer_list<int> codes) {
  warnStyle_.insert(warnStyle_.end(), codes);
}
void LoggerSync::SetErrorStyle(std::initializer_list<int> codes) {
  errorStyle_.insert(errorStyle_.end(), codes);
}
void LoggerSync::SetDebugStyle(std::initializer_list<int> codes) {
  debugStyle_.insert(debugStyle_.end(), codes);
}
void LoggerSync::SetPanicStyle(std::initializer_list<int> codes) {
  panicStyle_.insert(panicStyle_.end(), codes);
}
void LoggerSync::SetFatalStyle(std::initializer_list<int> codes) {
  fatalStyle_.insert(fatalStyle_.end(), codes);
}

const std::vector<int>& LoggerSync::style(Level level) const {
  switch (level) {
    case Level::kInfo:
      return infoStyle_;
    case Level::kWarn:
      return warnStyle_;
    case Level::kError:
      return errorStyle_;
    case Level::kDebug:
      return debugStyle_;
    case Level::kPanic:
      return panicStyle_;
    case Level::kFatal:
      return fatalStyle_;
  }
  return infoStyle_;
}

void LoggerSync::SetWriteFilesEnable(const std::string& folder, const std::string& objectName) {
  objectName_ = objectName;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    ConsolePrintln("Error creating directory: mkdir " + folder + ": " +
                   base::ErrnoText(ec.value()));

  const std::tm tm = LocalTime(Now());
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  fileName_ = base::Sprintf("%s:%s.txt", date, objectName);
  path_ = folder;
  const std::string full = folder + "/" + fileName_;

  // A repeated call closes the previous call's file before opening the new one.
  const int old = file_.exchange(-1);
  if (old >= 0) ::close(old);

  struct stat st {};
  // Only a missing file is created and truncated. An existing file of the same name, such as
  // another logger's, is kept and appended to.
  if (::stat(full.c_str(), &st) != 0 && errno == ENOENT) {
    const int created = ::open(full.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (created < 0) {
      ConsolePrintln("Error creating file: open " + full + ": " + base::ErrnoText(errno));
      writeFileEnable_ = true;  // lines still reach the console
      return;
    }
    ::close(created);
  }

  // Every line is one write() on an O_APPEND descriptor, which the kernel never splits against
  // the other loggers appending to the same file.
  const int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ConsolePrintln("Error opening file: open " + full + ": " + base::ErrnoText(errno));
    return;
  }
  file_.store(fd);
  writeFileEnable_ = true;
}

void LoggerSync::Write(Level level, std::string_view message) {
  // The line is formatted once and shared by file and console, so both carry the same timestamp.
  const std::string line = FormatLine(Now(), level, tag_, message);
  if (writeFileEnable_) {
    const int fd = file_.load();
    if (fd >= 0) {
      std::string fileLine = line;
      fileLine += '\n';
      // One write call per line; a failed write is ignored.
      [[maybe_unused]] const ssize_t n = ::write(fd, fileLine.data(), fileLine.size());
    }
  }
  // Codes are joined with ';'. The default panic style {1, 30, 45} gives "\x1b[1;30;45m" before
  // the line, and "\x1b[0m" resets the style after it. An empty style gives "\x1b[m".
  std::string console = "\x1b[";
  const auto& codes = style(level);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) console += ';';
    console += std::to_string(codes[i]);
  }
  console += 'm';
  console += line;
  console += "\x1b[0m\n";
  ConsoleWrite(console);
}

void LoggerSync::ExitFatal() {
  // _Exit skips atexit handlers and static destructors. Written lines are already out, because
  // Write uses write() directly and has no stdio buffer to flush.
  std::_Exit(1);
}

}  // namespace logger
