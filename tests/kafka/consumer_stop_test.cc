// The runner against librdkafka's mock cluster: the stop, restarts, the
// runner's log lines, several members and creation failures.

#include <gtest/gtest.h>

#include "consumer_fixture.h"

namespace consumer_test {
namespace {

TEST_F(ConsumerTest, StopWaitsForHandlersInFlightThenCommitsAndLeaves) {
  cluster_.CreateTopic("stop", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  // Five keys: five lanes that run side by side.
  for (int i = 0; i < 5; ++i) p.Send("stop", 0, "{}", "k" + std::to_string(i));

  Gate gate;
  InFlight inflight;
  std::atomic<int> finished{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-stop", "stop"), [&](const kafka::Message&) {
    inflight.Enter();
    gate.Wait();
    inflight.Leave();
    ++finished;
    return ok();
  }, 5);
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([&] { return inflight.Current() == 5; }));

  ctx->Cancel();
  // The stop is told while every handler still waits at the closed gate:
  // it does not wait for them to begin.
  ASSERT_TRUE(out_.WaitFor("[INFO] [g-stop] kafka consumer stop", 30s));
  EXPECT_EQ(finished, 0);
  // The member goes on waiting while its handlers run.
  EXPECT_FALSE(c->WaitStopped(500ms));
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(committed("g-stop", "stop", 1), std::vector<int64_t>{kNoOffset});

  gate.Open();
  ASSERT_TRUE(c->WaitStopped(30s));
  EXPECT_EQ(finished, 5);
  // Committed by the stop itself, not left to the next periodic commit.
  EXPECT_EQ(committed("g-stop", "stop", 1), std::vector<int64_t>{5});
  EXPECT_EQ(out_.Lines("[INFO] [g-stop] kafka consumer closed").size(), 1u) << out_.Text();
  EXPECT_TRUE(ctx->WaitTasks(0s));
}

TEST_F(ConsumerTest, RestartWithTheSameGroupResumesAfterTheLastMarkedMessage) {
  cluster_.CreateTopic("restart", 2);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 10; ++i) p.Send("restart", i % 2, "first");

  std::atomic<int> handled{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-restart", "restart"), [&](const kafka::Message&) {
    ++handled;
    return ok();
  }, 2);
  ASSERT_TRUE(Eventually([&] { return handled == 10; }));
  // Stop at once: the positions are committed by the stop, not by the timer.
  stop(ctx, c);

  for (int i = 0; i < 4; ++i) p.Send("restart", i % 2, "second");
  std::mutex mu;
  std::vector<std::tuple<int32_t, int64_t, std::string>> seen;
  auto ctx2 = kafka::NewContext();
  auto c2 = start(ctx2, config("g-restart", "restart"), [&](const kafka::Message& m) {
    std::lock_guard<std::mutex> l(mu);
    seen.emplace_back(m.Partition, m.Offset, std::string(m.Value.begin(), m.Value.end()));
    return ok();
  }, 2);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return seen.size() >= 4;
  }));
  std::this_thread::sleep_for(300ms);
  stop(ctx2, c2);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::tuple<int32_t, int64_t, std::string>>{
                      {0, 5, "second"}, {0, 6, "second"}, {1, 5, "second"}, {1, 6, "second"}}));
}

TEST_F(ConsumerTest, HandlerErrorIsLoggedWithTheMessageAndTheFlagAloneMarks) {
  cluster_.CreateTopic("errs", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  p.Send("errs", 0, "{}");
  p.Send("errs", 0, "x y");

  std::atomic<int> handled{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-errs", "errs"), [&](const kafka::Message& m) {
    ++handled;
    if (m.Offset == 0) return kafka::HandlerResult{true, utils::Status::Error("boom")};
    return kafka::HandlerResult{false, utils::Status::Error("bad value")};
  }, 1);
  ASSERT_TRUE(Eventually([&] { return handled == 2; }));
  stop(ctx, c);

  auto first = out_.Lines("handler error: boom");
  ASSERT_EQ(first.size(), 1u) << out_.Text();
  EXPECT_TRUE(first[0].ends_with(" [ERROR] [errs] handler error: boom, data: [123 125] ({})")) << first[0];
  auto second = out_.Lines("handler error: bad value");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].ends_with(" [ERROR] [errs] handler error: bad value, data: [120 32 121] (x y)")) << second[0];
  // The first is marked despite its error; the second is not.
  EXPECT_EQ(committed("g-errs", "errs", 1), std::vector<int64_t>{1});
}

