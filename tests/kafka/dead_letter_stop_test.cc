// A dead-letter write left unacknowledged when the member stops or gives
// the partition up: the message stays uncommitted and its next reader
// handles it again and writes it then. Counted per message: dead-lettered
// never, once, more.

#include "dead_letter_fixture.h"

namespace consumer_test {
namespace {

// A stop while the dead-letter write is unacknowledged leaves the message
// uncommitted; the next member of the group handles it again and writes it
// then: on the topic once, never lost.
TEST_F(DeadLetterTest, StopWithTheWriteUnacknowledgedLeavesItToTheNextReader) {
  cluster_.CreateTopic("dl-stop", 1);
  cluster_.CreateTopic("dl-stop-dead", 1);
  {
    testkafka::Producer p(cluster_.Bootstrap());
    for (const char* v : {"ok-0", "undecodable-1", "ok-2"}) p.Send("dl-stop", 0, v, "k");
  }
  failProduce(RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS, 100000);
  const kafka::Config cfg = dlConfig("g-dl-stop", "dl-stop", "dl-stop-dead");
  kafka::Options o = testOptions();
  o.stop_timeout = 2s;

  Runs runs;
  {
    auto ctx = kafka::NewContext();
    auto r = kafka::RunNewConsumer(ctx, cfg, handler(runs), 2, o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_TRUE(Eventually([&] { return runs.Total() == 3 && committed("g-dl-stop", "dl-stop", 1)[0] == 1; }));
    ctx->Cancel();
    ASSERT_TRUE((*r)->WaitStopped(10s));
  }
  EXPECT_EQ(committed("g-dl-stop", "dl-stop", 1)[0], 1) << "committed past an unacknowledged dead-letter write";
  EXPECT_TRUE(deadLetters("dl-stop-dead").empty());

  produceAgain();
  auto ctx = kafka::NewContext();
  auto c = start(ctx, cfg, handler(runs), 2);
  EXPECT_TRUE(Eventually([&] { return committed("g-dl-stop", "dl-stop", 1)[0] == 3; }));
  stop(ctx, c);
  EXPECT_EQ(runs.Of(0, 0), 1);
  EXPECT_EQ(runs.Of(0, 1), 2) << "the message left at the stop was not handled again";
  auto dl = deadLetters("dl-stop-dead");
  EXPECT_EQ(copies(dl, "dl-stop", 0, 1), 1);
  EXPECT_EQ(dl.size(), 1u);
}

// A partition given up in a rebalance while its message's dead-letter write
// is failing: the write is left, the position stays before the message, and
// the partition's next owner handles it again and writes it once the topic
// takes writes: on the topic, never lost.
TEST_F(DeadLetterTest, RevokeWithTheWriteUnacknowledgedLeavesItToTheNextOwner) {
  cluster_.CreateTopic("dl-rev", 1);
  cluster_.CreateTopic("dl-rev-dead", 1);
  {
    testkafka::Producer p(cluster_.Bootstrap());
    for (const char* v : {"ok-0", "unknown-user-1", "ok-2"}) p.Send("dl-rev", 0, v, "k");
  }
  failProduce(RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, 100000);
  const kafka::Config cfg = dlConfig("g-dl-rev", "dl-rev", "dl-rev-dead");

  Runs runs;
  auto ctx = kafka::NewContext();
  auto first = start(ctx, cfg, handler(runs), 2);
  ASSERT_TRUE(Eventually([&] { return runs.Total() == 3 && committed("g-dl-rev", "dl-rev", 1)[0] == 1; }));
  ASSERT_TRUE(out_.WaitFor("[g-dl-rev] dead-letter write retrying: dl-rev-dead"));
  // A second member joins: the partition is given up and handed out again.
  auto second = start(ctx, cfg, handler(runs), 2);
  ASSERT_TRUE(Eventually([&] { return runs.Of(0, 1) >= 2; }, 40s)) << "the next owner did not get the message";
  EXPECT_EQ(committed("g-dl-rev", "dl-rev", 1)[0], 1) << "committed past an unacknowledged dead-letter write";
  EXPECT_TRUE(deadLetters("dl-rev-dead").empty());

  produceAgain();
  EXPECT_TRUE(Eventually([&] { return committed("g-dl-rev", "dl-rev", 1)[0] == 3; }, 30s));
  ctx->Cancel();
  EXPECT_TRUE(first->WaitStopped(10s));
  EXPECT_TRUE(second->WaitStopped(10s));
  const int n = copies(deadLetters("dl-rev-dead"), "dl-rev", 0, 1);
  std::cout << "dead-lettered " << n << " times after " << runs.Of(0, 1) << " runs" << std::endl;
  EXPECT_GE(n, 1) << "the message was lost";
  EXPECT_LE(n, runs.Of(0, 1) - 1) << "written more often than the runs that could have written it";
}

}  // namespace
}  // namespace consumer_test
