// A lane's queue of jobs: the same elements in the same order as a
// std::deque given the same pushes at either end, pops, take-alls and
// refills of an emptied queue; its storage grows only when full, by
// doubling, and is kept when emptied; what leaves it is not held by it.

#include "kafka/job_queue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "kafka/partition_mark.h"
#include "kafka/worker_pool.h"

namespace {

// An element that counts how many of its kind hold a value (not default
// made, not moved from) and how many were default made: the ring's slots
// are made that way when it grows, and only then.
struct Held {
  static inline int live = 0;
  static inline int made_empty = 0;
  int id = -1;

  Held() { ++made_empty; }
  explicit Held(int i) : id(i) { ++live; }
  Held(Held&& o) noexcept : id(std::exchange(o.id, -1)) {}
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      if (id >= 0) --live;
      id = std::exchange(o.id, -1);
    }
    return *this;
  }
  ~Held() {
    if (id >= 0) --live;
  }
};

struct Case {
  const char* name;
  double push;        // chance that a step pushes (else it pops, when there is one)
  double front;       // of the pushes, the share that go back to the head
  double retry;       // chance that a pop is put straight back at the head, as a retry
  double take_all;    // chance that a step takes everything out
  size_t most;        // pushes stop at this many
};

template <size_t kInline>
void RunCase(const Case& c, uint64_t seed) {
  SCOPED_TRACE(testing::Message() << c.name << ", " << kInline << " inline, seed " << seed);
  Held::live = 0;
  {
    kafka::JobQueue<Held, kInline> q;
    std::deque<int> model;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    int next = 0;
    for (int step = 0; step < 5000; ++step) {
      const size_t cap = q.capacity();
      const int made = Held::made_empty;
      bool pushed = false;
      if (u(rng) < c.take_all) {
        std::vector<Held> out;
        constexpr int kThere = 1 << 30;
        out.emplace_back(kThere);  // taken ones go after what is there
        q.TakeAll(out);
        ASSERT_EQ(out.size(), model.size() + 1);
        ASSERT_EQ(out[0].id, kThere);
        for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(out[i + 1].id, model[i]) << "step " << step;
        model.clear();
      } else if ((model.empty() || u(rng) < c.push) && model.size() < c.most) {
        pushed = true;
        if (u(rng) < c.front) {
          q.push_front(Held(next));
          model.push_front(next);
        } else {
          q.push_back(Held(next));
          model.push_back(next);
        }
        ++next;
      } else if (!model.empty()) {
        Held h = q.pop_front();
        const int id = model.front();
        ASSERT_EQ(h.id, id) << "step " << step;
        model.pop_front();
        if (u(rng) < c.retry) {
          pushed = true;
          q.push_front(std::move(h));
          model.push_front(id);
        }
      }
      ASSERT_EQ(q.size(), model.size()) << "step " << step;
      ASSERT_EQ(q.empty(), model.empty()) << "step " << step;
      // Only the elements in the queue hold a value: nothing left behind in
      // a slot taken from or in a ring given up.
      ASSERT_EQ(Held::live, static_cast<int>(model.size())) << "step " << step;
      // The ring is a power of two and holds what is queued; it grows only
      // for a push into a full queue, doubling (to 4 at least), and is kept
      // otherwise: a queue emptied and filled again within it makes nothing.
      const size_t now = q.capacity();
      ASSERT_EQ(now & (now - 1), 0u) << "step " << step;
      ASSERT_GE(now, q.size()) << "step " << step;
      if (pushed && q.size() == cap + 1) {
        ASSERT_EQ(now, std::max<size_t>(4, cap * 2)) << "step " << step;
        ASSERT_EQ(Held::made_empty - made, static_cast<int>(now)) << "step " << step;
      } else {
        ASSERT_EQ(now, cap) << "step " << step;
        ASSERT_EQ(Held::made_empty, made) << "step " << step;
      }
    }
  }
  EXPECT_EQ(Held::live, 0);
}

TEST(JobQueueTest, AgreesWithADequeOverRandomPushesPopsAndTakeAlls) {
  const Case cases[] = {
      // A key with a message or two in flight: stays in the inline slots.
      {"one or two", 0.5, 0.0, 0.0, 0.0, 2},
      // A lane streaming jobs: fills, drains, fills again in the same ring.
      {"streaming", 0.55, 0.0, 0.0, 0.0, 1000},
      {"a backlog", 0.8, 0.0, 0.0, 0.0, 5000},
      // Retries put the head back before the lane's later jobs.
      {"retries", 0.5, 0.0, 0.3, 0.0, 64},
      {"pushes at both ends", 0.6, 0.4, 0.1, 0.0, 300},
      // Revokes and stops take everything back; the lane is used again.
      {"taken back and reused", 0.7, 0.05, 0.1, 0.02, 200},
      {"taken back often", 0.6, 0.2, 0.1, 0.2, 50},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {1, 2, 3}) {
      RunCase<1>(c, seed);
      RunCase<2>(c, seed);
      RunCase<4>(c, seed);
      if (HasFatalFailure()) return;
    }
  }
}

// The pool's own queue of jobs: jobs run or taken back keep no reference
// to their partition in it, so an emptied lane kept for reuse does not keep
// a revoked partition's mark alive.
TEST(JobQueueTest, AnEmptiedQueueOfJobsHoldsNoPartition) {
  kafka::MarkTable table;
  kafka::PartitionRef mark = table.Get("t", 0);
  const long base = mark.use_count();
  kafka::JobQueue<kafka::Job, 2> q;
  for (int i = 0; i < 9; ++i) {
    kafka::Job j;
    j.mark = mark;
    j.message.Value.assign(100, 'v');
    q.push_back(std::move(j));
  }
  EXPECT_EQ(mark.use_count(), base + 9);
  for (int i = 0; i < 4; ++i) kafka::Job done = q.pop_front();
  EXPECT_EQ(mark.use_count(), base + 5);
  std::vector<kafka::Job> out;
  q.TakeAll(out);
  EXPECT_EQ(out.size(), 5u);
  out.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(mark.use_count(), base);
  EXPECT_EQ(q.capacity(), 16u);
}

}  // namespace
