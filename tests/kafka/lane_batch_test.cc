// The lane pool taking batches: a batch holds at most batch_size jobs, the
// jobs of one lane in lane order and continuing where the lane left off; a
// lane is in one batch at a time; every message is finished exactly once
// and none is lost, whatever mix of done, not ran, retried and waiting the
// batches give; a job after one of its lane that was not done runs again
// whatever its outcome said; only retries count attempts. A worker lingers
// for a fuller batch only while every other worker is busy, and a revoke or
// a stop passes over what a batch did not finish.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kafka/worker_pool.h"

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

std::string keyOf(const kafka::Job& j) { return std::string(j.message.Key.begin(), j.message.Key.end()); }

template <class F>
bool eventually(F f, std::chrono::seconds limit = 30s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    if (f()) return true;
  }
  return f();
}

// A wait made ready by the test's waker thread, or at once.
struct ModelWait : kafka::Wait {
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

struct Case {
  int workers;
  int batch_size;
  std::chrono::milliseconds linger;
};

class LaneBatchModelTest : public ::testing::TestWithParam<Case> {};

// The model: per lane (partition, key), the offsets in the order submitted
// and how many of them are finished; per message how often it finished and
// how often it was retried.
TEST_P(LaneBatchModelTest, BatchesKeepLaneOrderAndFinishEveryMessageOnce) {
  const Case c = GetParam();
  constexpr int kPartitions = 3, kKeys = 12, kMessages = 3000, kMaxOpen = 3;
  kafka::MarkTable marks;
  std::vector<kafka::PartitionRef> parts;
  for (int p = 0; p < kPartitions; ++p) parts.push_back(marks.Get("t", p));

  using LaneId = std::pair<int, std::string>;
  using MsgId = std::pair<int, int64_t>;
  std::mutex mu;
  std::map<LaneId, std::vector<int64_t>> lane_offsets;  // as submitted
  std::map<LaneId, size_t> lane_done;                   // finished, a prefix of the above
  std::map<MsgId, int> finished, retried, open_runs;
  std::set<LaneId> busy_lanes;
  std::vector<std::string> faults;
  int backoffs = 0, retries = 0, batches = 0, largest = 0, multi_lane = 0;
  std::vector<std::shared_ptr<ModelWait>> pending;  // waits for the waker

  std::mt19937 rng(GetParam().batch_size * 7919 + c.workers);
  std::mutex rng_mu;
  auto draw = [&](int n) {
    std::lock_guard<std::mutex> l(rng_mu);
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };

  kafka::LanePool::Hooks hooks;
  hooks.run = [&](kafka::Job&) {
    std::lock_guard<std::mutex> l(mu);
    faults.push_back("a job ran alone in batch mode");
    return Outcome::kDone;
  };
  hooks.batch_size = c.batch_size;
  hooks.batch_linger = c.linger;
  hooks.wait_limit = 50ms;
  hooks.dropped = [&](kafka::Job& j) {
    std::lock_guard<std::mutex> l(mu);
    faults.push_back("dropped without a revoke or a stop: offset " + std::to_string(j.message.Offset));
    j.mark->Leave();
  };
  hooks.backoff = [&](int) {
    std::lock_guard<std::mutex> l(mu);
    ++backoffs;
    return std::chrono::milliseconds(1 + draw(3));
  };
  hooks.run_batch = [&](std::span<kafka::Job> jobs, std::span<const int> prev, std::span<Outcome> out) {
    std::vector<LaneId> mine;
    {
      std::lock_guard<std::mutex> l(mu);
      ++batches;
      largest = std::max(largest, static_cast<int>(jobs.size()));
      if (jobs.empty() || static_cast<int>(jobs.size()) > c.batch_size) {
        faults.push_back("a batch of " + std::to_string(jobs.size()));
      }
      // Each lane's jobs continue where it left off, one after another, and
      // prev names the lane's previous job of the batch.
      std::map<LaneId, std::pair<size_t, int>> seen;  // next place in the lane, last index
      for (size_t i = 0; i < jobs.size(); ++i) {
        const LaneId lane{jobs[i].message.Partition, keyOf(jobs[i])};
        auto [it, fresh] = seen.try_emplace(lane, lane_done[lane], -1);
        const auto& offsets = lane_offsets[lane];
        if (it->second.first >= offsets.size() || offsets[it->second.first] != jobs[i].message.Offset) {
          faults.push_back("out of lane order: partition " + std::to_string(lane.first) + " key " + lane.second +
                           " offset " + std::to_string(jobs[i].message.Offset));
        }
        if (prev[i] != it->second.second) faults.push_back("a wrong predecessor at " + std::to_string(i));
        const MsgId id{jobs[i].message.Partition, jobs[i].message.Offset};
        if (jobs[i].attempts != retried[id]) faults.push_back("attempts counted without a retry");
        ++it->second.first;
        it->second.second = static_cast<int>(i);
        if (fresh) mine.push_back(lane);
      }
      if (seen.size() > 1) ++multi_lane;
      for (const LaneId& lane : mine) {
        if (!busy_lanes.insert(lane).second) faults.push_back("a lane in two batches at once: " + lane.second);
      }
    }
    // Results at random; a message ends not done kMaxOpen times at most, so
    // that the run ends. A later entry of a lane whose earlier one was not
    // done may say anything: it must run again.
    std::vector<bool> lane_open(jobs.size(), false);  // per entry: an earlier entry of its lane was not done
    for (size_t i = 0; i < jobs.size(); ++i) {
      const bool after_open = prev[i] >= 0 && (lane_open[prev[i]] || out[prev[i]] != Outcome::kDone);
      lane_open[i] = after_open;
      const MsgId id{jobs[i].message.Partition, jobs[i].message.Offset};
      int runs;
      {
        std::lock_guard<std::mutex> l(mu);
        runs = open_runs[id];
      }
      const int roll = draw(10);
      Outcome o = Outcome::kDone;
      if (runs < kMaxOpen || after_open) {
        if (roll == 0) o = Outcome::kNotRan;
        if (roll == 1) o = Outcome::kRetry;
        if (roll == 2) o = Outcome::kWait;
      }
      if (after_open && roll >= 7) o = Outcome::kDone;  // says done, did not run
      if (o == Outcome::kWait) {
        auto w = std::make_shared<ModelWait>();
        if (draw(2) == 0) w->ready = true;
        jobs[i].wait = w;
        std::lock_guard<std::mutex> l(mu);
        pending.push_back(w);
      }
      out[i] = o;
      std::lock_guard<std::mutex> l(mu);
      if (after_open) continue;
      if (o == Outcome::kDone) {
        ++finished[id];
        ++lane_done[{jobs[i].message.Partition, keyOf(jobs[i])}];
        jobs[i].mark->Finish(jobs[i].message.Offset, true);
      } else {
        ++open_runs[id];
        if (o == Outcome::kRetry) {
          ++retried[id];
          ++retries;
        }
      }
    }
    std::lock_guard<std::mutex> l(mu);
    for (const LaneId& lane : mine) busy_lanes.erase(lane);
  };

  std::atomic<bool> stop{false};
  std::thread waker([&] {
    while (!stop) {
      std::vector<std::shared_ptr<ModelWait>> now;
      {
        std::lock_guard<std::mutex> l(mu);
        now.swap(pending);
      }
      for (auto& w : now) w->Ready();
      std::this_thread::sleep_for(1ms);
    }
  });

  kafka::LanePool pool(c.workers, hooks);
  std::vector<int64_t> next(kPartitions, 0);
  for (int sent = 0; sent < kMessages;) {
    std::vector<kafka::Job> chunk;
    const int n = 1 + draw(40);
    for (int i = 0; i < n && sent < kMessages; ++i, ++sent) {
      const int p = draw(kPartitions);
      // A few hot keys and many cold ones: several queued per lane.
      const std::string key = draw(3) == 0 ? "hot" + std::to_string(draw(2)) : "k" + std::to_string(draw(kKeys));
      std::lock_guard<std::mutex> l(mu);
      lane_offsets[{p, key}].push_back(next[p]);
      chunk.push_back(job(parts[p], next[p]++, key));
    }
    pool.Submit(chunk);
    if (draw(4) == 0) std::this_thread::sleep_for(std::chrono::microseconds(draw(2000)));
  }
  const bool all = eventually([&] {
    for (int p = 0; p < kPartitions; ++p) {
      if (parts[p]->Position() != next[p]) return false;
    }
    return pool.InFlight() == 0;
  });
  pool.Shutdown(true);
  stop = true;
  waker.join();

  EXPECT_TRUE(all) << "messages left unfinished: " << pool.InFlight();
  EXPECT_EQ(pool.Lanes(), 0u);
  // The back-off hook takes `mu` under the pool's lock: the pool is not
  // asked anything while it is held.
  std::lock_guard<std::mutex> l(mu);
  for (const std::string& f : faults) ADD_FAILURE() << f;
  int once = 0;
  for (int p = 0; p < kPartitions; ++p) {
    for (int64_t o = 0; o < next[p]; ++o) {
      const int n = finished[{p, o}];
      if (n == 1) {
        ++once;
      } else {
        ADD_FAILURE() << "partition " << p << " offset " << o << " finished " << n << " times";
      }
    }
  }
  EXPECT_EQ(once, kMessages);
  EXPECT_EQ(backoffs, retries) << "a back-off for a message that did not ask for a retry";
  EXPECT_LE(largest, c.batch_size);
  // The test means something only when batches held several lanes.
  if (c.batch_size > 2) {
    EXPECT_GT(multi_lane, 0) << batches << " batches";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LaneBatchModelTest,
                         ::testing::Values(Case{1, 4, 1ms}, Case{4, 2, 0ms}, Case{4, 3, 1ms}, Case{4, 32, 2ms},
                                           Case{16, 256, 5ms}),
                         [](const auto& info) {
                           return std::to_string(info.param.workers) + "workers" +
                                  std::to_string(info.param.batch_size) + "each";
                         });

// A batch hook that holds its batch until the test lets it go, and records
// what each batch held.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;  // key@offset per entry
  std::set<std::string> hold;                      // keys whose batch waits
  int entered = 0;

  void Run(std::span<kafka::Job> jobs) {
    std::unique_lock<std::mutex> l(mu);
    std::vector<std::string> b;
    bool held = false;
    for (const kafka::Job& j : jobs) {
      b.push_back(keyOf(j) + "@" + std::to_string(j.message.Offset));
      held = held || hold.count(keyOf(j)) > 0;
    }
    batches.push_back(b);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] {
      for (const kafka::Job& j : jobs) {
        if (hold.count(keyOf(j))) return false;
      }
      return true;
    });
  }
  void Release(const std::string& key) {
    std::lock_guard<std::mutex> l(mu);
    hold.erase(key);
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return batches.size();
  }
};