TEST_F(ConsumerTest, ThreeMembersWithTheSecondFailingKeepsTheFirst) {
  cluster_.CreateTopic("three", 2);
  auto opts = testOptions();
  opts.connect_timeout = 1s;
  // No broker answers while the second member is created.
  opts.before_create = [this](int i) {
    if (i == 1) cluster_.SetBrokerDown(1);
  };
  std::atomic<int> handled{0};
  std::vector<kafka::ConsumerPtr> started;
  auto ctx = kafka::NewContext();
  utils::Status st = kafka::RunMultiConsumer(ctx, config("g-three", "three"), [&](const kafka::Message&) {
    ++handled;
    return ok();
  }, 3, 1, opts, &started);
  cluster_.SetBrokerUp(1);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.message().starts_with("failed to create kafka consumer: ")) << st.message();
  ASSERT_EQ(started.size(), 1u);
  // The third was never tried.
  EXPECT_EQ(out_.Lines("[DEBUG] [g-three] run consumer").size(), 2u);

  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 6; ++i) p.Send("three", i % 2, "{}");
  EXPECT_TRUE(Eventually([&] { return handled == 6; }, 30s));
  stop(ctx, started[0]);
  EXPECT_EQ(committed("g-three", "three", 2), (std::vector<int64_t>{3, 3}));
}

TEST_F(ConsumerTest, RebalanceReportsClaimedReleasedAndHeldPartitions) {
  cluster_.CreateTopic("rb", 4);
  std::atomic<int> handled{0};
  auto h = [&](const kafka::Message&) {
    ++handled;
    return ok();
  };
  auto ctx = kafka::NewContext();
  auto a = start(ctx, config("g-rb", "rb"), h, 2);
  ASSERT_TRUE(out_.WaitFor("&{rebalance OK map[rb:[0 1 2 3]] map[] map[rb:[0 1 2 3]]}"));
  auto b = start(ctx, config("g-rb", "rb"), h, 2);
  // Range assignment splits the four partitions two and two: one member gives
  // two up, the other claims them. (The mock cluster now and then fails the
  // newcomer's first group sync, which adds a generation with unchanged
  // shares; so the lines are looked for, not counted.)
  auto split = [&] {
    std::set<std::string> tails;
    for (const auto& l : out_.Lines("kafka consumer rebalance: &{rebalance OK")) tails.insert(l.substr(l.find("&{")));
    bool low_kept = tails.count("&{rebalance OK map[] map[rb:[2 3]] map[rb:[0 1]]}") &&
                    tails.count("&{rebalance OK map[rb:[2 3]] map[] map[rb:[2 3]]}");
    bool high_kept = tails.count("&{rebalance OK map[] map[rb:[0 1]] map[rb:[2 3]]}") &&
                     tails.count("&{rebalance OK map[rb:[0 1]] map[] map[rb:[0 1]]}");
    return low_kept || high_kept;
  };
  ASSERT_TRUE(Eventually(split, 30s)) << out_.Text();

  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 8; ++i) p.Send("rb", i % 4, "{}");
  EXPECT_TRUE(Eventually([&] { return handled == 8; }));
  ctx->Cancel();
  EXPECT_TRUE(a->WaitStopped(10s));
  EXPECT_TRUE(b->WaitStopped(10s));
  EXPECT_EQ(committed("g-rb", "rb", 4), (std::vector<int64_t>{2, 2, 2, 2}));
}

TEST_F(ConsumerTest, CreationFailures) {
  cluster_.CreateTopic("fail", 1);
  auto ctx = kafka::NewContext();
  auto h = [](const kafka::Message&) { return ok(); };

  // Nothing listens on the broker address: a bounded wait, then the error.
  kafka::Config nobody = config("g-fail", "fail");
  nobody.Brokers = {"127.0.0.1:1"};
  auto opts = testOptions();
  opts.connect_timeout = 500ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = kafka::RunNewConsumer(ctx, nobody, h, 1, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().message().starts_with("failed to create kafka consumer: ")) << r.status().message();
  // Bounded by the time-out asked for, not the default one: the widest bound
  // that still tells them apart.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kafka::Options{}.connect_timeout);

  // Settings the client rejects.
  opts = testOptions();
  opts.settings["session.timeout.ms"] = "soon";
  r = kafka::RunNewConsumer(ctx, config("g-fail", "fail"), h, 1, opts);
  ASSERT_FALSE(r.ok());
  const std::string msg = r.status().message();
  EXPECT_TRUE(msg.starts_with("invalid consumer config. data: map[api.version.request:true "
                              "auto.commit.interval.ms:1000 auto.offset.reset:earliest "))
      << msg;
  EXPECT_NE(msg.find(" session.timeout.ms:soon statistics.interval.ms:5000]. err: "), std::string::npos) << msg;
  EXPECT_NE(msg.find("]. err: "), std::string::npos) << msg;

  // A worker count below 1 is refused before anything starts.
  r = kafka::RunNewConsumer(ctx, config("g-zero", "fail"), h, 0, testOptions());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "invalid worker_count 0: at least 1 is needed");
  EXPECT_TRUE(out_.Lines("[g-zero]").empty());

  // No member at all: nothing logged, no error.
  std::vector<kafka::ConsumerPtr> started;
  EXPECT_TRUE(kafka::RunMultiConsumer(ctx, config("g-none", "fail"), h, 0, 1, testOptions(), &started).ok());
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(out_.Lines("[g-none]").empty());
  EXPECT_TRUE(ctx->WaitTasks(0s));
}

}  // namespace
}  // namespace consumer_test
