// The runner against librdkafka's mock cluster: messages of one key in
// offset order and one at a time while other keys run beside them; a message
// retried in its lane after a transient failure; the committed position never
// passing a message that is not finished; the capped value of an error line;
// the hook told of successful commits.

#include <gtest/gtest.h>

#include <map>

#include "consumer_fixture.h"

namespace consumer_test {
namespace {

kafka::HandlerResult unavailable() { return kafka::HandlerResult{false, utils::Status::Unavailable("db down")}; }

TEST_F(ConsumerTest, MessagesOfOneKeyRunInOffsetOrderOneAtATimeOtherKeysOverlap) {
  constexpr int kPartitions = 4;
  constexpr int kKeys = 120;  // two messages each, in the key's partition
  cluster_.CreateTopic("pairs", kPartitions);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < kKeys; ++k) p.Send("pairs", k % kPartitions, std::to_string(round), "user" + std::to_string(k));
  }

  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> order;  // per key, offsets in the order handled
  std::map<std::string, int> running;
  int overlaps = 0;  // a key's handler started while another of the same key ran
  InFlight inflight;
  std::atomic<int> done{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-pairs", "pairs"), [&](const kafka::Message& m) {
    const std::string key(m.Key.begin(), m.Key.end());
    inflight.Enter();
    {
      std::lock_guard<std::mutex> l(mu);
      if (running[key]++ > 0) ++overlaps;
      order[key].push_back(m.Offset);
    }
    // The first of a pair takes longer: taken apart, the second would pass it.
    std::this_thread::sleep_for(m.Value[0] == '0' ? 3ms : 0ms);
    {
      std::lock_guard<std::mutex> l(mu);
      --running[key];
    }
    inflight.Leave();
    ++done;
    return ok();
  }, 8);
  ASSERT_TRUE(Eventually([&] { return done == 2 * kKeys; }, 60s));
  stop(ctx, c);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(overlaps, 0);
  ASSERT_EQ(order.size(), static_cast<size_t>(kKeys));
  for (const auto& [key, offsets] : order) {
    ASSERT_EQ(offsets.size(), 2u) << key;
    EXPECT_LT(offsets[0], offsets[1]) << key;
  }
  EXPECT_GT(inflight.Max(), 1);
  EXPECT_EQ(committed("g-pairs", "pairs", kPartitions), std::vector<int64_t>(kPartitions, 2 * kKeys / kPartitions));
}

TEST_F(ConsumerTest, ATransientFailureIsRetriedInItsLaneWhileOtherKeysGoOn) {
  cluster_.CreateTopic("retry", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  p.Send("retry", 0, "fails", "a");
  p.Send("retry", 0, "after", "a");
  for (int i = 0; i < 4; ++i) p.Send("retry", 0, "other", "b");

  std::mutex mu;
  std::vector<int64_t> applied;  // offsets in the order their handler succeeded
  std::atomic<int> failures{0}, others{0};
  std::vector<std::pair<int32_t, int64_t>> commits;
  auto opts = testOptions();
  opts.on_committed = [&](const std::string& topic, int32_t partition, int64_t offset) {
    EXPECT_EQ(topic, "retry");
    std::lock_guard<std::mutex> l(mu);
    commits.emplace_back(partition, offset);
  };
  auto ctx = kafka::NewContext();
  auto r = kafka::RunNewConsumer(ctx, config("g-retry", "retry"), [&](const kafka::Message& m) {
    // The first message fails until the other key's messages are all done,
    // and at least three times.
    if (m.Offset == 0 && (others < 4 || failures < 3)) {
      ++failures;
      return unavailable();
    }
    if (m.Offset >= 2) ++others;
    std::lock_guard<std::mutex> l(mu);
    applied.push_back(m.Offset);
    return ok();
  }, 2, opts);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return applied.size() == 6;
  }, 30s));
  ASSERT_TRUE(Eventually([&] { return committed("g-retry", "retry", 1) == std::vector<int64_t>{6}; }));
  {
    std::lock_guard<std::mutex> l(mu);
    // Applied once each; the later message of its key after it.
    EXPECT_EQ(std::vector<int64_t>(applied.begin() + 4, applied.end()), (std::vector<int64_t>{0, 1})) << out_.Text();
    // The hook heard of the commit, on its way to 6 and never past it.
    ASSERT_FALSE(commits.empty());
    EXPECT_EQ(commits.back(), (std::pair<int32_t, int64_t>{0, 6}));
    for (const auto& [partition, offset] : commits) EXPECT_LE(offset, 6);
    for (size_t i = 1; i < commits.size(); ++i) EXPECT_NE(commits[i], commits[i - 1]);  // each position once
  }
  ctx->Cancel();
  EXPECT_TRUE((*r)->WaitStopped(10s));
  // One line when the retrying starts, one when it ends; no error line per attempt.
  EXPECT_EQ(out_.Lines("[ERROR] [g-retry] handler retrying: retry db down").size(), 1u) << out_.Text();
  const int attempts = failures + 1;
  EXPECT_EQ(out_.Lines("[INFO] [g-retry] handler recovered: retry after " + std::to_string(attempts) + " attempts")
                .size(),
            1u)
      << out_.Text();
  EXPECT_TRUE(out_.Lines("handler error").empty()) << out_.Text();
}

