/*
 * Covers stop-aware waiting. SleepFor and Ticker::Wait return true after a full wait and false
 * once the token is stopped. LinkedStop reports a stop when any parent stops. Timer::AfterFunc
 * runs its callback once on a TaskGroup task unless Stop comes first, and Stop returns true only
 * when it kept the callback from running.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;

TEST(SleepFor, FullTimeWithoutStop) {
  std::stop_source stop;
  EXPECT_TRUE(base::SleepFor(stop.get_token(), 1ms));
}

TEST(SleepFor, StopWakesASleeperAtOnce) {
  std::stop_source stop;
  std::atomic<bool> result{true};
  std::thread sleeper([&] { result = base::SleepFor(stop.get_token(), std::chrono::hours(1)); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  sleeper.join();  // would hang for an hour if the stop did not wake it
  EXPECT_FALSE(result.load());
  EXPECT_FALSE(base::SleepFor(stop.get_token(), 1ms)) << "an already stopped token never sleeps";
}

TEST(Ticker, TicksUntilStopped) {
  std::stop_source stop;
  base::Ticker ticker(1ms);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(ticker.Wait(stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

TEST(LinkedStop, FollowsEveryParent) {
  std::stop_source a, b;
  base::LinkedStop linked{a.get_token(), b.get_token()};
  EXPECT_FALSE(linked.stop_requested());
  b.request_stop();
  EXPECT_TRUE(linked.stop_requested());
  // Stop flows from the parents to the linked token, not back.
  EXPECT_FALSE(a.stop_requested());
}

TEST(Timer, FiresOnceWhenNotStopped) {
  base::TaskGroup group;
  std::atomic<int> calls{0};
  auto timer = base::Timer::AfterFunc(group, 1ms, [&] { calls++; });
  ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
  EXPECT_FALSE(timer->Stop()) << "too late: it already ran";
  group.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Timer, StopPreventsTheCallAndFreesTheTask) {
  base::TaskGroup group;
  std::atomic<int> calls{0};
  auto timer = base::Timer::AfterFunc(group, std::chrono::hours(1), [&] { calls++; });
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  // Stop must also end the hour-long wait, so the group's task count drops to zero at once.
  EXPECT_TRUE(Eventually([&] { return group.running() == 0; })) << "the task was not freed";
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
