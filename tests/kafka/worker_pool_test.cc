// The member's workers and lanes: never more jobs running than workers; one
// lane's jobs one at a time in the order given, different lanes side by side;
// a busy or parked lane holds no worker; taking back leaves only the running
// jobs; empty lanes are dropped; sleeping workers are woken for every lane
// that the workers awake do not take.

#include "kafka/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = kafka::LanePool::Outcome;

kafka::Job job(const kafka::PartitionRef& mark, int64_t offset, const std::string& key) {
  kafka::Job j;
  j.message.Topic = mark->topic();
  j.message.Partition = mark->partition();
  j.message.Offset = offset;
  j.message.Key.assign(key.begin(), key.end());
  j.mark = mark;
  mark->Enter(offset);
  return j;
}

template <class F>
bool eventually(F f) {
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    if (f()) return true;
  }
  return f();
}

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, int64_t>> started;  // key, offset
  std::map<std::string, int> running;                    // per key
  bool overlap_in_lane = false;
  std::string hold;  // jobs of this key wait until it is cleared
  int running_now = 0, most = 0;

  Outcome run(kafka::Job& j) {
    std::string key(j.message.Key.begin(), j.message.Key.end());
    std::unique_lock<std::mutex> l(mu);
    started.emplace_back(key, j.message.Offset);
    if (running[key]++ > 0) overlap_in_lane = true;
    most = std::max(most, ++running_now);
    cv.wait(l, [&] { return hold != key; });
    --running[key];
    --running_now;
    return Outcome::kDone;
  }
};

TEST(LanePoolTest, OneLaneAtATimeInOrderOtherLanesGoOnBesideABusyOne) {
  Recorder rec;
  rec.hold = "a";
  kafka::MarkTable marks;
  auto p0 = marks.Get("t", 0);
  std::atomic<int> finished{0};
  kafka::LanePool::Hooks hooks;
  hooks.run = [&](kafka::Job& j) {
    Outcome o = rec.run(j);
    j.mark->Finish(j.message.Offset, true);
    ++finished;
    return o;
  };
  hooks.dropped = [](kafka::Job& j) { j.mark->Leave(); };
  hooks.backoff = [](int) { return 1ms; };
  kafka::LanePool pool(3, hooks);
  // Lane a: 0, 3, 6, ...; lane b and c the rest; a's first job is held.
  // The rest is given once a's head is inside its run, so that b and c
  // surely run beside it (a worker handed a's head may start it late).
  pool.Submit(job(p0, 0, "a"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(rec.mu);
    return rec.running_now == 1;
  }));
  for (int64_t o = 1; o < 30; ++o) pool.Submit(job(p0, o, std::string(1, static_cast<char>('a' + o % 3))));
  // Everything of b and c is done while a's head holds one worker.
  ASSERT_TRUE(eventually([&] { return finished == 20; }));
  // The worker of the last one done counts it as running until it is back
  // in the pool, just after the hook returns.
  EXPECT_TRUE(eventually([&] { return pool.Running() == 1; })) << pool.Running();
  EXPECT_TRUE(eventually([&] { return pool.InFlight() == 10; })) << pool.InFlight();
  {
    std::lock_guard<std::mutex> l(rec.mu);
    rec.hold.clear();
  }
  rec.cv.notify_all();
  ASSERT_TRUE(eventually([&] { return finished == 30; }));
  ASSERT_TRUE(pool.WaitIdle(Clock::now() + 30s));
  pool.Shutdown(true);
  EXPECT_FALSE(rec.overlap_in_lane);
  EXPECT_LE(rec.most, 3);
  EXPECT_GE(rec.most, 2);
  std::map<std::string, std::vector<int64_t>> per_key;
  for (const auto& [k, o] : rec.started) per_key[k].push_back(o);
  for (const auto& [k, offs] : per_key) EXPECT_TRUE(std::is_sorted(offs.begin(), offs.end())) << k;
  EXPECT_EQ(p0->Position(), 30);
  EXPECT_EQ(pool.Lanes(), 0u);
}

