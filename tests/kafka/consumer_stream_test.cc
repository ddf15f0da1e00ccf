// Two members of one process (RunMultiConsumer) on one mock cluster reading a
// stream that ends while the second member joins: every message is handled,
// and the group's committed positions reach the end of every partition.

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
  ctx->Cancel();
  for (auto& m : members) EXPECT_TRUE(m->WaitStopped(15s));
  EXPECT_EQ(committed("g-stream", "stream", kPartitions),
            std::vector<int64_t>(kPartitions, kMessages / kPartitions));
}

}  // namespace
}  // namespace consumer_test