kafka::LanePool::Hooks gatedHooks(Gate& gate, int batch_size, std::chrono::milliseconds linger,
                                  std::function<Outcome(const kafka::Job&)> outcome = nullptr) {
  kafka::LanePool::Hooks hooks;
  hooks.run = [](kafka::Job&) { return Outcome::kDone; };
  hooks.dropped = [](kafka::Job& j) { j.mark->Leave(); };
  hooks.backoff = [](int) { return 1ms; };
  hooks.batch_size = batch_size;
  hooks.batch_linger = linger;
  hooks.run_batch = [&gate, outcome](std::span<kafka::Job> jobs, std::span<const int>, std::span<Outcome> out) {
    gate.Run(jobs);
    for (size_t i = 0; i < jobs.size(); ++i) {
      out[i] = outcome ? outcome(jobs[i]) : Outcome::kDone;
      if (out[i] == Outcome::kDone) jobs[i].mark->Finish(jobs[i].message.Offset, true);
    }
  };
  return hooks;
}

// With a linger far beyond the test's patience, a worker that waits for a
// fuller batch while another could start would hang the test: a lone
// message with a free worker beside it runs at once; with every worker busy
// the lingering one takes what comes next into its batch, and goes as soon
// as another worker is free again.
TEST(LaneBatchTest, AWorkerLingersOnlyWhileEveryOtherIsBusy) {
  kafka::MarkTable marks;
  auto p0 = marks.Get("t", 0);
  Gate gate;
  kafka::LanePool pool(2, gatedHooks(gate, 8, std::chrono::hours(1)));

  // Two workers, one message: the other worker is free, nobody lingers.
  pool.Submit(job(p0, 0, "a"));
  ASSERT_TRUE(eventually([&] { return p0->Position() == 1; }));

  // One worker held in a batch; the other takes b and lingers, and takes c
  // into its batch when it comes.
  {
    std::lock_guard<std::mutex> l(gate.mu);
    gate.hold.insert("h");
  }
  pool.Submit(job(p0, 1, "h"));
  ASSERT_TRUE(eventually([&] { return gate.Count() == 2; }));
  pool.Submit(job(p0, 2, "b"));
  ASSERT_TRUE(eventually([&] { return pool.Running() == 2; }));
  pool.Submit(job(p0, 3, "c"));
  ASSERT_TRUE(eventually([&] { return pool.Running() == 3; }));
  EXPECT_EQ(gate.Count(), 2u) << "ran before the batch was full or a worker was free";
  // The held worker comes free: the lingering one runs b and c at once.
  gate.Release("h");
  ASSERT_TRUE(eventually([&] { return p0->Position() == 4; }));
  pool.Shutdown(true);
  ASSERT_EQ(gate.batches.size(), 3u);
  EXPECT_EQ(gate.batches[2], (std::vector<std::string>{"b@2", "c@3"}));
}

