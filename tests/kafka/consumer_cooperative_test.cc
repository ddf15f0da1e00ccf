// Three members of one group on the mock cluster with the cooperative
// strategy: two in this process, the third a process of its own that joins,
// leaves, is killed and comes back. The two go on handling their partitions
// through every change, every message is handled, and only messages the
// killed member had in hand come twice.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <set>

#include "../app/child_process.h"
#include "consumer_fixture.h"
#include "kafka/observer.h"

namespace consumer_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPartitions = 6;

// What one in-process member did: when it handled a message, and the
// partitions it gave up.
struct Trace {
  std::mutex mu;
  std::vector<Clock::time_point> handled;
  std::set<int32_t> held;
  int gave_up = 0;   // partitions given up
  int assigned = 0;  // assignments taken (a rebalance, even one that moves nothing)
  int stalled = 0;   // Stalled(true) less Stalled(false)
  int stalls = 0;    // Stalled(true)
};

class NoMeter final : public kafka::TopicMeter {
 public:
  void Done(kafka::Outcome, std::chrono::nanoseconds) override {}
  void Retried(utils::Code, std::chrono::nanoseconds) override {}
  void PassedOver() override {}
};

class TraceMember final : public kafka::MemberObserver {
 public:
  explicit TraceMember(Trace* t) : t_(t) {}
  void Started() override {}
  void Polled() override {}
  void Assigned(const kafka::PartitionsByTopic& held) override {
    std::lock_guard<std::mutex> l(t_->mu);
    ++t_->assigned;
    t_->held.clear();
    for (const auto& [topic, ps] : held) t_->held.insert(ps.begin(), ps.end());
  }
  void GaveUp(const kafka::PartitionsByTopic& given) override {
    std::lock_guard<std::mutex> l(t_->mu);
    for (const auto& [topic, ps] : given) {
      for (int32_t p : ps) t_->held.erase(p);
      t_->gave_up += static_cast<int>(ps.size());
    }
  }
  void Committed(const std::string&, int32_t, int64_t) override {}
  void Statistics(std::string_view) override {}
  void Stalled(bool on) override {
    std::lock_guard<std::mutex> l(t_->mu);
    t_->stalled += on ? 1 : -1;
    if (on) ++t_->stalls;
  }
  void Stopped() override {}

 private:
  Trace* t_;
};

class TraceObserver final : public kafka::Observer {
 public:
  explicit TraceObserver(Trace* t) : t_(t) {}
  kafka::TopicMeter* Topic(std::string_view) override { return &meter_; }
  std::shared_ptr<kafka::MemberObserver> NewMember() override { return std::make_shared<TraceMember>(t_); }
  std::chrono::milliseconds StatisticsInterval() const override { return std::chrono::milliseconds(0); }

 private:
  Trace* t_;
  NoMeter meter_;
};

// The longest time between two messages the member handled after `from`.
std::chrono::milliseconds longestGap(Trace& t, Clock::time_point from, Clock::time_point to) {
  std::lock_guard<std::mutex> l(t.mu);
  Clock::time_point last = from;
  Clock::duration gap{0};
  for (auto at : t.handled) {
    if (at < from || at > to) continue;
    gap = std::max(gap, at - last);
    last = at;
  }
  gap = std::max(gap, to - last);
  return std::chrono::duration_cast<std::chrono::milliseconds>(gap);
}

class CooperativeTest : public ConsumerTest {
 protected:
  void SetUp() override {
    cluster_.CreateTopic(kTopic, kPartitions);
    producer_ = std::make_unique<testkafka::Producer>(cluster_.Bootstrap());
  }
  void TearDown() override {
    stopProducing();
  }

