// Commit positions over finished work: the position never passes an
// unfinished offset, a flag-false message never raises it by itself,
// out-of-order and concurrent finishes never move it back, and a forgotten
// partition is no longer offered for storing.

#include "kafka/partition_mark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PartitionMarkTest, PositionIsOnePastTheHighestMarkBelowTheLowestUnfinished) {
  kafka::MarkTable table;
  auto p = table.Get("t", 0);
  EXPECT_EQ(p->Position(), -1);
  for (int64_t o = 0; o < 8; ++o) p->Enter(o);
  EXPECT_EQ(p->Taken(), 8);
  // Each step: the offset finished, whether it was marked, the position after.
  struct Step {
    int64_t offset;
    bool marked;
    int64_t position;
  };
  const Step steps[] = {
      {5, true, -1},  // finished later than 0..4, but 0 still runs
      {3, true, -1},
      {0, true, 1},   // the lowest is done: up to 1 (1 is unfinished)
      {1, false, 1},  // passed over: no reason to move by itself...
      {2, true, 4},   // ...but it does not hold 2 and 3 back; 4 still runs
      {4, false, 6},  // 5 was marked while 4 ran
      {7, false, 6},  // 6 runs; 7 is not marked
      {6, true, 7},   // 7 passed over, not marked: the position stays at 7
  };
  for (const Step& s : steps) {
    p->Finish(s.offset, s.marked);
    EXPECT_EQ(p->Position(), s.position) << "after offset " << s.offset;
  }
  EXPECT_EQ(p->Taken(), 0);
  EXPECT_EQ(p->Unfinished(), 0u);
  EXPECT_TRUE(table.TakeDirty());
  EXPECT_FALSE(table.TakeDirty());
  // A later mark moves the position past the passed-over one.
  p->Enter(8);
  p->Finish(8, true);
  EXPECT_EQ(p->Position(), 9);
  EXPECT_EQ(table.Get("t", 0), p);
}

// The position as a map of the unfinished offsets computes it, each offset
// with the highest marked one between it and the next unfinished: the model
// the mark must agree with, whatever order messages are entered, finished or
// given up in.
class MapModel {
 public:
  void Enter(int64_t offset) { open_.emplace(offset, -1); }
  void Finish(int64_t offset, bool marked) {
    auto it = open_.find(offset);
    if (it == open_.end()) return;
    const int64_t carry = std::max(it->second, marked ? offset : int64_t{-1});
    if (it == open_.begin()) {
      marked_below_ = std::max(marked_below_, carry);
    } else {
      auto prev = std::prev(it);
      prev->second = std::max(prev->second, carry);
    }
    open_.erase(it);
  }
  int64_t Position() const { return marked_below_ < 0 ? -1 : marked_below_ + 1; }
  size_t Unfinished() const { return open_.size(); }
  std::vector<int64_t> Open() const {
    std::vector<int64_t> out;
    for (const auto& [o, c] : open_) out.push_back(o);
    return out;
  }

 private:
  std::map<int64_t, int64_t> open_;
  int64_t marked_below_ = -1;
};