TEST(LanePoolTest, AParkedRetryHoldsNoWorkerAndKeepsItsLaneBehindIt) {
  kafka::MarkTable marks;
  auto p0 = marks.Get("t", 0);
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> order;
  std::atomic<int> tries{0};
  kafka::LanePool::Hooks hooks;
  hooks.run = [&](kafka::Job& j) {
    std::string key(j.message.Key.begin(), j.message.Key.end());
    {
      std::lock_guard<std::mutex> l(mu);
      order.emplace_back(key, j.message.Offset);
    }
    if (j.message.Offset == 0 && tries++ < 2) return Outcome::kRetry;
    j.mark->Finish(j.message.Offset, true);
    return Outcome::kDone;
  };
  hooks.dropped = [](kafka::Job& j) { j.mark->Leave(); };
  std::vector<int> backoffs;
  hooks.backoff = [&](int attempts) {
    backoffs.push_back(attempts);
    return 300ms;
  };
  // One worker: the b jobs can only run while a's head waits for its retry.
  kafka::LanePool pool(1, hooks);
  pool.Submit(job(p0, 0, "a"));
  pool.Submit(job(p0, 1, "a"));
  for (int64_t o = 2; o < 6; ++o) pool.Submit(job(p0, o, "b"));
  ASSERT_TRUE(eventually([&] { return p0->Position() == 6; }));
  pool.Shutdown(true);
  using E = std::pair<std::string, int64_t>;
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(order[0], E("a", 0));
  EXPECT_EQ(order.back(), E("a", 1));  // after its predecessor's third run
  EXPECT_EQ(order[order.size() - 2], E("a", 0));
  EXPECT_EQ(std::count(order.begin(), order.end(), E("a", 0)), 3);
  EXPECT_EQ(backoffs, (std::vector<int>{1, 2}));
}

// A wait that is ready when the test says so (or at once when made ready).
struct TestWait : kafka::Wait {
  std::mutex mu;
  bool ready = false;
  std::function<void()> wake;
  void OnReady(std::function<void()> f) override {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!ready) {
        wake = std::move(f);
        return;
      }
    }
    f();
  }
  void Ready() {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> l(mu);
      ready = true;
      f = std::move(wake);
    }
    if (f) f();
  }
};

