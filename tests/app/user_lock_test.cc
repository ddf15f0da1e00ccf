// The per-user lock: one holder per user id, no waiting between users.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// A TryLock that fails hears of the holder's release once, after it, for an
// id in a shard's slots and for ids beyond them; one that succeeds never
// does.
TEST(UserLocksTest, FailedTryLockHearsTheRelease) {
  UserLocks locks;
  constexpr uint64_t kUsers = 4096;  // more than the slots of every shard
  for (uint64_t u = 1; u <= kUsers; ++u) locks.Lock(u);
  std::vector<int> heard(kUsers + 1, 0);
  for (uint64_t u = 1; u <= kUsers; ++u) {
    EXPECT_FALSE(locks.TryLock(u, [&heard, u] { ++heard[u]; }));
  }
  for (uint64_t u = 1; u <= kUsers; ++u) EXPECT_EQ(heard[u], 0) << u;
  for (uint64_t u = 1; u <= kUsers; ++u) {
    locks.Unlock(u);
    ASSERT_EQ(heard[u], 1) << u;
  }
  int unheard = 0;
  ASSERT_TRUE(locks.TryLock(7, [&unheard] { ++unheard; }));
  locks.Unlock(7);
  EXPECT_EQ(unheard, 0);
  EXPECT_EQ(locks.Size(), 0u);
}

// A release that races a failing TryLock is never lost: the caller either
// takes the lock or hears of the release.
TEST(UserLocksTest, ReleaseRacingTryLockIsHeard) {
  UserLocks locks;
  std::atomic<bool> done{false};
  std::thread holder([&] {
    while (!done.load()) {
      UserLocks::Guard g(locks, 5);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto heard = std::make_shared<std::atomic<bool>>(false);
    if (locks.TryLock(5, [heard] { heard->store(true); })) {
      locks.Unlock(5);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!heard->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(heard->load()) << "round " << i;
  }
  done = true;
  holder.join();
}

}  // namespace
}  // namespace app
