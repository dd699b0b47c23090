#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace {

TEST(SpawnRunner, CapturesOutputAndReportsStatus) {
  base::SpawnRunner runner;
  const auto ok = runner.Run("echo", {"a b", "c"});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "a b c\n") << "each argument is passed as it is, no shell splitting";

  EXPECT_EQ(runner.Run("sh", {"-c", "exit 3"}).err.text(), "exit status 3");
  EXPECT_EQ(runner.Run("sh", {"-c", "kill -9 $$"}).err.text(), "signal: killed");
  EXPECT_EQ(runner.Run("no-such-program-here", {}).err.text(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(SpawnRunner, AProgramStartsWithNoSignalBlocked) {
  // The gate blocks its stop signals in every task; a program it runs must still end on SIGTERM
  // (a log query running when the service manager stops the gate).
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
  const auto got = base::SpawnRunner().Run("grep", {"^SigBlk", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.output, "SigBlk:\t0000000000000000\n");
}

// A program that does not end is killed at the runner's limit, whether it still holds its output
// or has closed it; a quick one is not disturbed by the limit.
TEST(SpawnRunner, AProgramThatHangsIsKilledAtTheLimit) {
  using namespace std::chrono_literals;
  base::SpawnRunner runner(300ms);
  const struct {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"holding its output", {"-c", "echo started; exec sleep 30"}},
      {"with its output closed", {"-c", "exec >&-; exec sleep 30"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto started = std::chrono::steady_clock::now();
    const auto got = runner.Run("sh", r.args);
    EXPECT_EQ(got.err.text(), "killed: no end within 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  const auto quick = runner.Run("sh", {"-c", "echo done"});
  EXPECT_FALSE(quick.err);
  EXPECT_EQ(quick.output, "done\n");
}

}  // namespace