// A message waiting for an answer holds no worker and keeps its lane behind
// it; it runs again once its wait is ready (at once when it was ready
// already), and is done once. A take-back drops a waiting message like a
// parked retry; its wake-up coming later finds nothing to run.
TEST(LanePoolTest, AWaitingMessageHoldsNoWorkerAndRunsAgainOnceWoken) {
  kafka::MarkTable marks;
  auto p0 = marks.Get("t", 0);
  auto p1 = marks.Get("t", 1);
  auto answer = std::make_shared<TestWait>();
  auto early = std::make_shared<TestWait>();
  early->Ready();
  auto revoked = std::make_shared<TestWait>();
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> order;
  std::vector<int64_t> dropped;
  std::map<int64_t, int> runs;
  kafka::LanePool::Hooks hooks;
  hooks.run = [&](kafka::Job& j) {
    std::string key(j.message.Key.begin(), j.message.Key.end());
    int run;
    {
      std::lock_guard<std::mutex> l(mu);
      order.emplace_back(key, j.message.Offset);
      run = ++runs[j.message.Offset];
    }
    if (run == 1 && j.message.Offset == 0) j.wait = answer;
    if (run == 1 && j.message.Offset == 6) j.wait = early;
    if (j.message.Offset == 10) j.wait = revoked;  // waits every time
    if (j.wait) return Outcome::kWait;
    j.mark->Finish(j.message.Offset, true);
    return Outcome::kDone;
  };
  hooks.dropped = [&](kafka::Job& j) {
    {
      std::lock_guard<std::mutex> l(mu);
      dropped.push_back(j.message.Offset);
    }
    j.mark->Leave();
  };
  hooks.backoff = [](int) { return 1h; };
  hooks.wait_limit = 1h;
  // One worker: the b jobs can only run while a's head waits.
  kafka::LanePool pool(1, hooks);
  pool.Submit(job(p0, 0, "a"));
  pool.Submit(job(p0, 1, "a"));
  for (int64_t o = 2; o < 6; ++o) pool.Submit(job(p0, o, "b"));
  pool.Submit(job(p0, 6, "c"));
  pool.Submit(job(p1, 10, "d"));
  pool.Submit(job(p1, 11, "d"));
  auto ran = [&](int64_t offset) {
    std::lock_guard<std::mutex> l(mu);
    return runs[offset];
  };
  ASSERT_TRUE(eventually([&] { return ran(5) == 1 && ran(6) == 2 && ran(10) == 1; }));
  EXPECT_EQ(ran(0), 1);
  EXPECT_EQ(ran(1), 0) << "a lane's next message ran before the waiting one";
  EXPECT_EQ(pool.Running(), 0);
  EXPECT_EQ(pool.InFlight(), 4);  // 0 and 1, 10 and 11
  EXPECT_EQ(p0->Position(), -1) << "the waiting message's offset was passed";

  pool.TakeBack([&](const kafka::PartitionMark& m) { return &m == p1.get(); });
  revoked->Ready();  // comes too late: nothing runs
  EXPECT_EQ(p1->Taken(), 0);
  EXPECT_EQ(p1->buffered.load(), 0);

  answer->Ready();
  ASSERT_TRUE(eventually([&] { return p0->Position() == 7; }));
  ASSERT_TRUE(pool.WaitIdle(Clock::now() + 5s));
  pool.Shutdown(true);
  using E = std::pair<std::string, int64_t>;
  EXPECT_EQ(order[0], E("a", 0));
  EXPECT_EQ(order.back(), E("a", 1));
  EXPECT_EQ(order[order.size() - 2], E("a", 0));
  EXPECT_EQ(runs, (std::map<int64_t, int>{{0, 2}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {10, 1}}));
  EXPECT_EQ(dropped, (std::vector<int64_t>{10, 11}));
  EXPECT_EQ(p0->buffered.load(), 0);
  EXPECT_EQ(pool.Lanes(), 0u);
}

// A wait whose wake-up never comes ends at the pool's limit: the message
// runs again and may finish.
TEST(LanePoolTest, AWaitThatIsNeverWokenEndsAtTheLimit) {
  kafka::MarkTable marks;
  auto p0 = marks.Get("t", 0);
  std::atomic<int> runs{0};
  kafka::LanePool::Hooks hooks;
  hooks.run = [&](kafka::Job& j) {
    if (runs++ == 0) {
      j.wait = std::make_shared<TestWait>();
      return Outcome::kWait;
    }
    j.mark->Finish(j.message.Offset, true);
    return Outcome::kDone;
  };
  hooks.dropped = [](kafka::Job& j) { j.mark->Leave(); };
  hooks.backoff = [](int) { return 1h; };
  hooks.wait_limit = 50ms;
  kafka::LanePool pool(2, hooks);
  pool.Submit(job(p0, 0, "a"));
  ASSERT_TRUE(eventually([&] { return p0->Position() == 1; }));
  pool.Shutdown(true);
  EXPECT_EQ(runs, 2);
}

