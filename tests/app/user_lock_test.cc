// The per-user lock: one holder per user id, no waiting between users.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/user_lock.h"

namespace app {
namespace {

using namespace std::chrono_literals;

TEST(UserLocksTest, OneHolderPerUser) {
  UserLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  int64_t tally = 0;  // a read-modify-write that loses rounds without the lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        UserLocks::Guard g(locks, 42);
        int now = ++inside;
        if (now > worst) worst = now;
        int64_t read = tally;
        if (i % 100 == 0) std::this_thread::yield();
        tally = read + 1;
        --inside;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(worst.load(), 1);
  EXPECT_EQ(tally, 8 * 2000);
  EXPECT_EQ(locks.Size(), 0u);  // released ids leave the table
}

TEST(UserLocksTest, DifferentUsersDoNotWait) {
  UserLocks locks;
  // Every id here lands wherever it lands among the shards; none may wait for
  // another, even when two share a shard.
  UserLocks::Guard held(locks, 1);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (uint64_t u = 2; u < 600; ++u) {
    threads.emplace_back([&, u] {
      UserLocks::Guard g(locks, u);
      ++done;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), 598);
  EXPECT_EQ(locks.Size(), 1u);
}

TEST(UserLocksTest, WaiterRunsAfterRelease) {
  UserLocks locks;
  std::atomic<bool> got{false};
  std::thread waiter;
  {
    UserLocks::Guard g(locks, 7);
    waiter = std::thread([&] {
      UserLocks::Guard g2(locks, 7);
      got = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
  }
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(locks.Size(), 0u);
}

// More ids held at once than a shard keeps in room of its own, each with a
// waiter: every waiter runs once its id is released, and nothing stays.
TEST(UserLocksTest, ManyHeldIdsAndTheirWaiters) {
  UserLocks locks;
  constexpr uint64_t kIds = 3000;  // about a dozen per shard
  for (uint64_t u = 1; u <= kIds; ++u) locks.Lock(u);
  EXPECT_EQ(locks.Size(), kIds);
  std::atomic<int> got{0};
  std::vector<std::thread> waiters;
  for (uint64_t u = 1; u <= kIds; u += 25) {
    waiters.emplace_back([&, u] {
      UserLocks::Guard g(locks, u);
      ++got;
    });
  }
  // Each released id frees its place; a waiter takes its id in turn.
  for (uint64_t u = 1; u <= kIds; ++u) locks.Unlock(u);
  for (auto& th : waiters) th.join();
  EXPECT_EQ(got.load(), static_cast<int>(waiters.size()));
  EXPECT_EQ(locks.Size(), 0u);
  // Ids taken again after all were released: each still has one holder.
  for (uint64_t u = 1; u <= kIds; ++u) locks.Lock(u);
  EXPECT_EQ(locks.Size(), kIds);
  for (uint64_t u = kIds; u >= 1; --u) locks.Unlock(u);
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
}  // namespace app
