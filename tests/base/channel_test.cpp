/*
 * Exercises base::Channel, a queue bounded by its constructor argument. try_push fails at once
 * when the queue is full or closed, or, at capacity 0, when no reader waits. push blocks until
 * there is room and returns false on stop or close. pop returns nullopt on deadline or stop, or on
 * close once the queue is drained. Short sleeps let a reader or writer block before the stop or
 * close it waits on.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;

TEST(Channel, FullChannelRefusesTryPush) {
  base::Channel<int> ch(2);
  EXPECT_TRUE(ch.try_push(1));
  EXPECT_TRUE(ch.try_push(2));
  EXPECT_FALSE(ch.try_push(3));
  std::stop_source stop;
  EXPECT_EQ(ch.pop(stop.get_token()), 1);
  EXPECT_EQ(ch.pop(stop.get_token()), 2) << "a refused push drops nothing already queued";
}

TEST(Channel, PopEndsAtDeadlineOrStop) {
  base::Channel<int> ch(1);
  std::stop_source stop;
  EXPECT_EQ(ch.pop(stop.get_token(), std::chrono::steady_clock::now() + 5ms), std::nullopt);

  std::optional<int> got = 7;
  std::thread reader([&] { got = ch.pop(stop.get_token()); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  reader.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, PushWaitsForRoom) {
  base::Channel<int> ch(1);
  std::stop_source stop;
  ASSERT_TRUE(ch.try_push(1));
  std::thread writer([&] { EXPECT_TRUE(ch.push(2, stop.get_token())); });
  EXPECT_EQ(ch.pop(stop.get_token()), 1);
  EXPECT_EQ(ch.pop(stop.get_token()), 2);
  writer.join();

  ASSERT_TRUE(ch.try_push(3));
  std::stop_source cancel;
  std::thread blocked([&] { EXPECT_FALSE(ch.push(4, cancel.get_token())); });
  std::this_thread::sleep_for(10ms);
  cancel.request_stop();
  blocked.join();
}

TEST(Channel, HandOverQueueAcceptsOnlyWhileSomeoneWaits) {
  // Capacity 0 keeps no buffer, so a value only passes straight to a waiting pop.
  base::Channel<int> ch(0);
  EXPECT_FALSE(ch.try_push(1));
  std::stop_source stop;
  std::optional<int> got;
  std::thread reader([&] { got = ch.pop(stop.get_token()); });
  // Retried every millisecond for up to 10 s, until the reader is actually inside pop.
  const bool handed = Eventually([&] { return ch.try_push(5); }, 10s, 1ms);
  stop.request_stop();  // frees the reader when nothing was handed over
  reader.join();
  ASSERT_TRUE(handed);
  EXPECT_EQ(got, 5);
}

TEST(Channel, ClosedChannelHandsOutWhatIsLeftThenNothing) {
  base::Channel<int> ch(2);
  std::stop_source stop;
  ASSERT_TRUE(ch.try_push(1));
  std::optional<int> blocked = 7;
  base::Channel<int> empty(1);
  std::thread reader([&] { blocked = empty.pop(stop.get_token()); });
  std::this_thread::sleep_for(10ms);
  empty.close();
  reader.join();
  EXPECT_EQ(blocked, std::nullopt) << "a waiting reader wakes when the queue closes";

  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.try_push(2));
  // A closed channel refuses pushes but still hands out the 1 queued before close.
  EXPECT_FALSE(ch.push(3, stop.get_token()));
  EXPECT_EQ(ch.pop(stop.get_token()), 1);
  EXPECT_EQ(ch.pop(stop.get_token()), std::nullopt);
}

}  // namespace
