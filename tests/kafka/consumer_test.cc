// The runner against librdkafka's mock cluster.

#include "kafka/consumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mock_cluster.h"

namespace {

using namespace std::chrono_literals;
using testkafka::Eventually;

// Short group time-outs so that the mock cluster settles quickly.
kafka::Options testOptions() {
  kafka::Options o;
  o.connect_timeout = 2s;
  o.stop_timeout = 5s;
  o.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  return o;
}

class ConsumerTest : public ::testing::Test {
 protected:
  kafka::Config config(const std::string& group, const std::string& topic) {
    kafka::Config c;
    c.Brokers = {cluster_.Bootstrap()};
    c.GroupID = group;
    c.Topic = {topic};
    return c;
  }
  testkafka::MockCluster cluster_;
};

TEST_F(ConsumerTest, Smoke) {
  cluster_.CreateTopic("smoke", 3);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 9; ++i) p.Send("smoke", i % 3, "{}");
  std::atomic<int> got{0};
  auto ctx = kafka::NewContext();
  auto t0 = std::chrono::steady_clock::now();
  auto c = kafka::RunNewConsumer(ctx, config("g-smoke", "smoke"), [&](const kafka::Message&) {
    ++got;
    return kafka::HandlerResult{true, {}};
  }, 4, testOptions());
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_TRUE(Eventually([&] { return got == 9; }));
  auto t1 = std::chrono::steady_clock::now();
  ctx->Cancel();
  ASSERT_TRUE((*c)->WaitStopped(10s));
  auto t2 = std::chrono::steady_clock::now();
  std::printf("consume %lld ms, stop %lld ms\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count(),
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count());
  auto off = testkafka::CommittedOffsets(cluster_.Bootstrap(), "g-smoke", "smoke", 3);
  EXPECT_EQ(off, (std::vector<int64_t>{3, 3, 3}));
}

}  // namespace
