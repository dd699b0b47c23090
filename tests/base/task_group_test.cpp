/*
 * Tests TaskGroup. Its destructor requests stop and joins every task. Once stop is requested it
 * refuses new spawns and returns false. It reaps tasks that end, so running() drops back. A task
 * may spawn more tasks into its own group.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;

TEST(TaskGroup, DestroyingStopsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  {
    base::TaskGroup group;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(group.spawn([&](std::stop_token stop) {
        // SleepFor takes the stop token, so the hour-long wait ends when the destructor requests
        // stop; the count then reaches 8.
        base::SleepFor(stop, std::chrono::hours(1));
        finished++;
      }));
    }
  }
  // Every task ran to its end before the destructor returned.
  EXPECT_EQ(finished.load(), 8);
}

TEST(TaskGroup, RefusesNewTasksOnceStopping) {
  base::TaskGroup group;
  group.request_stop();
  bool ran = false;
  EXPECT_FALSE(group.spawn([&] { ran = true; }));
  group.join();
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, ReapsTasksThatEnded) {
  base::TaskGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i)
    group.spawn([&] { done++; });
  EXPECT_TRUE(Eventually([&] { return done.load() == 50; }));
  // Ending is not enough: running() drops only after the group reaps the task, so it is polled
  // before the exact check.
  EXPECT_TRUE(Eventually([&] { return group.running() == 0; }));
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, TaskMaySpawnTasks) {
  std::atomic<int> inner{0};
  {
    base::TaskGroup group;
    // The outer task spawns into the group that runs it, so the group must accept spawns from
    // inside a task.
    group.spawn([&] {
      for (int i = 0; i < 5; ++i)
        group.spawn([&] { inner++; });
    });
    EXPECT_TRUE(Eventually([&] { return inner.load() == 5; }));
  }
  EXPECT_EQ(inner.load(), 5);
}

}  // namespace
