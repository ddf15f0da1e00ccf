// The runner against librdkafka's mock cluster: delivery, bounds on work in
// flight, marking by the handler's flag, the stop and the runner's log.

#include "kafka/consumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mock_cluster.h"

namespace {

using namespace std::chrono_literals;
using testkafka::Eventually;

constexpr int64_t kNoOffset = -1001;

// Short group time-outs so that the mock cluster settles quickly.
kafka::Options testOptions() {
  kafka::Options o;
  o.connect_timeout = 2s;
  o.stop_timeout = 5s;
  o.settings = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  return o;
}

kafka::HandlerResult ok(bool commit = true) { return kafka::HandlerResult{commit, utils::Status::Ok()}; }

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts handlers running at once and the most seen.
class InFlight {
 public:
  void Enter() {
    int now = ++cur_;
    int m = max_.load();
    while (now > m && !max_.compare_exchange_weak(m, now)) {
    }
  }
  void Leave() { --cur_; }
  int Current() const { return cur_; }
  int Max() const { return max_; }

 private:
  std::atomic<int> cur_{0};
  std::atomic<int> max_{0};
};

class ConsumerTest : public ::testing::Test {
 protected:
  kafka::Config config(const std::string& group, const std::string& topic) {
    kafka::Config c;
    c.Brokers = {cluster_.Bootstrap()};
    c.GroupID = group;
    c.Topic = {topic};
    return c;
  }
  std::vector<int64_t> committed(const std::string& group, const std::string& topic, int partitions) {
    return testkafka::CommittedOffsets(cluster_.Bootstrap(), group, topic, partitions);
  }
  kafka::ConsumerPtr start(const kafka::ContextPtr& ctx, const kafka::Config& c, kafka::ConsumerHandler h,
                           int workers) {
    auto r = kafka::RunNewConsumer(ctx, c, std::move(h), workers, testOptions());
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : nullptr;
  }
  void stop(const kafka::ContextPtr& ctx, const kafka::ConsumerPtr& c) {
    ctx->Cancel();
    if (c) {
      EXPECT_TRUE(c->WaitStopped(10s));
    }
  }

  testkafka::StdoutCapture out_;
  testkafka::MockCluster cluster_;
};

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
  auto c = start(ctx, config("g-bound", "bound"), [&](const kafka::Message&) {
    inflight.Enter();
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

TEST_F(ConsumerTest, OutOfOrderCompletionNeverMovesThePositionBack) {
  cluster_.CreateTopic("ooo", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 4; ++i) p.Send("ooo", 0, "{}");

  Gate first;
  std::atomic<int> finished{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-ooo", "ooo"), [&](const kafka::Message& m) {
    if (m.Offset == 0) first.Wait();  // the oldest message finishes last
    ++finished;
    return ok();
  }, 4);
  ASSERT_TRUE(Eventually([&] { return finished == 3; }));
  ASSERT_TRUE(Eventually([&] { return committed("g-ooo", "ooo", 1) == std::vector<int64_t>{4}; }));
  first.Open();
  ASSERT_TRUE(Eventually([&] { return finished == 4; }));
  std::this_thread::sleep_for(1500ms);  // more than the commit interval
  EXPECT_EQ(committed("g-ooo", "ooo", 1), std::vector<int64_t>{4});
  stop(ctx, c);
  EXPECT_EQ(committed("g-ooo", "ooo", 1), std::vector<int64_t>{4});
}

TEST_F(ConsumerTest, StopWaitsForHandlersInFlightThenCommitsAndLeaves) {
  cluster_.CreateTopic("stop", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 5; ++i) p.Send("stop", 0, "{}");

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

  auto cancelled = std::chrono::steady_clock::now();
  ctx->Cancel();
  ASSERT_TRUE(out_.WaitFor("[INFO] [g-stop] kafka consumer stop", 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  // The member goes on waiting while its handlers run.
  EXPECT_FALSE(c->WaitStopped(500ms));
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(committed("g-stop", "stop", 1), std::vector<int64_t>{kNoOffset});

  gate.Open();
  ASSERT_TRUE(c->WaitStopped(5s));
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
  // two up, the other claims them.
  ASSERT_TRUE(Eventually([&] {
    auto oks = out_.Lines("kafka consumer rebalance: &{rebalance OK");
    return oks.size() == 3;
  }, 30s)) << out_.Text();
  auto oks = out_.Lines("kafka consumer rebalance: &{rebalance OK");
  std::set<std::string> tails;
  for (const auto& l : oks) tails.insert(l.substr(l.find("&{")));
  bool low_kept = tails.count("&{rebalance OK map[] map[rb:[2 3]] map[rb:[0 1]]}") &&
                  tails.count("&{rebalance OK map[rb:[2 3]] map[] map[rb:[2 3]]}");
  bool high_kept = tails.count("&{rebalance OK map[] map[rb:[0 1]] map[rb:[2 3]]}") &&
                   tails.count("&{rebalance OK map[rb:[0 1]] map[] map[rb:[0 1]]}");
  EXPECT_TRUE(low_kept || high_kept) << out_.Text();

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
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Settings the client rejects.
  opts = testOptions();
  opts.settings["session.timeout.ms"] = "soon";
  r = kafka::RunNewConsumer(ctx, config("g-fail", "fail"), h, 1, opts);
  ASSERT_FALSE(r.ok());
  const std::string msg = r.status().message();
  EXPECT_TRUE(msg.starts_with("invalid consumer config. data: map[api.version.request:true "
                              "auto.commit.interval.ms:1000 auto.offset.reset:earliest "))
      << msg;
  EXPECT_NE(msg.find(" session.timeout.ms:soon]. err: "), std::string::npos) << msg;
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
