// The runner against librdkafka's mock cluster: delivery, order and bounds
// of the work in flight, marking by the handler's flag.

#include <gtest/gtest.h>

#include "consumer_fixture.h"

namespace consumer_test {
namespace {

TEST_F(ConsumerTest, DeliversEveryMessageAndCommitsMarkedOffsets) {
  cluster_.CreateTopic("deliver", 3);
  testkafka::Producer p(cluster_.Bootstrap());
  std::set<std::tuple<int32_t, int64_t, std::string, std::string>> want;
  for (int i = 0; i < 30; ++i) {
    std::string value = "{\"n\":" + std::to_string(i) + "}";
    std::string key = "k" + std::to_string(i);
    p.Send("deliver", i % 3, value, key);
    want.emplace(i % 3, i / 3, value, key);
  }

  std::mutex mu;
  std::set<std::tuple<int32_t, int64_t, std::string, std::string>> got;
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-deliver", "deliver"), [&](const kafka::Message& m) {
    EXPECT_EQ(m.Topic, "deliver");
    std::lock_guard<std::mutex> l(mu);
    got.emplace(m.Partition, m.Offset, std::string(m.Value.begin(), m.Value.end()),
                std::string(m.Key.begin(), m.Key.end()));
    return ok();
  }, 4);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return got.size() == want.size();
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(got, want);
  }
  // The client commits the marked positions on its own while the member runs.
  EXPECT_TRUE(Eventually([&] { return committed("g-deliver", "deliver", 3) == std::vector<int64_t>{10, 10, 10}; }));

  EXPECT_EQ(out_.Lines("[DEBUG] [g-deliver] run consumer").size(), 1u);
  EXPECT_EQ(out_.Lines("[INFO] [g-deliver] kafka consumer rebalance: "
                       "&{rebalance OK map[deliver:[0 1 2]] map[] map[deliver:[0 1 2]]}")
                .size(),
            1u)
      << out_.Text();
  stop(ctx, c);
  EXPECT_EQ(out_.Lines("[INFO] [g-deliver] kafka consumer stop").size(), 1u);
  EXPECT_EQ(out_.Lines("[INFO] [g-deliver] kafka consumer rebalance: "
                       "&{rebalance start map[] map[] map[deliver:[0 1 2]]}")
                .size(),
            1u)
      << out_.Text();
}

TEST_F(ConsumerTest, OneWorkerHandlesMessagesOneAfterAnotherInOrder) {
  cluster_.CreateTopic("order", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 40; ++i) p.Send("order", 0, std::to_string(i));

  InFlight inflight;
  std::mutex mu;
  std::vector<int64_t> seen;
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-order", "order"), [&](const kafka::Message& m) {
    inflight.Enter();
    // Later messages finish faster: with more than one worker they would overtake.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (40 - m.Offset)));
    {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(m.Offset);
    }
    inflight.Leave();
    return ok();
  }, 1);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return seen.size() == 40;
  }));
  stop(ctx, c);
  std::vector<int64_t> want(40);
  for (int i = 0; i < 40; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  EXPECT_EQ(inflight.Max(), 1);
}

TEST_F(ConsumerTest, NeverMoreThanWorkerCountInFlight) {
  cluster_.CreateTopic("bound", 3);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 30; ++i) p.Send("bound", i % 3, "{}");

  InFlight inflight;
  std::atomic<int> done{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-bound", "bound"), [&](const kafka::Message& m) {
    inflight.Enter();
    // The first message of each partition waits for the other two, so that
    // the three lanes are seen running at once however the machine is loaded.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (m.Offset == 0 && inflight.Current() < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    inflight.Leave();
    ++done;
    return ok();
  }, 3);
  ASSERT_TRUE(Eventually([&] { return done == 30; }));
  stop(ctx, c);
  EXPECT_EQ(inflight.Max(), 3);
  EXPECT_EQ(committed("g-bound", "bound", 3), (std::vector<int64_t>{10, 10, 10}));
}

TEST_F(ConsumerTest, FlagFalseLeavesOffsetUnmarkedUntilALaterMark) {
  cluster_.CreateTopic("flag", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  for (const char* v : {"yes", "yes", "no"}) p.Send("flag", 0, v);

  std::atomic<int> handled{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-flag", "flag"), [&](const kafka::Message& m) {
    bool commit = std::string(m.Value.begin(), m.Value.end()) == "yes";
    ++handled;
    return ok(commit);
  }, 1);
  ASSERT_TRUE(Eventually([&] { return handled == 3; }));
  // Offsets 0 and 1 are marked, 2 is passed over: the position stays at 2.
  ASSERT_TRUE(Eventually([&] { return committed("g-flag", "flag", 1) == std::vector<int64_t>{2}; }));
  std::this_thread::sleep_for(1500ms);  // more than the commit interval
  EXPECT_EQ(committed("g-flag", "flag", 1), std::vector<int64_t>{2});

  // A later mark of the partition moves the position past the unmarked one.
  p.Send("flag", 0, "yes");
  ASSERT_TRUE(Eventually([&] { return handled == 4; }));
  EXPECT_TRUE(Eventually([&] { return committed("g-flag", "flag", 1) == std::vector<int64_t>{4}; }));
  stop(ctx, c);
  EXPECT_EQ(committed("g-flag", "flag", 1), std::vector<int64_t>{4});
}

TEST_F(ConsumerTest, ThePositionNeverPassesAMessageStillRunningNorMovesBack) {
  cluster_.CreateTopic("ooo", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  // Four keys, four lanes: the later messages finish first.
  for (int i = 0; i < 4; ++i) p.Send("ooo", 0, "{}", "k" + std::to_string(i));

  Gate first;
  std::atomic<int> finished{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-ooo", "ooo"), [&](const kafka::Message& m) {
    if (m.Offset == 0) first.Wait();  // the oldest message finishes last
    ++finished;
    return ok();
  }, 4);
  ASSERT_TRUE(Eventually([&] { return finished == 3; }));
  // Offset 0 still runs: nothing may be committed past it.
  std::this_thread::sleep_for(1500ms);  // more than the commit interval
  EXPECT_EQ(committed("g-ooo", "ooo", 1), std::vector<int64_t>{kNoOffset});
  first.Open();
  ASSERT_TRUE(Eventually([&] { return finished == 4; }));
  ASSERT_TRUE(Eventually([&] { return committed("g-ooo", "ooo", 1) == std::vector<int64_t>{4}; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(committed("g-ooo", "ooo", 1), std::vector<int64_t>{4});
  stop(ctx, c);
  EXPECT_EQ(committed("g-ooo", "ooo", 1), std::vector<int64_t>{4});
}

}  // namespace
}  // namespace consumer_test