TEST(PartitionMarkTest, AgreesWithTheMapOfUnfinishedOffsetsOverAnyOrderOfFinishes) {
  // Each case: how many offsets are open at most, how far the finishes
  // reach back into them, the share of marked ones, and the share of enters
  // that go back to an offset entered before (re-entered, duplicate or in a
  // gap).
  struct Case {
    const char* name;
    size_t window;
    double lowest_first;  // chance that the lowest open offset finishes next
    double marked;
    double back;
    double leave;  // chance that an open offset is given up for good
    double gap;    // chance that an offset is skipped, as compaction or transactions leave
  };
  const Case cases[] = {
      {"in order", 4, 1.0, 1.0, 0.0, 0.0, 0.2},
      {"shuffled, all marked", 64, 0.0, 1.0, 0.0, 0.0, 0.2},
      {"shuffled, none marked", 64, 0.0, 0.0, 0.0, 0.0, 0.2},
      {"a slow head over many", 2000, 0.02, 0.7, 0.0, 0.0, 0.2},
      {"mixed marks", 300, 0.1, 0.5, 0.0, 0.0, 0.2},
      {"enters going back", 40, 0.2, 0.6, 0.1, 0.0, 0.2},
      {"given up ones holding", 100, 0.1, 0.8, 0.0, 0.01, 0.2},
      // Every offset there: a finish finds its entry where its offset says.
      {"no gaps, shuffled", 300, 0.1, 0.7, 0.0, 0.0, 0.0},
      {"no gaps, a slow head over many", 2000, 0.02, 0.7, 0.0, 0.0, 0.0},
      {"no gaps, enters going back", 40, 0.2, 0.6, 0.1, 0.0, 0.0},
      {"few gaps", 300, 0.1, 0.7, 0.0, 0.01, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kafka::MarkTable table;
    auto p = table.Get("t", 0);
    MapModel model;
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<int64_t> open;  // offsets entered and neither finished nor given up
    std::vector<int64_t> left;  // given up: never finished
    auto refresh = [&] {
      open = model.Open();
      std::erase_if(open, [&](int64_t o) { return std::find(left.begin(), left.end(), o) != left.end(); });
    };
    int64_t next = 0;
    for (int step = 0; step < 20000; ++step) {
      if (open.size() < c.window && u(rng) < 0.5) {
        // A run of one to four offsets, entered one by one or in one go.
        std::vector<int64_t> run;
        for (int n = std::uniform_int_distribution<int>(1, 4)(rng); n > 0; --n) {
          int64_t o = next;
          if (c.back > 0 && next > 0 && u(rng) < c.back) {
            o = std::uniform_int_distribution<int64_t>(std::max<int64_t>(0, next - 80), next - 1)(rng);
          } else {
            next += 1 + static_cast<int64_t>(u(rng) < c.gap);
          }
          run.push_back(o);
          model.Enter(o);
        }
        if (u(rng) < 0.5) {
          p->Enter(run);
        } else {
          for (int64_t o : run) p->Enter(o);
        }
        refresh();
      } else if (!open.empty()) {
        size_t i = u(rng) < c.lowest_first ? 0 : std::uniform_int_distribution<size_t>(0, open.size() - 1)(rng);
        const int64_t o = open[i];
        open.erase(open.begin() + static_cast<ptrdiff_t>(i));
        if (u(rng) < c.leave) {
          p->Leave();  // stays unfinished in both
          left.push_back(o);
          continue;
        }
        const bool marked = u(rng) < c.marked;
        p->Finish(o, marked);
        model.Finish(o, marked);
        // A finish of an offset not open changes nothing: one finished
        // already, one never entered (in a gap, or beyond the last), one
        // below everything open.
        if (step % 7 == 0) {
          p->Finish(o, true);
          model.Finish(o, true);
        }
        if (step % 11 == 0) {
          const int64_t stray = std::uniform_int_distribution<int64_t>(0, next + 3)(rng);
          if (std::find(open.begin(), open.end(), stray) == open.end() &&
              std::find(left.begin(), left.end(), stray) == left.end()) {
            p->Finish(stray, true);
            model.Finish(stray, true);
          }
        }
      }
      ASSERT_EQ(p->Position(), model.Position()) << "step " << step;
      ASSERT_EQ(p->Unfinished(), model.Unfinished()) << "step " << step;
    }
  }
}

TEST(PartitionMarkTest, AMessageGivenUpHoldsThePositionForGood) {
  kafka::MarkTable table;
  auto p = table.Get("t", 0);
  for (int64_t o = 10; o < 14; ++o) p->Enter(o);
  p->Finish(10, true);
  p->Leave();  // 11: passed over by a revoke or a stop, never finished
  p->Finish(12, true);
  p->Finish(13, true);
  EXPECT_EQ(p->Position(), 11);
  EXPECT_EQ(p->Taken(), 0);
  EXPECT_EQ(p->Unfinished(), 1u);
}

TEST(PartitionMarkTest, ConcurrentFinishesInAnyOrderNeverPassAnUnfinishedOffset) {
  kafka::MarkTable table;
  auto p = table.Get("t", 1);
  constexpr int kOffsets = 8000;
  for (int64_t o = 0; o < kOffsets; ++o) p->Enter(o);
  std::vector<int64_t> offsets(kOffsets);
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<int64_t>(i);
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
  std::vector<std::atomic<bool>> done(kOffsets);
  std::atomic<bool> passed{false}, back{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int64_t last = -1;
      for (size_t i = t; i < offsets.size(); i += 8) {
        // Every offset below the position is done (checked before this
        // thread finishes another).
        int64_t pos = p->Position();
        if (pos < last) back = true;
        last = pos;
        if (pos > 0 && !done[pos - 1].load()) passed = true;
        done[offsets[i]].store(true);
        p->Finish(offsets[i], true);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(passed);
  EXPECT_FALSE(back);
  EXPECT_EQ(p->Position(), kOffsets);
  EXPECT_EQ(p->Unfinished(), 0u);
}

TEST(PartitionMarkTest, PendingSkipsStoredAndForgotten) {
  kafka::MarkTable table;
  auto a = table.Get("t", 0);
  auto b = table.Get("t", 1);
  auto c = table.Get("u", 0);
  a->Enter(1);
  a->Finish(1, true);
  b->Enter(4);
  b->Finish(4, true);
  c->Enter(0);
  c->Finish(0, true);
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
  a->Enter(0);
  a->Enter(1);
  other->Enter(0);  // a partition that stays: not waited for
  a->Revoke();
  EXPECT_TRUE(a->Revoking());
  EXPECT_FALSE(other->Revoking());

  // Nobody leaves: the wait ends at the deadline with both still taken.
  auto t0 = Clock::now();
  EXPECT_EQ(table.WaitDrained({a}, t0 + 50ms), 2);
  EXPECT_GE(Clock::now() - t0, 50ms);

  // The last leave wakes the waiter long before its deadline: an hour away,
  // so a waiter that is not woken shows as a hang (the test's time-out),
  // whatever the machine's load.
  std::thread worker([&] {
    std::this_thread::sleep_for(20ms);
    a->Leave();
    std::this_thread::sleep_for(20ms);
    a->Leave();
  });
  EXPECT_EQ(table.WaitDrained({a}, Clock::now() + 1h), 0);
  worker.join();
  EXPECT_EQ(other->Taken(), 1);

  // A forgotten partition counts as revoking too.
  table.Forget("t", 1);
  EXPECT_TRUE(other->Revoking());
}

}  // namespace
