// Three members of one group on the mock cluster with the cooperative
// strategy: two in this process, the third a process of its own that joins,
// leaves, is killed and comes back. The two go on handling their partitions
// through every change, every message is handled, and only messages the
// killed member had in hand come twice.

#include "group_fixture.h"

namespace consumer_test {
namespace {

TEST_F(CooperativeTest, MembersKeepHandlingWhileAThirdJoinsLeavesAndIsKilled) {
  const std::string group = "g-coop";
  auto ta = std::make_shared<Trace>(), tb = std::make_shared<Trace>();
  auto ctx_a = kafka::NewContext(), ctx_b = kafka::NewContext();
  startProducing();
  auto a = member(ctx_a, ta, group);
  auto b = member(ctx_b, tb, group);
  auto both_hold = [&] {
    std::lock_guard<std::mutex> la(ta->mu), lb(tb->mu);
    return !ta->held.empty() && !tb->held.empty() && ta->held.size() + tb->held.size() == kPartitions;
  };
  ASSERT_TRUE(Eventually(both_hold, 60s)) << out_.Text();
  const auto settled = Clock::now();

  // A third member joins: the two give up only what moves to it.
  auto c = probe(group, "-", 6000);
  ASSERT_TRUE(Eventually([&] { return probeCount(*c) > 20; }, 60s)) << c->Out() << out_.Text();
  {
    std::lock_guard<std::mutex> la(ta->mu), lb(tb->mu);
    EXPECT_FALSE(ta->held.empty());
    EXPECT_FALSE(tb->held.empty());
    EXPECT_LT(ta->held.size() + tb->held.size(), static_cast<size_t>(kPartitions));
  }
  // It leaves (a stop: committed, the group left), and the two take its
  // partitions over.
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(15s), 0) << c->Err();
  const auto left_c = probeHandled(*c);
  const std::string left_log = c->Out();
  ASSERT_TRUE(Eventually(both_hold, 60s)) << out_.Text();

  // It comes back and is killed: its partitions wait for its session to end,
  // then move, and only the messages it had not committed come again.
  c = probe(group, "-", 6000);
  ASSERT_TRUE(Eventually([&] { return probeCount(*c) > 20; }, 60s)) << c->Out() << out_.Text();
  c->Signal(SIGKILL);
  c->Wait(5s);
  const auto killed_c = probeHandled(*c);
  const std::string killed_log = c->Out();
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
  EXPECT_LT(longestGap(*ta, settled, until), 10s);
  EXPECT_LT(longestGap(*tb, settled, until), 10s);

  ctx_a->Cancel();
  ctx_b->Cancel();
  EXPECT_TRUE(a->WaitStopped(15s));
  EXPECT_TRUE(b->WaitStopped(15s));

