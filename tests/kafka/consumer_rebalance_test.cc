// The runner against librdkafka's mock cluster: a member that gives partitions
// up while some of their handlers run lets those finish first, passes over the
// messages still waiting for a worker, and commits its positions before the
// group moves on; a stopping member gives them up within its stop time even
// when a handler hangs.

#include <gtest/gtest.h>

#include <map>

#include "consumer_fixture.h"

namespace consumer_test {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(ConsumerTest, RevokeWaitsForRunningHandlersAndPassesOverWaitingMessages) {
  constexpr int kPartitions = 4;
  constexpr int kMessages = 400;
  constexpr int kWorkers = 4;
  constexpr int kHeld = 2;  // handlers of the first member held while the second joins
  cluster_.CreateTopic("handover", kPartitions);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < kMessages; ++i) p.Send("handover", i % kPartitions, std::to_string(i));

  std::mutex mu;
  std::map<std::pair<int32_t, int64_t>, int> seen;  // times each message was handled
  std::vector<Clock::time_point> a_starts;          // when the first member started a handler
  std::atomic<int> to_hold{0};
  std::atomic<int> held{0};
  Gate gate;
  auto handle = [&](const kafka::Message& m, bool first_member) {
    if (first_member) {
      std::lock_guard<std::mutex> l(mu);
      a_starts.push_back(Clock::now());
    }
    if (first_member && to_hold.fetch_sub(1) > 0) {
      ++held;
      gate.Wait();
    } else {
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard<std::mutex> l(mu);
    ++seen[{m.Partition, m.Offset}];
    return ok();
  };
  auto opts = testOptions();
  opts.revoke_timeout = 10s;
  auto ctx = kafka::NewContext();
  auto start_member = [&](bool first) {
    auto r = kafka::RunNewConsumer(ctx, config("g-handover", "handover"),
                                   [&, first](const kafka::Message& m) { return handle(m, first); }, kWorkers, opts);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : nullptr;
  };

  // The first member handles a part of the stream alone; two of its handlers
  // then stay at the gate, the other workers go on.
  auto a = start_member(true);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return seen.size() >= 20;
  }));
  to_hold = kHeld;
  ASSERT_TRUE(Eventually([&] { return held == kHeld; }));
  const std::vector<int64_t> before = committed("g-handover", "handover", kPartitions);

  // The second member joins. The first learns of the rebalance at its next
  // heartbeat, but does not give its partitions up while handlers run.
  auto b = start_member(false);
  const std::string released = "&{rebalance start map[] map[] map[handover:[0 1 2 3]]}";
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(out_.Lines(released).empty()) << out_.Text();
  const auto opened = Clock::now();
  gate.Open();
  ASSERT_TRUE(out_.WaitFor(released, 30s)) << out_.Text();
  const auto gave_up = Clock::now();
  EXPECT_TRUE(out_.Lines("of revoked partitions still being handled").empty()) << out_.Text();
  {
    // Once the rebalance had begun, the messages waiting for a worker were
    // passed over: no handler started until the partitions were given up.
    std::lock_guard<std::mutex> l(mu);
    for (auto t : a_starts) EXPECT_FALSE(t > opened && t < gave_up);
    EXPECT_LT(seen.size(), static_cast<size_t>(kMessages));  // the first member had more to do
  }

  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return seen.size() == kMessages;
  }, 30s)) << out_.Text();
  std::this_thread::sleep_for(500ms);
  {
    // A broker takes the commit of a member that has not rejoined yet, and the
    // next owners start after every handled message. The mock cluster refuses
    // commits once a rebalance has begun ("offset commit failed: Broker: Group
    // rebalance in progress"): the next owners then start at the positions
    // committed before it and get the messages handled since once more.
    // Each generation whose commits were refused can hand a message out once
    // more; the mock cluster now and then adds a generation (it fails the
    // newcomer's first group sync), with a second round of refusals.
    const bool refused = !out_.Lines("offset commit failed").empty();
    const int generations = static_cast<int>(out_.Lines("kafka consumer rebalance: &{rebalance start").size());
    std::lock_guard<std::mutex> l(mu);
    for (const auto& [at, n] : seen) {
      const auto [partition, offset] = at;
      if (!refused) {
        EXPECT_EQ(n, 1) << "partition " << partition << " offset " << offset;
      } else {
        EXPECT_LE(n, 1 + generations) << "partition " << partition << " offset " << offset;
        if (n > 1 && before[partition] != kNoOffset) {
          EXPECT_GE(offset, before[partition]) << "partition " << partition;
        }
      }
    }
  }

  ctx->Cancel();
  EXPECT_TRUE(a->WaitStopped(10s));
  EXPECT_TRUE(b->WaitStopped(10s));
  EXPECT_EQ(committed("g-handover", "handover", kPartitions),
            std::vector<int64_t>(kPartitions, kMessages / kPartitions));
}

