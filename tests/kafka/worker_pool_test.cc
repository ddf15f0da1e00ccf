// The member's worker pool: never more jobs running than workers, a bounded
// backlog beside them, jobs started in the order given.

#include "kafka/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, RoomIsWorkersPlusBacklogAndComesBackAtHalfTheBacklog) {
  std::mutex mu;
  std::condition_variable cv;
  int release = 0;  // jobs allowed to finish
  std::atomic<int> running{0}, most{0}, done{0};
  kafka::WorkerPool<int> pool(2, 4, [&](int&) {
    int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release > 0; });
    --release;
    --running;
    ++done;
  });
  EXPECT_EQ(pool.WaitRoom(0ms), 6);
  for (int i = 0; i < 6; ++i) pool.Submit(i);
  EXPECT_EQ(pool.WaitRoom(20ms), 0);  // full: nothing more is taken
  EXPECT_EQ(pool.InFlight(), 6);

  // One job done: the backlog is not yet half gone, no wake-up.
  {
    std::lock_guard<std::mutex> l(mu);
    release = 1;
  }
  cv.notify_all();
  while (done < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.WaitRoom(0ms), 1);
  // Two done: half the backlog is gone and the waiting submitter is told.
  {
    std::lock_guard<std::mutex> l(mu);
    release = 1;
  }
  cv.notify_all();
  EXPECT_EQ(pool.WaitRoom(5s), 2);

  {
    std::lock_guard<std::mutex> l(mu);
    release = 100;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(done, 6);
  EXPECT_EQ(most, 2);
}

TEST(WorkerPoolTest, OneWorkerRunsJobsInTheOrderGiven) {
  std::vector<int> order;
  kafka::WorkerPool<int> pool(1, 1, [&](int& v) {
    std::this_thread::sleep_for(1ms);
    order.push_back(v);
  });
  for (int i = 0; i < 50;) {
    for (int room = pool.WaitRoom(1s); room > 0 && i < 50; --room) pool.Submit(i++);
  }
  ASSERT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 5s));
  pool.Shutdown(true);
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(order, want);
}

}  // namespace