  // Handled twice: what the killed member had handled and not yet
  // committed (its last second or so), and nothing around the join and the
  // leave: the cooperative revoke commits before the partitions move. The
  // mock cluster refuses that commit now and then, when another member has
  // already re-joined ("offset commit failed: Broker: Group rebalance in
  // progress"), and so it does the commit of the third member's stop when
  // the group is rebalancing then ("kafka consumer commit error: Broker:
  // Group rebalance in progress", in that member's log); a broker takes
  // both. The next owner then starts at the position committed before, and
  // what was handled since comes again.
  const std::string refusal = "Group rebalance in progress";
  std::string refused_by;
  const std::string two_log = out_.Text();
  for (const auto& [who, log] : {std::pair<const char*, const std::string*>{"the two", &two_log},
                                 {"the one that left", &left_log}, {"the one killed", &killed_log}}) {
    if (log->find(refusal) == std::string::npos) continue;
    if (!refused_by.empty()) refused_by += ", ";
    refused_by += who;
  }
  const bool refused = !refused_by.empty();
  std::lock_guard<std::mutex> l(mu_);
  int twice = 0, twice_unkilled = 0;
  for (int32_t p = 0; p < kPartitions; ++p) {
    for (int64_t o = 0; o < sent_[p]; ++o) {
      const int n = (seen_.count({p, o}) ? seen_[{p, o}] : 0) + (left_c.count({p, o}) ? left_c.at({p, o}) : 0) +
                    (killed_c.count({p, o}) ? killed_c.at({p, o}) : 0);
      EXPECT_GE(n, 1) << "lost: partition " << p << " offset " << o;
      if (n > 1) {
        ++twice;
        if (!killed_c.count({p, o})) ++twice_unkilled;
        EXPECT_TRUE(killed_c.count({p, o}) || refused)
            << "partition " << p << " offset " << o << " handled " << n << " times";
      }
    }
  }
  std::printf("messages %lld, handled twice %d (%d not by the killed member; commits refused to: %s)\n",
              static_cast<long long>(total), twice, twice_unkilled, refused ? refused_by.c_str() : "none");
  if (twice_unkilled > 0 && !refused) {
    ADD_FAILURE() << "the member that left:\n" << left_log << "the member killed:\n" << killed_log;
  }
}

TEST_F(CooperativeTest, AStaticMemberRestartedWithinItsSessionComesBackWhileTheOthersGoOn) {
  const std::string group = "g-static";
  constexpr int kSessionMs = 10000;
  auto ta = std::make_shared<Trace>(), tb = std::make_shared<Trace>();
  auto ctx_a = kafka::NewContext(), ctx_b = kafka::NewContext();
  startProducing();
  // librdkafka 2.0.2's mock cluster at times leaves the join of a returning
  // static member unanswered, and holds the others' joins of that rebalance
  // for half a minute and more on a loaded machine, until they give up
  // waiting (after max.poll.interval.ms and 3 s) and join again. Given up
  // after the runner's default (the session plus 15 s), the cluster still
  // held the first request when the next came on a new connection, and it
  // aborted the process on an assertion ("rd_kafka_mock_cgrp_member_sync_set:
  // Assertion `!member->resp' failed") or never answered the member: one or
  // the other in 1 of 8 plain runs and 5 of 8 under ThreadSanitizer, side by
  // side. With a minute all 14 runs under ThreadSanitizer passed; the member
  // was back after 5 s or after about 66 s.
  constexpr int kMaxPollMs = 60000;
  const std::map<std::string, std::string> patient{{"max.poll.interval.ms", std::to_string(kMaxPollMs)}};
  auto a = member(ctx_a, ta, group, "cooperative-sticky", 30s, patient);
  auto b = member(ctx_b, tb, group, "cooperative-sticky", 30s, patient);
  auto c = probe(group, "c-static", kSessionMs, "cooperative-sticky", kMaxPollMs);
  // The group has settled when the three hold every partition between them
  // and nothing has changed for a few seconds (the mock cluster now and then
  // leaves a join unanswered, and the members join again).
  std::set<int32_t> held_a, held_b, held_c;
  int gave_up_a = 0, gave_up_b = 0, assigned_a = 0;
  auto snapshot = [&] {
    std::lock_guard<std::mutex> la(ta->mu), lb(tb->mu);
    held_a = ta->held;
    held_b = tb->held;
    gave_up_a = ta->gave_up;
    gave_up_b = tb->gave_up;
    assigned_a = ta->assigned;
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
  c = probe(group, "c-static", kSessionMs, "cooperative-sticky", kMaxPollMs);
  ASSERT_TRUE(Eventually([&] { return !probeHeld(*c).empty() && probeCount(*c) > 0; }, 120s))
      << c->Out() << out_.Text();
  const auto back = Clock::now();
  std::this_thread::sleep_for(2s);
  {
    std::lock_guard<std::mutex> la(ta->mu), lb(tb->mu);
    // A broker with static membership hands the returning member its
    // partitions at once: nothing moves, nobody rebalances. librdkafka 2.0's
    // mock cluster has no static membership: it takes the returning
    // instance for a new member, and the group rebalances (with the
    // cooperative strategy the others keep handling meanwhile), so only
    // what holds on both is checked here.
    const bool rebalanced = ta->assigned != assigned_a || tb->gave_up != gave_up_b || ta->gave_up != gave_up_a;
    std::printf("back after %lld ms holding %zu partitions (%s); the others %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back - restarted).count()),
                probeHeld(*c).size(), probeHeld(*c) == held_c ? "its own" : "others",
                rebalanced ? "rebalanced" : "saw no rebalance");
  }
  // The other two never stood still.
  EXPECT_LT(longestGap(*ta, restarted, Clock::now()), 10s);
  EXPECT_LT(longestGap(*tb, restarted, Clock::now()), 10s);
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

}  // namespace
}  // namespace consumer_test