TEST_F(ConsumerTest, AStopDuringTheBackOffLeavesTheMessageForTheNextReader) {
  cluster_.CreateTopic("park", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  p.Send("park", 0, "fails", "a");
  p.Send("park", 0, "fine", "b");

  std::atomic<int> failures{0}, fine{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-park", "park"), [&](const kafka::Message& m) {
    if (m.Offset == 0) {
      ++failures;
      return unavailable();
    }
    ++fine;
    return ok();
  }, 1);
  // With one worker, the second message ran while the first waited for its retry.
  ASSERT_TRUE(Eventually([&] { return failures >= 2 && fine == 1; }));
  stop(ctx, c);
  EXPECT_EQ(out_.Lines("[INFO] [g-park] kafka consumer closed").size(), 1u) << out_.Text();
  // Offset 1 is done but 0 is not: nothing is committed past 0.
  EXPECT_EQ(committed("g-park", "park", 1), std::vector<int64_t>{kNoOffset});

  std::mutex mu;
  std::vector<int64_t> again;
  auto ctx2 = kafka::NewContext();
  auto c2 = start(ctx2, config("g-park", "park"), [&](const kafka::Message& m) {
    std::lock_guard<std::mutex> l(mu);
    again.push_back(m.Offset);
    return ok();
  }, 1);
  ASSERT_TRUE(Eventually([&] { return committed("g-park", "park", 1) == std::vector<int64_t>{2}; }));
  stop(ctx2, c2);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(again, (std::vector<int64_t>{0, 1}));
}

TEST_F(ConsumerTest, AMessageStillRunningAtTheStopIsDeliveredAgainAfterARestart) {
  cluster_.CreateTopic("slowcrash", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  for (int i = 0; i < 4; ++i) p.Send("slowcrash", 0, std::to_string(i), "k" + std::to_string(i));

  Gate gate;
  std::atomic<int> finished{0};
  auto opts = testOptions();
  opts.stop_timeout = 2s;
  auto ctx = kafka::NewContext();
  auto r = kafka::RunNewConsumer(ctx, config("g-slowcrash", "slowcrash"), [&](const kafka::Message& m) {
    if (m.Offset == 1) gate.Wait();  // slow: still running at the stop
    ++finished;
    return ok();
  }, 4, opts);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(Eventually([&] { return finished == 3; }));
  // The periodic commit stops below the running message.
  ASSERT_TRUE(Eventually([&] { return committed("g-slowcrash", "slowcrash", 1) == std::vector<int64_t>{1}; }));
  ctx->Cancel();
  EXPECT_TRUE((*r)->WaitStopped(5s));
  EXPECT_EQ(out_.Lines("[ERROR] [g-slowcrash] kafka consumer stop: 1 handlers still running").size(), 1u)
      << out_.Text();
  EXPECT_EQ(committed("g-slowcrash", "slowcrash", 1), std::vector<int64_t>{1});

  std::mutex mu;
  std::vector<int64_t> again;
  auto ctx2 = kafka::NewContext();
  auto c2 = start(ctx2, config("g-slowcrash", "slowcrash"), [&](const kafka::Message& m) {
    std::lock_guard<std::mutex> l(mu);
    again.push_back(m.Offset);
    return ok();
  }, 4);
  ASSERT_TRUE(Eventually([&] { return committed("g-slowcrash", "slowcrash", 1) == std::vector<int64_t>{4}; }));
  stop(ctx2, c2);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return finished == 4; }));
  std::lock_guard<std::mutex> l(mu);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(ConsumerTest, TheErrorLineShowsAtMostTheFirstKilobyteOfTheValue) {
  cluster_.CreateTopic("big", 1);
  testkafka::Producer p(cluster_.Bootstrap());
  p.Send("big", 0, std::string(1024, 'y'));         // shown whole
  p.Send("big", 0, std::string(3000, 'x') + "END");  // cut
  p.Send("big", 0, "long error");  // an error text of 100,000 bytes, cut

  std::atomic<int> handled{0};
  auto ctx = kafka::NewContext();
  auto c = start(ctx, config("g-big", "big"), [&](const kafka::Message& m) {
    ++handled;
    if (m.Value.size() == 10) return kafka::HandlerResult{false, utils::Status::Error(std::string(100000, 'e'))};
    return kafka::HandlerResult{false, utils::Status::Error("bad value")};
  }, 1);
  ASSERT_TRUE(Eventually([&] { return handled == 3; }));
  stop(ctx, c);
  auto lines = out_.Lines("[ERROR] [big] handler error: bad value, data: [");
  ASSERT_EQ(lines.size(), 2u) << out_.Text().substr(0, 4000);
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
  };
  EXPECT_TRUE(lines[0].ends_with(" (" + std::string(1024, 'y') + ")"));
  EXPECT_EQ(count(lines[0], "121"), 1024u);
  EXPECT_EQ(lines[0].find("bytes)"), std::string::npos);
  // The first 1,024 bytes, in both renderings, each followed by the size.
  EXPECT_EQ(count(lines[1], "120"), 1024u);
  EXPECT_NE(lines[1].find(" 120]... (3003 bytes) (" + std::string(1024, 'x') + "... (3003 bytes))"), std::string::npos)
      << lines[1].substr(lines[1].size() - 200);
  EXPECT_TRUE(lines[1].ends_with("... (3003 bytes))"));
  EXPECT_EQ(lines[1].find("END"), std::string::npos);
  EXPECT_LT(lines[1].size(), 6000u);
  // An error text is cut at 4,096 bytes, then its size; the data part stays.
  auto long_error = out_.Lines("[ERROR] [big] handler error: eee");
  ASSERT_EQ(long_error.size(), 1u);
  EXPECT_TRUE(long_error[0].ends_with(" [ERROR] [big] handler error: " + std::string(4096, 'e') +
                                      "... (100000 bytes), data: [108 111 110 103 32 101 114 114 111 114] "
                                      "(long error)"))
      << long_error[0].substr(0, 100);
}

}  // namespace
}  // namespace consumer_test