TEST(LanePoolTest, TakeBackLeavesOnlyRunningJobsAndAClosedPoolNeitherStartsNorRetries) {
  kafka::MarkTable marks;
  auto p0 = marks.Get("t", 0);
  auto p1 = marks.Get("t", 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  std::vector<int64_t> dropped;
  kafka::LanePool::Hooks hooks;
  hooks.run = [&](kafka::Job& j) {
    ++started;
    if (j.message.Offset == 0) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return release; });
      return Outcome::kRetry;  // asks again, but the pool is closed by then
    }
    if (j.message.Offset == 10) return Outcome::kRetry;  // parked for long
    j.mark->Finish(j.message.Offset, true);
    return Outcome::kDone;
  };
  hooks.dropped = [&](kafka::Job& j) {
    {
      std::lock_guard<std::mutex> l(mu);
      dropped.push_back(j.message.Offset);
    }
    j.mark->Leave();
  };
  hooks.backoff = [](int) { return 1h; };
  kafka::LanePool pool(2, hooks);
  pool.Submit(job(p0, 0, "x"));  // runs and is held
  pool.Submit(job(p0, 1, "x"));  // waits behind it
  pool.Submit(job(p1, 10, "y"));  // runs once, then is parked
  pool.Submit(job(p1, 11, "y"));  // waits behind the parked one
  ASSERT_TRUE(eventually([&] { return started == 2 && pool.Running() == 1; }));
  EXPECT_EQ(p1->buffered.load(), 1);

  pool.TakeBack([&](const kafka::PartitionMark& m) { return &m == p1.get(); });
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(dropped, (std::vector<int64_t>{10, 11}));
  }
  EXPECT_EQ(p1->Taken(), 0);
  EXPECT_EQ(p1->buffered.load(), 0);
  EXPECT_EQ(pool.InFlight(), 2);  // p0's running job and the one behind it

  pool.Close();
  pool.TakeBack([](const kafka::PartitionMark&) { return true; });
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(pool.WaitIdle(Clock::now() + 30s));
  pool.Shutdown(true);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(dropped, (std::vector<int64_t>{10, 11, 1, 0}));
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(p0->Taken(), 0);
  EXPECT_EQ(p0->Position(), -1);
  EXPECT_EQ(pool.Lanes(), 0u);
}

// Lanes dropped once empty are reused for new ones: batches opening more
// lanes than were dropped (some reused, the rest made), lanes of the same key
// text in two partitions, keyless messages in their partition's lane, and
// batches handed over while earlier lanes still run, a retry now and then
// going back to the head of a lane with many behind it. Every job is done
// once, a lane's jobs run one at a time in offset order, and a lane is one
// lane whether it was made or reused.
TEST(LanePoolTest, ReusedLanesKeepTheirJobsInOrderAndApart) {
  kafka::MarkTable marks;
  const kafka::PartitionRef parts[] = {marks.Get("t", 0), marks.Get("t", 1)};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // jobs keyed "hold" wait while it is set
  int holding = 0;
  std::map<std::pair<int32_t, std::string>, std::vector<int64_t>> started;  // by lane
  std::map<std::pair<int32_t, std::string>, int> running;
  std::set<std::pair<int32_t, int64_t>> retried;
  bool overlap = false;
  kafka::LanePool::Hooks hooks;
  hooks.run = [&](kafka::Job& j) {
    const std::pair<int32_t, std::string> lane{j.message.Partition,
                                               std::string(j.message.Key.begin(), j.message.Key.end())};
    {
      std::unique_lock<std::mutex> l(mu);
      started[lane].push_back(j.message.Offset);
      if (running[lane]++ > 0) overlap = true;
      if (lane.second.starts_with("hold")) {
        ++holding;
        cv.notify_all();
        cv.wait(l, [&] { return !hold; });
      }
    }
    std::this_thread::yield();
    bool again = false;
    {
      std::lock_guard<std::mutex> l(mu);
      --running[lane];
      // One in seven of the keyless ones asks once to be run again.
      again = lane.second.empty() && j.message.Offset % 7 == 0 &&
              retried.emplace(j.message.Partition, j.message.Offset).second;
    }
    if (again) return Outcome::kRetry;
    j.mark->Finish(j.message.Offset, true);
    return Outcome::kDone;
  };
  hooks.dropped = [](kafka::Job& j) { j.mark->Leave(); };
  hooks.backoff = [](int) { return 1ms; };
  kafka::LanePool pool(4, hooks);
  int64_t next[2] = {0, 0};
  // 700 jobs in 282 lanes: two jobs per key and partition, every fifth one
  // keyless.
  auto batch = [&] {
    std::vector<kafka::Job> out;
    for (int i = 0; i < 700; ++i) {
      const int p = i % 2;
      const std::string key = i % 5 == 0 ? "" : "k" + std::to_string(i % 350);
      out.push_back(job(parts[p], next[p]++, key));
    }
    return out;
  };
  for (int round = 0; round < 6; ++round) {
    std::vector<kafka::Job> jobs = batch();
    pool.Submit(jobs);
    // Every other round, the next batch comes while these still run.
    if (round % 2 == 1) {
      ASSERT_TRUE(pool.WaitIdle(Clock::now() + 10s));
    }
  }
  // Idle, and no retry waiting in a parked lane either.
  ASSERT_TRUE(eventually([&] { return pool.InFlight() == 0 && pool.Lanes() == 0; }));

  // With every worker held, a batch makes its 282 lanes, reused or not.
  {
    std::lock_guard<std::mutex> l(mu);
    hold = true;
  }
  for (int w = 0; w < 4; ++w) pool.Submit(job(parts[0], next[0]++, "hold" + std::to_string(w)));
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return holding == 4; }));
  }
  std::vector<kafka::Job> jobs = batch();
  pool.Submit(jobs);
  EXPECT_EQ(pool.Lanes(), 282u + 4u);
  {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return pool.InFlight() == 0 && pool.Lanes() == 0; }));
  pool.Shutdown(true);

  EXPECT_FALSE(overlap);
  size_t runs = 0;
  for (const auto& [lane, offs] : started) {
    runs += offs.size();
    // A retried job runs twice in a row; nothing else repeats.
    EXPECT_TRUE(std::is_sorted(offs.begin(), offs.end())) << lane.first << "/" << lane.second;
    for (auto it = offs.begin(); (it = std::adjacent_find(it, offs.end())) != offs.end(); ++it) {
      EXPECT_TRUE(retried.count({lane.first, *it})) << lane.first << "/" << lane.second << " " << *it;
    }
  }
  EXPECT_GT(retried.size(), 0u);
  EXPECT_EQ(runs, 7u * 700u + 4u + retried.size());
  EXPECT_EQ(parts[0]->Position(), next[0]);
  EXPECT_EQ(parts[1]->Position(), next[1]);
}