  // Messages go out continuously, about 100 a second over the partitions.
  void startProducing() {
    producing_ = true;
    sender_ = std::thread([this] {
      int i = 0;
      while (producing_) {
        const int32_t p = i % kPartitions;
        producer_->Send(kTopic, p, std::to_string(i), "user-" + std::to_string(i % 50));
        {
          std::lock_guard<std::mutex> l(mu_);
          ++sent_[p];
        }
        ++i;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stopProducing() {
    producing_ = false;
    if (sender_.joinable()) sender_.join();
  }

  // An in-process member, with its own context so that it stops alone.
  kafka::ConsumerPtr member(const kafka::ContextPtr& ctx, Trace* t, const std::string& group,
                            const std::string& strategy = "cooperative-sticky",
                            std::chrono::milliseconds stall_after = 30s) {
    kafka::Config c = config(group, kTopic);
    c.Properties = {{"partition.assignment.strategy", strategy}};
    auto o = testOptions();
    o.observer = std::make_shared<TraceObserver>(t);
    o.stall_after = stall_after;
    auto r = kafka::RunNewConsumer(ctx, c, [this, t](const kafka::Message& m) {
      {
        std::lock_guard<std::mutex> l(t->mu);
        t->handled.push_back(Clock::now());
      }
      std::lock_guard<std::mutex> l(mu_);
      ++seen_[{m.Partition, m.Offset}];
      return ok();
    }, 4, o);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : nullptr;
  }

  std::unique_ptr<testproc::ChildProcess> probe(const std::string& group, const std::string& instance,
                                                int session_ms, const std::string& strategy = "cooperative-sticky") {
    return std::make_unique<testproc::ChildProcess>(
        PROBE_PATH, std::vector<std::string>{cluster_.Bootstrap(), group, kTopic, instance,
                                             std::to_string(session_ms), strategy});
  }

  // What the probe holds, as its last rebalance line says.
  static std::set<int32_t> probeHeld(const testproc::ChildProcess& c) {
    std::set<int32_t> out;
    const std::string text = c.Out();
    const size_t line = text.rfind("kafka consumer rebalance: &{");
    if (line == std::string::npos) return out;
    const size_t end = text.find('\n', line);
    const std::string l = text.substr(line, end == std::string::npos ? std::string::npos : end - line);
    const size_t held = l.rfind("map[");
    if (held == std::string::npos) return out;
    const size_t open = l.find('[', held + 4);
    const size_t close = open == std::string::npos ? open : l.find(']', open);
    if (close == std::string::npos) return out;
    std::istringstream in(l.substr(open + 1, close - open - 1));
    for (int32_t p; in >> p;) out.insert(p);
    return out;
  }

  // Messages the probe handled, by partition and offset.
  static std::map<std::pair<int32_t, int64_t>, int> probeHandled(const testproc::ChildProcess& c) {
    std::map<std::pair<int32_t, int64_t>, int> out;
    std::istringstream in(c.Out());
    std::string line;
    while (std::getline(in, line)) {
      int32_t p = -1;
      long long o = -1;
      if (std::sscanf(line.c_str(), "handled %d %lld", &p, &o) == 2) ++out[{p, o}];
    }
    return out;
  }

  size_t probeCount(const testproc::ChildProcess& c) {
    return static_cast<size_t>(testproc::ChildProcess::Count(c.Out(), "handled "));
  }

  int64_t sentTotal() {
    std::lock_guard<std::mutex> l(mu_);
    int64_t n = 0;
    for (const auto& [p, k] : sent_) n += k;
    return n;
  }

  static constexpr const char* kTopic = "coop";
  std::unique_ptr<testkafka::Producer> producer_;
  std::atomic<bool> producing_{false};
  std::thread sender_;
  std::mutex mu_;
  std::map<int32_t, int64_t> sent_;                  // messages sent per partition
  std::map<std::pair<int32_t, int64_t>, int> seen_;  // in-process handlings per message
};

TEST_F(CooperativeTest, MembersKeepHandlingWhileAThirdJoinsLeavesAndIsKilled) {
  const std::string group = "g-coop";
  Trace ta, tb;
  auto ctx_a = kafka::NewContext(), ctx_b = kafka::NewContext();
  startProducing();
  auto a = member(ctx_a, &ta, group);
  auto b = member(ctx_b, &tb, group);
  auto both_hold = [&] {
    std::lock_guard<std::mutex> la(ta.mu), lb(tb.mu);
    return !ta.held.empty() && !tb.held.empty() && ta.held.size() + tb.held.size() == kPartitions;
  };
  ASSERT_TRUE(Eventually(both_hold, 60s)) << out_.Text();
  const auto settled = Clock::now();

  // A third member joins: the two give up only what moves to it.
  auto c = probe(group, "-", 6000);
  ASSERT_TRUE(Eventually([&] { return probeCount(*c) > 20; }, 60s)) << c->Out() << out_.Text();
  {
    std::lock_guard<std::mutex> la(ta.mu), lb(tb.mu);
    EXPECT_FALSE(ta.held.empty());
    EXPECT_FALSE(tb.held.empty());
    EXPECT_LT(ta.held.size() + tb.held.size(), static_cast<size_t>(kPartitions));
  }
  // It leaves (a stop: committed, the group left), and the two take its
  // partitions over.
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(15s), 0) << c->Err();
  const auto left_c = probeHandled(*c);
  ASSERT_TRUE(Eventually(both_hold, 60s)) << out_.Text();

  // It comes back and is killed: its partitions wait for its session to end,
  // then move, and only the messages it had not committed come again.
  c = probe(group, "-", 6000);
  ASSERT_TRUE(Eventually([&] { return probeCount(*c) > 20; }, 60s)) << c->Out() << out_.Text();
  c->Signal(SIGKILL);
  c->Wait(5s);
  const auto killed_c = probeHandled(*c);
  ASSERT_TRUE(Eventually(both_hold, 60s)) << out_.Text();
  std::this_thread::sleep_for(2s);
  const auto until = Clock::now();
  stopProducing();

  // Every message is handled, by the two or by the third before it stopped.
  const int64_t total = sentTotal();
  auto handledAll = [&] {
    std::lock_guard<std::mutex> l(mu_);
    int64_t n = 0;
    for (int32_t p = 0; p < kPartitions; ++p) {
      for (int64_t o = 0; o < sent_[p]; ++o) {
        if (seen_.count({p, o}) || left_c.count({p, o}) || killed_c.count({p, o})) ++n;
      }
    }
    return n == total;
  };
  EXPECT_TRUE(Eventually(handledAll, 60s)) << out_.Text();

  // The two never stood still for long: a member joining, leaving or dying
  // moves only its own partitions. (An eager group stops every member for
  // each change, on the mock cluster for half a minute at a time.)
  EXPECT_LT(longestGap(ta, settled, until), 10s);
  EXPECT_LT(longestGap(tb, settled, until), 10s);

  ctx_a->Cancel();
  ctx_b->Cancel();
  EXPECT_TRUE(a->WaitStopped(15s));
  EXPECT_TRUE(b->WaitStopped(15s));

  // Handled twice: only what the killed member had handled and not yet
  // committed (its last second or so); nothing around the join and the leave.
  std::lock_guard<std::mutex> l(mu_);
  int twice = 0;
  for (int32_t p = 0; p < kPartitions; ++p) {
    for (int64_t o = 0; o < sent_[p]; ++o) {
      const int n = (seen_.count({p, o}) ? seen_[{p, o}] : 0) + (left_c.count({p, o}) ? left_c.at({p, o}) : 0) +
                    (killed_c.count({p, o}) ? killed_c.at({p, o}) : 0);
      EXPECT_GE(n, 1) << "lost: partition " << p << " offset " << o;
      if (n > 1) {
        ++twice;
        EXPECT_TRUE(killed_c.count({p, o})) << "partition " << p << " offset " << o << " handled " << n << " times";
      }
    }
  }
  std::printf("messages %lld, handled twice %d (all by the killed member first)\n", static_cast<long long>(total),
              twice);
}

TEST_F(CooperativeTest, AStaticMemberRestartedWithinItsSessionComesBackWhileTheOthersGoOn) {
  const std::string group = "g-static";
  constexpr int kSessionMs = 10000;
  Trace ta, tb;
  auto ctx_a = kafka::NewContext(), ctx_b = kafka::NewContext();
  startProducing();
  auto a = member(ctx_a, &ta, group);
  auto b = member(ctx_b, &tb, group);
  auto c = probe(group, "c-static", kSessionMs);
  // The group has settled when the three hold every partition between them
  // and nothing has changed for a few seconds (the mock cluster now and then
  // leaves a join unanswered, and the members join again).
  std::set<int32_t> held_a, held_b, held_c;
  int gave_up_a = 0, gave_up_b = 0, assigned_a = 0;
  auto snapshot = [&] {
    std::lock_guard<std::mutex> la(ta.mu), lb(tb.mu);
    held_a = ta.held;
    held_b = tb.held;
    gave_up_a = ta.gave_up;
    gave_up_b = tb.gave_up;
    assigned_a = ta.assigned;
    held_c = probeHeld(*c);
    std::set<int32_t> all = held_a;
    all.insert(held_b.begin(), held_b.end());
    all.insert(held_c.begin(), held_c.end());
    return !held_a.empty() && !held_b.empty() && !held_c.empty() &&
           held_a.size() + held_b.size() + held_c.size() == kPartitions && all.size() == kPartitions;
  };
  auto settled = [&] {
    if (!snapshot()) return false;
    const auto a0 = held_a, b0 = held_b, c0 = held_c;
    std::this_thread::sleep_for(5s);
    return snapshot() && held_a == a0 && held_b == b0 && held_c == c0;
  };
  ASSERT_TRUE(Eventually(settled, 120s)) << c->Out() << out_.Text();

  // A static member's stop does not leave the group: restarted at once under
  // its id, it is the same member to the group.
  const auto restarted = Clock::now();
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(15s), 0) << c->Err();
  const auto first_c = probeHandled(*c);
  c = probe(group, "c-static", kSessionMs);
  ASSERT_TRUE(Eventually([&] { return !probeHeld(*c).empty() && probeCount(*c) > 0; }, 90s))
      << c->Out() << out_.Text();
  const auto back = Clock::now();
  std::this_thread::sleep_for(2s);
  {
    std::lock_guard<std::mutex> la(ta.mu), lb(tb.mu);
    const bool rebalanced = ta.assigned != assigned_a || tb.gave_up != gave_up_b || ta.gave_up != gave_up_a;
    if (!rebalanced) {
      // A broker with static membership hands the returning member its
      // partitions at once: nothing moves, nobody rebalances.
      EXPECT_EQ(probeHeld(*c), held_c);
      EXPECT_EQ(ta.held, held_a);
      EXPECT_EQ(tb.held, held_b);
    }
    // librdkafka 2.0's mock cluster has no static membership: it takes the
    // returning instance for a new member, and the group rebalances (with
    // the cooperative strategy the others keep handling meanwhile).
    std::printf("back after %lld ms holding %zu partitions (%s); the others %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back - restarted).count()),
                probeHeld(*c).size(), probeHeld(*c) == held_c ? "its own" : "others",
                rebalanced ? "rebalanced" : "saw no rebalance");
  }
  // The other two never stood still.
  EXPECT_LT(longestGap(ta, restarted, Clock::now()), 10s);
  EXPECT_LT(longestGap(tb, restarted, Clock::now()), 10s);
  stopProducing();
  // Nothing is lost on the way.
  auto handledAll = [&] {
    const auto second_c = probeHandled(*c);
    std::lock_guard<std::mutex> l(mu_);
    for (int32_t p = 0; p < kPartitions; ++p) {
      for (int64_t o = 0; o < sent_[p]; ++o) {
        if (!seen_.count({p, o}) && !first_c.count({p, o}) && !second_c.count({p, o})) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(Eventually(handledAll, 60s)) << out_.Text();
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(15s), 0) << c->Err();
  ctx_a->Cancel();
  ctx_b->Cancel();
  EXPECT_TRUE(a->WaitStopped(15s));
  EXPECT_TRUE(b->WaitStopped(15s));
}

// An eager group whose member died without leaving: when another joins, the
// group waits for the dead one's session to end, and the living member,
// which gave up everything, says that it is waiting for the group; a stop
// meanwhile takes about a second.
TEST_F(CooperativeTest, AMemberLeftWithoutAnAssignmentSaysSoAndStopsPromptly) {
  const std::string group = "g-wait";
  Trace ta, tb;
  auto ctx_a = kafka::NewContext(), ctx_b = kafka::NewContext();
  startProducing();
  auto a = member(ctx_a, &ta, group, "range", 3s);
  auto k = probe(group, "-", 20000, "range");
  ASSERT_TRUE(Eventually([&] { return probeCount(*k) > 5; }, 60s)) << k->Out() << out_.Text();
  k->Signal(SIGKILL);
  k->Wait(5s);
  auto b = member(ctx_b, &tb, group, "range", 3s);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(ta.mu);
    return ta.stalled == 1;
  }, 40s)) << out_.Text();
  EXPECT_FALSE(out_.Lines("kafka consumer waiting for the group: no assignment for").empty()) << out_.Text();
  // The newcomer is stopped while the group waits.
  const auto t0 = Clock::now();
  ctx_b->Cancel();
  EXPECT_TRUE(b->WaitStopped(15s));
  const auto took = Clock::now() - t0;
  std::printf("stop during the rebalance took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 4s) << out_.Text();
  // Once the dead member's session ended the group settles again.
  ASSERT_TRUE(out_.WaitFor("kafka consumer assigned again", 60s)) << out_.Text();
  {
    std::lock_guard<std::mutex> l(ta.mu);
    EXPECT_EQ(ta.stalled, 0);
    EXPECT_EQ(ta.stalls, 1);
  }
  stopProducing();
  ctx_a->Cancel();
  EXPECT_TRUE(a->WaitStopped(15s));
}

}  // namespace
}  // namespace consumer_test