// A lone worker always lingers; a full batch ends its linger at once, and
// the lane's later message comes in the same batch, after its head.
TEST(LaneBatchTest, AFullBatchEndsTheLingerAndALaneMayBringSeveral) {
  kafka::MarkTable marks;
  auto p0 = marks.Get("t", 0);
  Gate gate;
  kafka::LanePool pool(1, gatedHooks(gate, 3, std::chrono::hours(1)));
  pool.Submit(job(p0, 0, "a"));
  ASSERT_TRUE(eventually([&] { return pool.Running() == 1; }));
  std::vector<kafka::Job> more;
  more.push_back(job(p0, 1, "b"));
  more.push_back(job(p0, 2, "a"));
  pool.Submit(more);
  ASSERT_TRUE(eventually([&] { return gate.Count() >= 1; }));
  {
    std::lock_guard<std::mutex> l(gate.mu);
    std::vector<std::string> b = gate.batches[0];
    ASSERT_EQ(b.size(), 3u);
    EXPECT_LT(std::find(b.begin(), b.end(), "a@0"), std::find(b.begin(), b.end(), "a@2"));
    std::sort(b.begin(), b.end());
    EXPECT_EQ(b, (std::vector<std::string>{"a@0", "a@2", "b@1"}));
  }
  ASSERT_TRUE(eventually([&] { return p0->Position() == 3; }));
  pool.Submit(job(p0, 3, "c"));
  // c is left alone with the only worker: it lingers until the stop.
  EXPECT_TRUE(eventually([&] { return pool.Running() == 1; }));
  pool.Close();
  pool.TakeBack([](const kafka::PartitionMark&) { return true; });
  EXPECT_TRUE(pool.WaitIdle(Clock::now() + 30s));
  pool.Shutdown(true);
  EXPECT_EQ(gate.batches.size(), 1u) << "a message taken while lingering ran after the stop";
  EXPECT_EQ(p0->Position(), 3);
}

