#include "base/process.h"

#include <gtest/gtest.h>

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

}  // namespace
