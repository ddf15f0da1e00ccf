// Marked positions: out-of-order and concurrent marks never move a position
// back, and a forgotten partition is no longer offered for storing.

#include "kafka/partition_mark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(PartitionMarkTest, PositionIsHighestMarkPlusOne) {
  kafka::MarkTable table;
  auto p = table.Get("t", 0);
  EXPECT_EQ(p->Position(), -1);
  EXPECT_FALSE(table.TakeDirty());
  p->Mark(5);
  EXPECT_TRUE(table.TakeDirty());
  p->Mark(3);  // finished later, but older
  EXPECT_FALSE(table.TakeDirty());
  EXPECT_EQ(p->Position(), 6);
  EXPECT_EQ(table.Get("t", 0), p);
}

TEST(PartitionMarkTest, ConcurrentMarksInAnyOrder) {
  kafka::MarkTable table;
  auto p = table.Get("t", 1);
  std::vector<int64_t> offsets(8000);
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<int64_t>(i);
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < offsets.size(); i += 8) p->Mark(offsets[i]);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(p->Position(), 8000);
}

TEST(PartitionMarkTest, PendingSkipsStoredAndForgotten) {
  kafka::MarkTable table;
  auto a = table.Get("t", 0);
  auto b = table.Get("t", 1);
  auto c = table.Get("u", 0);
  a->Mark(1);
  b->Mark(4);
  c->Mark(0);
  b->stored = 5;  // already stored
  table.Forget("u", 0);
  EXPECT_FALSE(c->Live());
  auto pending = table.Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], a);
  // A partition taken again starts afresh.
  EXPECT_NE(table.Get("u", 0), c);
}

TEST(PartitionMarkTest, DrainWaitsForTakenMessagesOfRevokedPartitions) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  kafka::MarkTable table;
  auto a = table.Get("t", 0);
  auto other = table.Get("t", 1);
  a->Enter();
  a->Enter();
  other->Enter();  // a partition that stays: not waited for
  a->Revoke();
  EXPECT_TRUE(a->Revoking());
  EXPECT_FALSE(other->Revoking());

  // Nobody leaves: the wait ends at the deadline with both still taken.
  auto t0 = Clock::now();
  EXPECT_EQ(table.WaitDrained({a}, t0 + 50ms), 2);
  EXPECT_GE(Clock::now() - t0, 50ms);

  // The last leave wakes the waiter long before its deadline.
  std::thread worker([&] {
    std::this_thread::sleep_for(20ms);
    a->Leave();
    std::this_thread::sleep_for(20ms);
    a->Leave();
  });
  t0 = Clock::now();
  EXPECT_EQ(table.WaitDrained({a}, t0 + 10s), 0);
  EXPECT_LT(Clock::now() - t0, 5s);
  worker.join();
  EXPECT_EQ(other->Taken(), 1);

  // A forgotten partition counts as revoking too.
  table.Forget("t", 1);
  EXPECT_TRUE(other->Revoking());
}

}  // namespace
