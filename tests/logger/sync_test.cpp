/*
 * Tests logger::LoggerSync by comparing the exact bytes it writes to the console and to its daily
 * log file. The fixture pins the logger's clock to FixedNow, so every line carries the same
 * timestamp, and restores the real clock afterward. ConsoleCapture collects console output, and
 * the TempDir holds the files the tests read back through dir. The cases cover per-level colour
 * escapes, the effect of calling SetDefaultStyle zero, one or two times, tag padding, appending to
 * a shared file, a folder that cannot be created, and lines written from many threads at once.
 */
#include "logger/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ConsoleCapture;
using testing_support::TempDir;

// 2024-05-01 07:30:00.125 UTC (tests run in UTC).
std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1714548600125));
}

class LoggerTest : public ::testing::Test {
 protected:
  // Installing the clock before each test makes every timestamp identical, so expected lines can
  // be literal strings. Passing nullptr in TearDown puts the real clock back, so no later test
  // inherits the fixed time.
  void SetUp() override { logger::SetClockForTesting(&FixedNow); }
  void TearDown() override { logger::SetClockForTesting(nullptr); }
  TempDir dir;
};

TEST_F(LoggerTest, ConsoleAndFileBytes) {
  ConsoleCapture console;
  // The second argument turns debug output off here, so a Debug call on such a logger writes
  // nothing, as the UI logger below shows.
  logger::LoggerSync log("GPIO", false);
  log.SetDefaultStyle();
  // The file name joins the fixed clock's day, a colon, the tag "G1" and ".txt", as the fileName
  // check below confirms.
  log.SetWriteFilesEnable("log_files", "G1");
  log.Info("loop 1 detected");
  log.Warnf("Ads width: %d", 1237);
  // Error with several arguments writes them back to back with no separator: "Frame size: "
  // followed by 480 gives "Frame size: 480".
  log.Error("Frame size: ", 480);

  // With the default style, each console line opens with a colour escape that depends on its level
  // (37 for INFO, 33 for WARN, 31 for ERROR) and closes with "\x1b[0m". The file gets the same
  // text without any escapes.
  EXPECT_EQ(console.Text(),
            "\x1b[37m[2024-05-01 07:30:00.125] [INFO ] [GPIO   ]: loop 1 detected\x1b[0m\n"
            "\x1b[33m[2024-05-01 07:30:00.125] [WARN ] [GPIO   ]: Ads width: 1237\x1b[0m\n"
            "\x1b[31m[2024-05-01 07:30:00.125] [ERROR] [GPIO   ]: Frame size: 480\x1b[0m\n");
  EXPECT_EQ(log.fileName(), "2024-05-01:G1.txt");
  EXPECT_EQ(dir.Read("log_files/2024-05-01:G1.txt"),
            "[2024-05-01 07:30:00.125] [INFO ] [GPIO   ]: loop 1 detected\n"
            "[2024-05-01 07:30:00.125] [WARN ] [GPIO   ]: Ads width: 1237\n"
            "[2024-05-01 07:30:00.125] [ERROR] [GPIO   ]: Frame size: 480\n");
}

TEST_F(LoggerTest, UnstyledAndRepeatedStyles) {
  ConsoleCapture console;
  logger::LoggerSync main("MAIN", false);
  // With no style set, the opening escape has no codes ("\x1b[m"), but the reset is still
  // appended.
  main.Info("manless ver1.29.0-uat-qov");
  logger::LoggerSync twice("UI", false);
  twice.SetDefaultStyle();
  // A second SetDefaultStyle appends the codes again, which produces "37;37" instead of "37".
  twice.SetDefaultStyle();
  twice.Info("a");
  twice.Debug("debug off: not written");
  // This logger has debug on, so its Debug line is written, using the codes "3;2".
  logger::LoggerSync debugOn("X", true);
  debugOn.SetDefaultStyle();
  debugOn.Debug("d");
  EXPECT_EQ(console.Text(),
            "\x1b[m[2024-05-01 07:30:00.125] [INFO ] [MAIN   ]: manless ver1.29.0-uat-qov\x1b[0m\n"
            "\x1b[37;37m[2024-05-01 07:30:00.125] [INFO ] [UI     ]: a\x1b[0m\n"
            "\x1b[3;2m[2024-05-01 07:30:00.125] [DEBUG] [X      ]: d\x1b[0m\n");
}

// Tags shorter than seven characters are padded with spaces to seven inside the brackets; longer
// tags are kept whole and never cut.
TEST(LoggerTag, PaddedToSevenWhenShorter) {
  EXPECT_EQ(logger::FormatTag("GPIO"), "[GPIO   ]");
  EXPECT_EQ(logger::FormatTag("CLIENT"), "[CLIENT ]");
  EXPECT_EQ(logger::FormatTag("CONTROL"), "[CONTROL]");
  EXPECT_EQ(logger::FormatTag("MICROPHONE"), "[MICROPHONE]");
}

TEST_F(LoggerTest, LoggersOfOneDayAndGateShareAFileAndAppend) {
  // The file already exists before either logger opens it, so the expected text shows that loggers
  // append rather than truncate. Two loggers with the same day and gate write to one file, in the
  // order of their calls.
  dir.Write("log_files/2024-05-01:G1.txt", "earlier line\n");
  ConsoleCapture console;
  logger::LoggerSync a("A", false), b("B", false);
  a.SetWriteFilesEnable("log_files", "G1");
  b.SetWriteFilesEnable("log_files", "G1");
  a.Info("one");
  b.Info("two");
  EXPECT_EQ(dir.Read("log_files/2024-05-01:G1.txt"),
            "earlier line\n"
            "[2024-05-01 07:30:00.125] [INFO ] [A      ]: one\n"
            "[2024-05-01 07:30:00.125] [INFO ] [B      ]: two\n");
}

TEST_F(LoggerTest, UnusableFolderNeverSilencesTheConsole) {
  // A plain file stands where the folder should be, so creating "blocker/log_files" fails. The
  // error goes to the console, and later lines still reach the console.
  dir.Write("blocker", "a file where the folder should be");
  ConsoleCapture console;
  logger::LoggerSync log("CONTROL", true);
  log.SetWriteFilesEnable("blocker/log_files", "G1");
  log.Info("still here");
  const std::string text = console.Text();
  EXPECT_NE(text.find("Error creating directory: "), std::string::npos) << text;
  EXPECT_NE(text.find("[CONTROL]: still here"), std::string::npos) << text;
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  ConsoleCapture console;
  // 4 threads × 200 lines gives 800 lines. Each line ends in 300 'x' characters, so any
  // interleaving would break either a line's prefix or its tail.
  constexpr int kThreads = 4, kLines = 200;
  {
    logger::LoggerSync log("T", false);
    log.SetWriteFilesEnable("log_files", "G1");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          log.Infof("thread %d line %d %s", t, i, std::string(300, 'x'));
      });
    }
    for (auto& th : threads)
      th.join();
  }
  const std::string prefix = "[2024-05-01 07:30:00.125] [INFO ] [T      ]: thread ";
  int count = 0;
  for (const auto& line : testing_support::LogFile("G1").Lines()) {
    ++count;
    // rfind with position 0 matches only at the start of the line, so this is a starts-with check.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - 300), std::string(300, 'x')) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
