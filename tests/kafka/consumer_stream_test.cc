// The runner against librdkafka's mock cluster: two members of one process
// (RunMultiConsumer) reading a stream that ends, every message handled and
// committed; a member whose handler blocks longer than the client's maximum
// poll interval stays in its group while other partitions flow.

#include <gtest/gtest.h>

#include <map>

#include "consumer_fixture.h"

namespace consumer_test {
namespace {

TEST_F(ConsumerTest, TwoMembersOfOneProcessFinishAStreamThatEnds) {
  constexpr int kPartitions = 6;
  constexpr int kMessages = 1200;
  cluster_.CreateTopic("stream", kPartitions);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < kMessages / 2; ++i) p.Send("stream", i % kPartitions, std::to_string(i), "u" + std::to_string(i % 50));

  std::mutex mu;
  std::map<std::pair<int32_t, int64_t>, int> seen;
  auto ctx = kafka::NewContext();
  auto opts = testOptions();
  std::vector<kafka::ConsumerPtr> members;
  ASSERT_TRUE(kafka::RunMultiConsumer(ctx, config("g-stream", "stream"), [&](const kafka::Message& m) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> l(mu);
    ++seen[{m.Partition, m.Offset}];
    return ok();
  }, 2, 4, opts, &members).ok());
  for (int i = kMessages / 2; i < kMessages; ++i) p.Send("stream", i % kPartitions, std::to_string(i), "u" + std::to_string(i % 50));

  bool all = Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return seen.size() == kMessages;
  }, 60s);
  {
    std::lock_guard<std::mutex> l(mu);
    int doubled = 0;
    for (const auto& [at, n] : seen) doubled += n > 1;
    std::cerr << "handled " << seen.size() << " of " << kMessages << ", more than once " << doubled << "\n";
  }
  EXPECT_TRUE(all) << out_.Text();
  // While the members run, their periodic commits reach the end of every
  // partition: nothing is left behind for a restart.
  EXPECT_TRUE(Eventually([&] {
    return committed("g-stream", "stream", kPartitions) == std::vector<int64_t>(kPartitions, kMessages / kPartitions);
  })) << out_.Text();
  ctx->Cancel();
  for (auto& m : members) EXPECT_TRUE(m->WaitStopped(15s));
  EXPECT_EQ(committed("g-stream", "stream", kPartitions),
            std::vector<int64_t>(kPartitions, kMessages / kPartitions));
}

TEST_F(ConsumerTest, AHandlerBlockingPastTheMaximumPollIntervalNeitherEvictsTheMemberNorStopsOthers) {
  constexpr int kSlow = 60;  // one key: all wait behind the first, which blocks
  constexpr int kFast = 20;
  cluster_.CreateTopic("slow", 1);
  cluster_.CreateTopic("fast", 2);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < kSlow; ++i) p.Send("slow", 0, std::to_string(i), "k");

  Gate gate;
  std::atomic<bool> blocked{false};
  std::mutex mu;
  std::vector<int64_t> slow;                        // offsets in the order handled
  std::map<std::pair<int32_t, int64_t>, int> fast;  // times each was handled
  auto opts = testOptions();
  opts.settings["max.poll.interval.ms"] = "3000";
  opts.settings["session.timeout.ms"] = "3000";
  kafka::Config cfg = config("g-block", "slow");
  cfg.Topic = {"slow", "fast"};
  auto ctx = kafka::NewContext();
  auto r = kafka::RunNewConsumer(ctx, cfg, [&](const kafka::Message& m) {
    if (m.Topic == "slow") {
      if (m.Offset == 0) {
        blocked = true;
        gate.Wait();
      }
      std::lock_guard<std::mutex> l(mu);
      slow.push_back(m.Offset);
    } else {
      std::lock_guard<std::mutex> l(mu);
      ++fast[{m.Partition, m.Offset}];
    }
    return ok();
  }, 2, opts);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
  const auto blocked_at = std::chrono::steady_clock::now();

  // Other topics' messages keep flowing while the handler blocks.
  for (int i = 0; i < kFast; ++i) p.Send("fast", i % 2, std::to_string(i), "f" + std::to_string(i));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return fast.size() == kFast;
  }));
  // Block for longer than the maximum poll interval, then let go.
  std::this_thread::sleep_until(blocked_at + 5s);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(slow.empty());
  }
  gate.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return slow.size() >= kSlow;
  }));
  std::this_thread::sleep_for(1500ms);  // time for anything redelivered to come
  ctx->Cancel();
  EXPECT_TRUE((*r)->WaitStopped(10s));

  // Never evicted: one assignment, given up only by the stop; no error.
  EXPECT_EQ(out_.Lines("kafka consumer rebalance: &{rebalance OK").size(), 1u) << out_.Text();
  EXPECT_EQ(out_.Lines("kafka consumer rebalance: &{rebalance start").size(), 1u) << out_.Text();
  EXPECT_TRUE(out_.Lines("kafka consumer error").empty()) << out_.Text();
  std::lock_guard<std::mutex> l(mu);
  std::vector<int64_t> want(kSlow);
  for (int i = 0; i < kSlow; ++i) want[i] = i;
  EXPECT_EQ(slow, want);  // once each, in order
  for (const auto& [at, n] : fast) EXPECT_EQ(n, 1) << at.first << "/" << at.second;
  EXPECT_EQ(committed("g-block", "slow", 1), std::vector<int64_t>{kSlow});
  EXPECT_EQ(committed("g-block", "fast", 2), (std::vector<int64_t>{kFast / 2, kFast / 2}));
}

}  // namespace
}  // namespace consumer_test
