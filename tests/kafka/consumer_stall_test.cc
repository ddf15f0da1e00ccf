// A member that holds up its group or its partitions says so: one left
// without an assignment while an eager group waits for a dead member, and
// one that takes nothing while messages wait.

#include <functional>

#include "group_fixture.h"

namespace consumer_test {
namespace {

// An eager group with a member that is frozen (no heartbeat, no re-join):
// when another joins, the group waits for the frozen one's session to end,
// and the living member, which gave up everything, says that it is waiting
// for the group; a stop meanwhile takes about a second.
TEST_F(CooperativeTest, AMemberLeftWithoutAnAssignmentSaysSoAndStopsPromptly) {
  const std::string group = "g-wait";
  auto ta = std::make_shared<Trace>(), tb = std::make_shared<Trace>();
  auto ctx_a = kafka::NewContext(), ctx_b = kafka::NewContext();
  startProducing();
  // Every member with the frozen one's session: the mock cluster waits for
  // the members of a rebalance for about the session time-out of the last
  // to join, which with the others' 6 s would be too short to tell.
  const std::map<std::string, std::string> session{{"session.timeout.ms", "20000"}};
  auto a = member(ctx_a, ta, group, "range", 5s, session);
  auto k = probe(group, "-", 20000, "range");
  // Settled: the two hold every partition between them and nothing has
  // changed for 3 s.
  auto both = [&](std::set<int32_t>* held_a, std::set<int32_t>* held_k) {
    std::lock_guard<std::mutex> l(ta->mu);
    *held_a = ta->held;
    *held_k = probeHeld(*k);
    return probeCount(*k) > 5 && !held_a->empty() && !held_k->empty() &&
           held_a->size() + held_k->size() == kPartitions && ta->stalled == 0;
  };
  auto settled = [&] {
    std::set<int32_t> a0, k0, a1, k1;
    if (!both(&a0, &k0)) return false;
    std::this_thread::sleep_for(3s);
    return both(&a1, &k1) && a0 == a1 && k0 == k1;
  };
  ASSERT_TRUE(Eventually(settled, 90s)) << k->Out() << out_.Text();
  int stalls_before;  // a slow first join counts as waiting for the group
  {
    std::lock_guard<std::mutex> l(ta->mu);
    stalls_before = ta->stalls;
  }
  k->Signal(SIGSTOP);
  auto b = member(ctx_b, tb, group, "range", 5s, session);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(ta->mu);
    return ta->stalled == 1 && ta->stalls == stalls_before + 1;
  }, 40s)) << out_.Text();
  EXPECT_FALSE(out_.Lines("kafka consumer waiting for the group: no assignment for").empty()) << out_.Text();
  // The newcomer is stopped while the group waits.
  const auto t0 = Clock::now();
  ctx_b->Cancel();
  EXPECT_TRUE(b->WaitStopped(15s));
  const auto took = Clock::now() - t0;
  k->Signal(SIGKILL);
  std::printf("stop during the rebalance took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 4s) << out_.Text();
  // Once the dead member's session ended the group settles again.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(ta->mu);
    return ta->stalled == 0;
  }, 60s)) << out_.Text();
  EXPECT_FALSE(out_.Lines("kafka consumer assigned again").empty()) << out_.Text();
  {
    std::lock_guard<std::mutex> l(ta->mu);
    EXPECT_EQ(ta->stalls, stalls_before + 1);
    EXPECT_FALSE(ta->held.empty());
  }
  stopProducing();
  ctx_a->Cancel();
  EXPECT_TRUE(a->WaitStopped(15s));
}

// A member whose broker stops answering while a backlog waits: its lanes
// run dry, nothing more comes, and within the stall time it says so; once
// the broker is back it goes on and says that too.
TEST_F(ConsumerTest, AMemberThatTakesNothingWhileMessagesWaitSaysItIsStalled) {
  constexpr int kMessages = 800;
  cluster_.CreateTopic("stall", 1);
  {
    testkafka::Producer p(cluster_.Bootstrap());
    for (int i = 0; i < kMessages; ++i) p.Send("stall", 0, std::to_string(i), "k" + std::to_string(i % 7));
  }
  // Shared with the member, like the trace: a stop that has not finished by
  // the end of the test leaves them to it.
  auto t = std::make_shared<Trace>();
  auto handled_by = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& handled = *handled_by;
  auto o = testOptions();
  o.observer = std::make_shared<TraceObserver>(t);
  o.stall_after = 3s;
  // Statistics every half second, so that the lag is known before the
  // broker goes away.
  o.settings["statistics.interval.ms"] = "500";
  // A session that outlasts the broker's absence: the member keeps its
  // partition (losing it would be an episode of its own).
  o.settings["session.timeout.ms"] = "30000";
  auto ctx = kafka::NewContext();
  // One worker: the partition is paused once 64 messages wait in its
  // lanes, which drops what the client fetched beyond them; what comes
  // after the resume needs the broker.
  auto r = kafka::RunNewConsumer(ctx, config("g-stall", "stall"), [handled_by](const kafka::Message&) {
    std::this_thread::sleep_for(1ms);
    ++*handled_by;
    return ok();
  }, 1, o);
  ASSERT_TRUE(r.ok()) << r.status().message();
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop_member{[&] {
    ctx->Cancel();
    (*r)->WaitStopped(15s);
  }};
  ASSERT_TRUE(Eventually([&] { return handled >= 150; }, 60s)) << out_.Text();
  int stalls_before;  // a slow first join counts as waiting for the group
  {
    std::lock_guard<std::mutex> l(t->mu);
    stalls_before = t->stalls;
  }
  cluster_.SetBrokerDown(1);
  ASSERT_TRUE(out_.WaitFor("kafka consumer stalled: no message taken or finished for", 60s)) << out_.Text();
  {
    std::lock_guard<std::mutex> l(t->mu);
    EXPECT_EQ(t->stalled, 1);
  }
  EXPECT_LT(handled.load(), kMessages);
  cluster_.SetBrokerUp(1);
  ASSERT_TRUE(out_.WaitFor("kafka consumer progressing again", 60s)) << out_.Text();
  EXPECT_TRUE(Eventually([&] { return handled >= kMessages; }, 60s)) << out_.Text();
  {
    std::lock_guard<std::mutex> l(t->mu);
    EXPECT_EQ(t->stalled, 0);
    EXPECT_EQ(t->stalls, stalls_before + 1);
  }
  stop(ctx, *r);
}

}  // namespace
}  // namespace consumer_test