// A revoke while a batch runs takes its partition's queued messages back at
// once; what the batch then leaves not done (a retry, not ran) is passed
// over, never run again, while the other partition's entries go on.
TEST(LaneBatchTest, ARevokeDuringABatchPassesOverWhatItDidNotFinish) {
  kafka::MarkTable marks;
  auto p0 = marks.Get("t", 0);
  auto p1 = marks.Get("t", 1);
  Gate gate;
  std::atomic<int> dropped{0};
  auto hooks = gatedHooks(gate, 8, 0ms, [](const kafka::Job& j) {
    if (j.message.Partition == 1) return Outcome::kDone;
    return j.message.Offset == 0 ? Outcome::kRetry : Outcome::kNotRan;
  });
  hooks.dropped = [&](kafka::Job& j) {
    ++dropped;
    j.mark->Leave();
  };
  {
    std::lock_guard<std::mutex> l(gate.mu);
    gate.hold.insert("a");
  }
  kafka::LanePool pool(1, hooks);
  std::vector<kafka::Job> jobs;
  jobs.push_back(job(p0, 0, "a"));
  jobs.push_back(job(p0, 1, "b"));
  jobs.push_back(job(p1, 0, "a"));
  pool.Submit(jobs);
  ASSERT_TRUE(eventually([&] { return gate.Count() == 1; }));
  pool.Submit(job(p0, 2, "a"));  // queued behind the running lane
  p0->Revoke();
  pool.TakeBack([&](const kafka::PartitionMark& m) { return &m == p0.get(); });
  EXPECT_EQ(dropped.load(), 1);  // the queued one
  gate.Release("a");
  ASSERT_TRUE(pool.WaitIdle(Clock::now() + 30s));
  EXPECT_EQ(dropped.load(), 3);
  EXPECT_EQ(p1->Position(), 1);
  EXPECT_EQ(pool.InFlight(), 0);
  EXPECT_EQ(pool.Parked(), 0);
  pool.Shutdown(true);
  EXPECT_EQ(gate.batches.size(), 1u);
}

}  // namespace
