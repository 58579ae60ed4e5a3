/*
 * Tests a queue between threads: order, closing, the bound on its size and timed receives. Values
 * go in through send or try_send and come out through recv, try_recv or recv_for, with failures
 * told apart by ChannelError. Timed tests use a ManualClock and wait for its sleepers before each
 * advance, so they do not depend on real time.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace keldo::base;
using namespace std::chrono;

TEST(Channel, ManyProducersDeliverEveryValueInPerSenderOrder) {
  auto channel = std::make_shared<Channel<std::pair<int, int>>>();
  constexpr int kSenders = 6, kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([channel, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(channel->send({s, i}));
    });
  }
  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto v = channel->recv();
    ASSERT_TRUE(v);
    // next holds the number due from each sender; the interleaving between senders is left free.
    EXPECT_EQ(v->second, next[v->first]++);
  }
  for (auto& t : senders) t.join();
  // An empty channel that is still open reports timeout, not closed.
  EXPECT_EQ(channel->try_recv().error(), ChannelError::timeout);
}

TEST(Channel, CloseDrainsQueuedValuesThenReportsClosed) {
  Channel<std::string> channel;
  ASSERT_TRUE(channel.send("a"));
  ASSERT_TRUE(channel.send("b"));
  channel.close();
  EXPECT_EQ(channel.send("c").error(), ChannelError::closed);
  EXPECT_EQ(*channel.recv(), "a");
  EXPECT_EQ(*channel.recv_for(seconds(1)), "b");
  EXPECT_EQ(channel.recv().error(), ChannelError::closed);
  EXPECT_EQ(channel.recv_for(seconds(1)).error(), ChannelError::closed);
}

TEST(Channel, CloseWakesABlockedReceiver) {
  Channel<int> channel;
  // Holds whether close comes before recv or while it sleeps, so the test needs no pause.
  std::thread receiver([&] { EXPECT_EQ(channel.recv().error(), ChannelError::closed); });
  channel.close();
  receiver.join();
}

TEST(Channel, BoundedChannelBlocksOrRefusesWhenFull) {
  Channel<int> channel(2);
  ASSERT_TRUE(channel.try_send(1));
  ASSERT_TRUE(channel.try_send(2));
  EXPECT_EQ(channel.try_send(3).error(), ChannelError::full);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ASSERT_TRUE(channel.send(3));  // waits for room
    sent = true;
  });
  // Taking 1 makes the room that the sender of 3 needs, leaving 2 and 3 queued.
  EXPECT_EQ(*channel.recv(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(channel.size(), 2u);
  // A sender blocked on a full channel is released by close.
  std::thread blocked([&] { EXPECT_EQ(channel.send(4).error(), ChannelError::closed); });
  channel.close();
  blocked.join();
}

TEST(Channel, TimeoutFollowsTheInjectedClock) {
  ManualClock clock;
  Channel<int> channel(0, clock);
  EXPECT_EQ(channel.recv_for(seconds(0)).error(), ChannelError::timeout);
  // -1 means still waiting, 1000 a timeout and 2000 some other error.
  std::atomic<int> outcome{-1};
  std::thread receiver([&] {
    auto v = channel.recv_for(seconds(30));
    outcome = v ? *v : (v.error() == ChannelError::timeout ? 1000 : 2000);
  });
  // Advance only once the receiver sleeps, so its deadline is fixed at start + 30 s.
  clock.wait_for_waiters(1);
  clock.advance(seconds(29));
  clock.wait_for_waiters(1);  // woken by the advance, still short of its deadline: asleep again
  EXPECT_EQ(outcome.load(), -1);
  clock.advance(seconds(1));
  receiver.join();
  EXPECT_EQ(outcome.load(), 1000);

  // A value that arrives before the deadline is delivered without moving the clock.
  std::thread late_receiver([&] { outcome = *channel.recv_for(seconds(30)); });
  clock.wait_for_waiters(1);
  ASSERT_TRUE(channel.send(7));
  late_receiver.join();
  EXPECT_EQ(outcome.load(), 7);
  // A receiver woken by a value must also drop out of the clock's count of sleepers.
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(Channel, ManyTimedReceiversAllWakeOnOneAdvance) {
  ManualClock clock;
  Channel<int> channel(0, clock);
  constexpr int kReceivers = 6;
  std::atomic<int> timeouts{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([&] {
      if (auto v = channel.recv_for(seconds(5)); !v && v.error() == ChannelError::timeout) ++timeouts;
    });
  }
  // All six must be asleep first: one that began after the advance would set its deadline 5 s
  // later and sleep on, and its join would hang.
  clock.wait_for_waiters(kReceivers);
  clock.advance(seconds(5));
  for (auto& t : receivers) t.join();
  EXPECT_EQ(timeouts.load(), kReceivers);
}