// Workers are woken only for ready lanes beyond those awake, never fewer than
// the lanes need: four lanes handed over in one batch, and four handed over
// one at a time to sleeping workers, each run on four workers at once (each
// job waits until all four have started).
TEST(LanePoolTest, EveryWorkerNeededIsWokenForABatchAndForSingleHandOvers) {
  kafka::MarkTable marks;
  auto p0 = marks.Get("t", 0);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, meet = 4, met = 0;
  kafka::LanePool::Hooks hooks;
  hooks.run = [&](kafka::Job& j) {
    std::unique_lock<std::mutex> l(mu);
    ++started;
    cv.notify_all();
    // Bounded, so that a worker left asleep fails the test instead of hanging it.
    if (cv.wait_for(l, 10s, [&] { return started >= meet; })) ++met;
    j.mark->Finish(j.message.Offset, true);
    return Outcome::kDone;
  };
  hooks.dropped = [](kafka::Job& j) { j.mark->Leave(); };
  hooks.backoff = [](int) { return 1ms; };
  kafka::LanePool pool(4, hooks);

  std::vector<kafka::Job> batch;
  for (int64_t o = 0; o < 4; ++o) batch.push_back(job(p0, o, "k" + std::to_string(o)));
  pool.Submit(batch);
  ASSERT_TRUE(pool.WaitIdle(Clock::now() + 15s));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(met, 4);
    meet = 8;
  }
  for (int64_t o = 4; o < 8; ++o) pool.Submit(job(p0, o, "k" + std::to_string(o)));
  ASSERT_TRUE(pool.WaitIdle(Clock::now() + 15s));
  pool.Shutdown(true);
  EXPECT_EQ(met, 8);
  EXPECT_EQ(p0->Position(), 8);
}

}  // namespace