TEST_F(ConsumerTest, APartitionPausedWhenItIsGivenUpFlowsAgainWithItsNextOwner) {
  constexpr int kMessages = 200;  // one key: all wait behind the first
  cluster_.CreateTopic("paused", 2);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < kMessages; ++i) p.Send("paused", 0, std::to_string(i), "k");

  Gate gate;
  std::atomic<bool> blocked{false};
  std::mutex mu;
  std::map<int64_t, int> seen;  // partition 0: times each offset was handled
  auto opts = testOptions();
  opts.revoke_timeout = 2s;
  auto ctx = kafka::NewContext();
  auto handler = [&](const kafka::Message& m) {
    if (m.Partition == 0 && m.Offset == 0 && !blocked.exchange(true)) gate.Wait();
    std::lock_guard<std::mutex> l(mu);
    if (m.Partition == 0) ++seen[m.Offset];
    return ok();
  };
  // One worker: 64 messages waiting in the lane pause the partition.
  auto a = kafka::RunNewConsumer(ctx, config("g-paused", "paused"), handler, 1, opts);
  ASSERT_TRUE(a.ok()) << a.status().message();
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
  std::this_thread::sleep_for(500ms);  // the rest is taken and the partition paused

  // A second member joins: the first gives the partitions up (its blocked
  // handler outlasts the revoke time), and they flow again with their new
  // owners, whichever member that is.
  auto b = kafka::RunNewConsumer(ctx, config("g-paused", "paused"), handler, 1, opts);
  ASSERT_TRUE(b.ok()) << b.status().message();
  ASSERT_TRUE(out_.WaitFor("of revoked partitions still being handled", 30s)) << out_.Text();
  gate.Open();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return seen.size() == kMessages;
  }, 60s)) << out_.Text();
  EXPECT_TRUE(Eventually([&] {
    return committed("g-paused", "paused", 2) == std::vector<int64_t>{kMessages, kNoOffset};
  }, 30s)) << out_.Text();
  ctx->Cancel();
  EXPECT_TRUE((*a)->WaitStopped(10s));
  EXPECT_TRUE((*b)->WaitStopped(10s));
}

TEST_F(ConsumerTest, StopWithAHandlerHangingPastTheStopTimeStillCommitsAndLeavesInTime) {
  cluster_.CreateTopic("hang", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  p.Send("hang", 0, "quick");
  p.Send("hang", 0, "hangs");

  Gate gate;
  std::atomic<int> started{0}, finished{0};
  auto opts = testOptions();
  opts.stop_timeout = 2s;
  auto ctx = kafka::NewContext();
  auto r = kafka::RunNewConsumer(ctx, config("g-hang", "hang"), [&](const kafka::Message& m) {
    ++started;
    if (m.Offset == 1) gate.Wait();
    ++finished;
    return ok();
  }, 2, opts);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(Eventually([&] { return started == 2 && finished == 1; }));
  // The quick one is committed by the client's timer first.
  ASSERT_TRUE(Eventually([&] { return committed("g-hang", "hang", 1) == std::vector<int64_t>{1}; }));

  ctx->Cancel();
  // The member stops while the handler still hangs (the gate opens below).
  EXPECT_TRUE((*r)->WaitStopped(60s));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(out_.Lines("[ERROR] [g-hang] kafka consumer stop: 1 handlers still running").size(), 1u) << out_.Text();
  // Giving the partition up does not wait for the hanging handler again.
  EXPECT_TRUE(out_.Lines("still being handled").empty()) << out_.Text();
  EXPECT_EQ(out_.Lines("[INFO] [g-hang] kafka consumer closed").size(), 1u) << out_.Text();
  EXPECT_TRUE(out_.Lines("close error").empty()) << out_.Text();
  EXPECT_EQ(committed("g-hang", "hang", 1), std::vector<int64_t>{1});

  // The handler's thread was left to finish on its own.
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return finished == 2; }));
}

}  // namespace
}  // namespace consumer_test
